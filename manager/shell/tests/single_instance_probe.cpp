// A small program around the single-instance lock, for the tests:
//   single_instance_probe <folder or "-"> <app id> [--wait-for-listen] [args...]
// Prints "first" and serves later copies until SIGTERM, printing the line
// "second start" for each; or prints "handed over" and exits 0; or prints
// the error on standard error and exits 1. The further arguments are not
// passed on (as the program's are not). With --wait-for-listen the first
// copy listens only after a line on standard input. "-" uses the default
// folder for the app id. PROBE_DATA_FOLDER names the application's data
// folder, as the program's own is.

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <string>

#include "services/single_instance.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: single_instance_probe <folder|-> <app id> [--wait-for-listen] [args...]\n");
        return 2;
    }
    tessel::shell::SingleInstanceOptions options;
    if (std::string(argv[1]) != "-") options.folder = argv[1];
    if (const char* data = std::getenv("PROBE_DATA_FOLDER"); data != nullptr) options.data_folder = data;
    options.handover_timeout = std::chrono::seconds(20);
    const bool wait_for_listen = argc > 3 && std::string(argv[3]) == "--wait-for-listen";

    auto claimed = tessel::shell::SingleInstance::claim(argv[2], options);
    if (!claimed) {
        std::fprintf(stderr, "%s\n", claimed.error().message.c_str());
        return 1;
    }
    auto& instance = *claimed;
    if (!instance->is_first()) {
        std::printf("handed over\n");
        return 0;
    }
    std::printf("first\n");
    std::fflush(stdout);
    if (wait_for_listen) {
        std::string line;
        std::getline(std::cin, line);
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    instance->listen([] {
        std::printf("second start\n");
        std::fflush(stdout);
    });
    g_unix_signal_add(
        SIGTERM,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop);
    std::printf("listening\n");
    std::fflush(stdout);
    g_main_loop_run(loop);
    instance.reset();
    g_main_loop_unref(loop);
    return 0;
}
