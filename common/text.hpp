#pragma once

#include <string_view>

namespace tessel {

// The text without the given characters at either end; by default the
// optional white space of HTTP fields (space and tab).
inline std::string_view trim(std::string_view text, std::string_view characters = " \t") {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

}  // namespace tessel
