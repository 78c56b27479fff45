#pragma once

#include <cstddef>
#include <string_view>

namespace tessel {

// The text without the given characters at either end; by default the
// optional white space of HTTP fields (space and tab).
inline std::string_view trim(std::string_view text, std::string_view characters = " \t") {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

// Equal but for the case of ASCII letters, as HTTP compares field names and
// tokens. (Beast's iequals, as of Boost 1.81, reads one byte past the end of
// both texts when they differ in case.)
inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace tessel
