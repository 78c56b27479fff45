#include "desktop_bus.hpp"

#include <csignal>
#include <stdexcept>

namespace tessel::shell::testing {
namespace {

tessel::testing::LaunchOptions launch(std::vector<std::string> options) {
    // A request to a script that has ended fails instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    tessel::testing::LaunchOptions launch_options;
    launch_options.argv = {TESSEL_DBUS_PYTHON, DESKTOP_BUS_SCRIPT};
    launch_options.argv.insert(launch_options.argv.end(), options.begin(), options.end());
    launch_options.pipe_stdin = true;
    return launch_options;
}

}  // namespace

DesktopBus::DesktopBus(std::vector<std::string> options) : process_(launch(std::move(options))) {
    if (!next("ready")) throw std::runtime_error("the stand-in desktop did not start: " + errors());
}

DesktopBus::~DesktopBus() {
    // Both the request and the closed input tell the script to end; the wait is bounded so that a
    // stuck script cannot hang the test.
    request("quit");
    process_.close_stdin();
    (void)process_.wait_exit(std::chrono::seconds(5));
}

std::optional<nlohmann::json> DesktopBus::next(std::string_view name,
                                               const std::function<bool(const nlohmann::json&)>& match,
                                               std::chrono::milliseconds timeout) {
    // Counting restarts with each call because the search runs over the output from its first
    // line; lines below `taken_` are passed over.
    std::size_t index = 0;
    std::size_t found = 0;
    nlohmann::json event;
    const auto line = process_.wait_for_stdout_line(
        [&](const std::string& text) {
            const std::size_t at = index++;
            if (at < taken_) return false;
            auto value = nlohmann::json::parse(text, nullptr, false);
            if (value.is_discarded() || value.value("event", "") != name) return false;
            if (match && !match(value)) return false;
            event = std::move(value);
            found = at;
            return true;
        },
        timeout);
    if (!line) return std::nullopt;
    taken_ = found + 1;
    return event;
}

void DesktopBus::request(std::string_view line) { (void)process_.write_stdin(std::string(line) + "\n"); }

std::string DesktopBus::errors() { return process_.stderr_text(); }

}  // namespace tessel::shell::testing
