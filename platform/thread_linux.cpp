/*
 * Runs work on a joined POSIX thread with a chosen stack size, and clears a thread's signal mask.
 */
#include "platform/thread.hpp"

#include <pthread.h>
#include <signal.h>

#include "platform/files.hpp"

namespace tessel::platform {
namespace {

// Borrows the caller's name and work. Both outlive the thread because the caller stays blocked in
// pthread_join().
struct ThreadStart {
    const std::string* name;
    const std::function<void()>* work;
};

void* run_thread(void* data) {
    const auto* start = static_cast<const ThreadStart*>(data);
    (void)pthread_setname_np(pthread_self(), start->name->c_str());
    (*start->work)();
    return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::string& name, const std::function<void()>& work) {
    ThreadStart start{&name, &work};
    pthread_attr_t attributes;
    if (const int e = pthread_attr_init(&attributes); e != 0) return Error(files::error_text(e));
    pthread_t thread;
    // A size the system refuses, such as one below its minimum, fails here, and then no thread is
    // created.
    int e = pthread_attr_setstacksize(&attributes, stack_bytes);
    if (e == 0) e = pthread_create(&thread, &attributes, &run_thread, &start);
    pthread_attr_destroy(&attributes);
    // These calls return the error number instead of setting errno.
    if (e != 0) return Error(files::error_text(e));
    pthread_join(thread, nullptr);
    return success();
}

void unblock_all_signals() {
    sigset_t none;
    sigemptyset(&none);
    (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace tessel::platform
