#include <csignal>
#include <cstdio>
#include <exception>

#include "args.hpp"
#include "common/utf8.hpp"
#include "error_report.hpp"
#include "log.hpp"
#include "startup.hpp"

namespace {

tessel::Status main_body(const quarlet::Args& args) {
    auto startup = quarlet::load_startup_config(args);
    if (!startup) return std::move(startup).error();
    quarlet::log::init();
    if (startup->verbose) quarlet::log::info("Server Root: {}", tessel::utf8::to_lossy(startup->root.string()));
    return tessel::success();
}

}  // namespace

int main(int argc, char** argv) {
    // A closed output pipe must never end the server.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        auto parsed = quarlet::parse_args(argc, argv);
        if (const int* exit_status = std::get_if<int>(&parsed)) return *exit_status;
        const auto status = main_body(std::get<quarlet::Args>(parsed));
        quarlet::log::flush();
        if (!status) {
            const std::string report = quarlet::error_report(status.error());
            std::fputs(report.c_str(), stderr);
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        quarlet::log::flush();
        std::fprintf(stderr, "fatal error: %s\n", e.what());
        return 101;
    }
}
