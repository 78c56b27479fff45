#pragma once

// Log output on standard output, one line per event:
//   2026-12-17T04:09:20.123456Z  INFO webserver::api: message
// The filter comes from QUARLET_LOG ("LEVEL" and "target=LEVEL" directives,
// comma separated); NO_COLOR with a non-empty value switches colours off.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quarlet::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

inline constexpr std::string_view api_target = "webserver::api";

struct Directive {
    std::string target;  // empty: the default level
    Level level;
};

struct Filter {
    std::vector<Directive> directives;
    bool show_nothing = false;  // an invalid filter shows no event at all

    bool enabled(Level level, std::string_view target) const;
};

// Parses a filter text; the error names the faulty directive.
tessel::Result<Filter> parse_filter(std::string_view text);

// Installs the process-wide subscriber from the environment. Events logged
// before this call are not shown.
void init();

bool enabled(Level level, std::string_view target);
void write_event(Level level, std::string_view target, std::string_view message);

// Lets the lines logged on this thread gather and go to standard output
// together: `defer` runs a function once the thread's ready work is done
// (an event loop's post). Lines still gathered when the thread ends are
// written then.
void batch_lines_on_this_thread(std::function<void(std::function<void()>)> defer);

// A line on standard output that is not a log event; it keeps its place
// among the log lines.
void print_line(std::string_view line);

// Blocks until everything written so far has reached standard output.
void flush();

// Formats one event line without the line end (exposed for tests).
std::string format_line(Level level, std::string_view target, std::string_view message, bool colour);

template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target)) write_event(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
    event(Level::info, api_target, format, std::forward<Args>(args)...);
}

}  // namespace quarlet::log
