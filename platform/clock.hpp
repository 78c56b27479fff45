#pragma once

// Calendar times in UTC, for HTTP dates and log lines, and in the local
// time zone, for the names of daily files.

#include <ctime>
#include <optional>
#include <string_view>

namespace tessel::platform {

// The calendar fields of a time, in UTC.
std::tm utc_calendar(std::time_t time);

// The calendar fields of a time in the system's local time zone.
std::tm local_calendar(std::time_t time);

// Reads `text` whole by a strptime-style `format` in the C locale and takes
// the fields as UTC; nullopt when it does not match.
std::optional<std::time_t> parse_utc_time(std::string_view text, const char* format);

}  // namespace tessel::platform
