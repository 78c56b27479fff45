// A program that the test plugin starts: it waits until a signal ends it.

#include <unistd.h>

int main() {
    for (;;) ::pause();
}
