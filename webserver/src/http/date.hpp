#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quarlet {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string format_http_date(std::time_t time);

// Accepts the three forms a recipient must accept (IMF-fixdate, RFC 850 and
// asctime); nullopt for anything else.
std::optional<std::time_t> parse_http_date(std::string_view text);

// The current time as an HTTP date, formatted at most once a second.
std::string_view current_http_date();

}  // namespace quarlet
