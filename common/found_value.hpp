#pragma once

// How error messages name a value that was found where another was expected:
// `string "a\"b"`, `floating point `8080.0``.

#include <string>
#include <string_view>

namespace tessel {

// The text in double quotes: quote, backslash, tab, CR, LF and NUL escaped
// with a backslash, invisible characters as \u{hex}; bytes that are not
// UTF-8 become U+FFFD.
std::string debug_quoted(std::string_view text);

// The shortest decimal digits that read back as the same finite, non-zero
// value's magnitude, and where the decimal point goes: 1.5 is {"15", 1},
// 0.001 is {"1", -2}, 1e300 is {"1", 301}.
struct ShortestDecimal {
    std::string digits;
    int point = 0;  // digits before the decimal point (negative: zeros after it)
};
ShortestDecimal shortest_decimal(double value);

// A float in plain decimal notation (never with an exponent), with ".0" added
// when it has no fraction: "8080.0", "1.5", "10000000000000000.0"; "NaN",
// "inf" and "-inf" for the non-finite ones.
std::string display_float(double value);

}  // namespace tessel
