#pragma once

// A GLib main loop on a thread of its own that stands in for the
// application's main thread: its context is that thread's thread-default
// context, so whatever is created through run() is served there.

#include <glib.h>

#include <functional>
#include <future>
#include <thread>

namespace tessel::shell::testing {

class MainLoopThread {
public:
    MainLoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            // What is still due (GDBus's releases of user data) runs here.
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_main_context_pop_thread_default(context_);
        });
    }

    ~MainLoopThread() {
        stop();
        // What was released after the loop ended: nobody else owns the
        // context any more.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    MainLoopThread(const MainLoopThread&) = delete;
    MainLoopThread& operator=(const MainLoopThread&) = delete;

    // Runs `f` on the loop's thread and waits for it; after stop(), on the
    // calling thread.
    void run(std::function<void()> f) {
        if (!thread_.joinable()) {
            f();
            return;
        }
        std::promise<void> done;
        struct Call {
            std::function<void()> f;
            std::promise<void>* done;
        };
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* call = static_cast<Call*>(data);
                call->f();
                call->done->set_value();
                return G_SOURCE_REMOVE;
            },
            new Call{std::move(f), &done}, [](gpointer data) { delete static_cast<Call*>(data); });
        done.get_future().wait();
    }

    // Ends the loop; nothing runs on its context afterwards.
    void stop() {
        if (!thread_.joinable()) return;
        run([this] { g_main_loop_quit(loop_); });
        thread_.join();
    }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace tessel::shell::testing
