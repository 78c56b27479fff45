#include "platform/clock.hpp"

#include <string>

namespace tessel::platform {

std::tm utc_calendar(std::time_t time) {
    std::tm tm{};
    gmtime_r(&time, &tm);
    return tm;
}

std::tm local_calendar(std::time_t time) {
    std::tm tm{};
    localtime_r(&time, &tm);
    return tm;
}

std::optional<std::time_t> parse_utc_time(std::string_view text, const char* format) {
    const std::string copy(text);
    std::tm tm{};
    // strptime's names are the C locale's, which is what HTTP dates use.
    const char* end = strptime(copy.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return timegm(&tm);
}

}  // namespace tessel::platform
