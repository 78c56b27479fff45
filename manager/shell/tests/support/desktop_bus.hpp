#pragma once

// The stand-in desktop (desktop_bus.py) as a child process: a
// StatusNotifierWatcher and a notification service on the session bus that
// report what they see as JSON lines and take requests on standard input.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/child_process.hpp"

namespace tessel::shell::testing {

class DesktopBus {
public:
    // Options of the script, such as "--no-watcher". Waits for it to be ready.
    explicit DesktopBus(std::vector<std::string> options = {});
    ~DesktopBus();

    // The next event called `name` that satisfies `match`, after every event
    // returned so far; nullopt when none came in time.
    std::optional<nlohmann::json> next(std::string_view name,
                                       const std::function<bool(const nlohmann::json&)>& match = {},
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // One request line, such as "click Quit" or "activate".
    void request(std::string_view line);

    // Everything the script wrote on standard error, for failure messages.
    std::string errors();

private:
    tessel::testing::ChildProcess process_;
    std::size_t taken_ = 0;
};

}  // namespace tessel::shell::testing
