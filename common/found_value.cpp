/*
 * Words found values for error messages: strings are quoted and escaped, floats are written out
 * without an exponent. For floats, shortest_decimal() does the whole conversion and
 * display_float() only places the point or pads with zeros, so no digit is rounded afterwards.
 */
#include "common/found_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/utf8.hpp"

namespace tessel {
namespace {

// Characters that a debug-quoted text shows as \u{...}: controls, and the
// invisible formatting and combining characters that would otherwise hide
// in a message.
bool shown_as_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) || c == 0x61C ||
           c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c >= 0xE0000 && c <= 0xE007F);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    // Invalid bytes are replaced first, so the decoding loop below works on valid UTF-8.
    const std::string valid = utf8::is_valid(text) ? std::string(text) : utf8::to_lossy(text);
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < valid.size()) {
        const char32_t c = utf8::decode_at(valid, pos);
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (shown_as_escape(c)) {
                    char hex[16];
                    const auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
                    out += "\\u{";
                    out.append(hex, r.ptr);
                    out += "}";
                } else {
                    utf8::append(out, c);
                }
        }
    }
    out += '"';
    return out;
}

ShortestDecimal shortest_decimal(double value) {
    char buffer[64];
    // Without a precision, to_chars() writes the fewest digits that read back as the same value:
    // 1500 becomes "1.5e+03".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = sci.find('e');
    ShortestDecimal out;
    for (const char c : sci.substr(0, e)) {
        if (c != '.') out.digits.push_back(c);
    }
    int exponent = 0;
    // from_chars() accepts a minus sign but no plus, so a plus is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    // Scientific form has one digit before the point, hence the added one: 1500 has digits "15"
    // and point 4.
    out.point = exponent + 1;
    return out;
}

std::string display_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // signbit() also sees the sign of a negative zero, which comes out as "-0.0".
    std::string out = std::signbit(value) ? "-" : "";
    if (value == 0.0) return out + "0.0";
    // Laid out in plain decimal notation, padded with zeros.
    const auto [digits, point] = shortest_decimal(value);
    const long count = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        // 0.05 has digits "5" and point -1, so one zero goes between "0." and the digits.
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        // 1500 has two digits and point 4, so two zeros follow before the ".0".
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else {
        // 12.5 has digits "125" and point 2, which splits them into "12" and "5".
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace tessel
