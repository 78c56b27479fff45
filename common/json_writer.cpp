/*
 * Turns JSON values into text by appending to one string that is handed down through the whole
 * recursion. The public writers start with an empty string and pass it to a single template, which
 * walks the value depth first and sends strings and object keys through the escaping routine and
 * finite floats through the number layout. Nothing is kept between calls, and input that JSON
 * cannot hold is replaced rather than reported as an error.
 */
#include "common/json_writer.hpp"

#include "common/found_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/utf8.hpp"

namespace tessel::json {
namespace {

// `level` is the depth of the container being written, 0 at the root, and matters only when
// `pretty` is set. Children are indented at `level + 1` and the closing bracket returns to
// `level`. The recursion goes as deep as the value is nested.
template <class Json>
void write_value(std::string& out, const Json& value, bool pretty, std::size_t level) {
    const auto new_line = [&](std::size_t depth) {
        out.push_back('\n');
        out.append(depth * 2, ' ');
    };
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            out += value.template get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(value.template get<std::int64_t>());
            return;
        // Kept apart from the signed case because values above 2^63-1 do not fit std::int64_t.
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(value.template get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_float: {
            const double d = value.template get<double>();
            // The finite test has to come first: format_float would give "NaN" or "inf", which are
            // not JSON.
            out += std::isfinite(d) ? format_float(d) : "null";
            return;
        }
        case nlohmann::json::value_t::string:
            append_quoted(out, value.template get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::array: {
            // Without this early return, pretty output would put a line break between the two
            // brackets.
            if (value.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) new_line(level + 1);
                write_value(out, element, pretty, level + 1);
            }
            if (pretty) new_line(level);
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) new_line(level + 1);
                append_quoted(out, key);
                out += pretty ? ": " : ":";
                write_value(out, member, pretty, level + 1);
            }
            if (pretty) new_line(level);
            out.push_back('}');
            return;
        }
        default:  // null, and the binary and discarded kinds that JSON text cannot hold
            out += "null";
            return;
    }
}

}  // namespace

// `text` must not view into `out`, since growing `out` may move its buffer. Invalid input goes
// through one more call with its repaired copy, which relies on to_lossy returning valid UTF-8.
void append_quoted(std::string& out, std::string_view text) {
    if (!utf8::is_valid(text)) {
        append_quoted(out, utf8::to_lossy(text));
        return;
    }
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t plain = 0;  // start of the run of characters copied as they are
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the run before the escaped character, then starts the next run behind it. For
        // a"b this appends a, sets `plain` to 2, writes the escape, and the append after the loop
        // adds b.
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            }
        }
    }
    out.append(text.substr(plain));
    out.push_back('"');
}

std::string quote(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The sign is taken from the sign bit before the zero test, so negative zero keeps its minus.
    std::string out = std::signbit(value) ? "-" : "";
    if (value == 0.0) return out + "0.0";

    // The shortest round-trip digits, laid out as JSON writers usually do.
    const auto [digits, point] = shortest_decimal(value);
    const int length = static_cast<int>(digits.size());
    // The value reads as 0.digits times ten to the power `point`. This is the power of ten of the
    // last digit: for 8080, digits "808" and point 4 give 1, so one zero is appended before ".0".
    const int last_digit_power = point - length;

    if (last_digit_power >= 0 && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        // The decimal point falls inside the digits: "15" with point 1 gives 1.5.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // Small values get `-point` zeros after the decimal point: "1" with point -3 gives 0.0001.
        // Point -4 is the last to take this form, so 0.00001 is written out and 0.000001 becomes
        // 1e-6.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        // One digit stands before the decimal point, hence the exponent is one less than `point`:
        // 1e16 has point 17.
        out += std::to_string(point - 1);
    }
    return out;
}

std::string write_compact(const nlohmann::json& value) {
    std::string out;
    write_value(out, value, false, 0);
    return out;
}

// A separate overload because converting to nlohmann::json would sort the keys and lose the
// insertion order.
std::string write_compact(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(out, value, false, 0);
    return out;
}

std::string write_pretty(const nlohmann::json& value) {
    std::string out;
    write_value(out, value, true, 0);
    return out;
}

std::string write_pretty(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(out, value, true, 0);
    return out;
}

}  // namespace tessel::json
