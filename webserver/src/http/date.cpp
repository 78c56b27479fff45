/*
 * Turns a time into HTTP date text and back through the platform's UTC calendar functions, and
 * keeps the current date's text per thread.
 */
#include "http/date.hpp"

#include <cstdio>

#include "platform/clock.hpp"

namespace quarlet {

std::string format_http_date(std::time_t time) {
    const std::tm tm = tessel::platform::utc_calendar(time);
    // tm_wday counts from Sunday and tm_mon from January, both from 0, so they index these tables
    // directly; the names stay English whatever the locale.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
    if (text.size() > 64) return std::nullopt;
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        if (const auto time = tessel::platform::parse_utc_time(text, format)) return time;
    }
    return std::nullopt;
}

std::string_view current_http_date() {
    // Formatted at most once a second on each worker thread.
    thread_local std::time_t second = 0;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (second != now) {
        text = format_http_date(now);
        second = now;
    }
    // The view points into this thread's text, which a call in a later second overwrites, so
    // callers copy it at once.
    return text;
}

}  // namespace quarlet
