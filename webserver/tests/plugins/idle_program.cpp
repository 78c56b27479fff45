// A program that the test plugin starts: it waits until a signal ends it.
// Once it waits it is named "idle_waiting", so that a test looks at it only
// after whatever ran before main (a sanitizer's start-up, which opens files
// for a moment) has finished.

#include <sys/prctl.h>
#include <unistd.h>

int main() {
    ::prctl(PR_SET_NAME, "idle_waiting", 0, 0, 0);
    for (;;) ::pause();
}
