/*
 * Reads JSON text with one forward cursor, either into a tree or step by step for a caller that
 * knows which types it expects. The readers look at the next byte behind whitespace and choose by
 * it. A failure returns false up the call chain while the reader keeps the first fault, so callers
 * stop at false and ask for its text. Fault places come from the cursor, so what is consumed
 * before an error decides the column reported. For containers the order is enter(), a loop over
 * next_element() or next_key(), leave(), then end_array() or end_object().
 */
#include "common/json_reader.hpp"

#include "common/found_value.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/json_writer.hpp"
#include "common/utf8.hpp"

namespace tessel::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = lone_surrogate_error;
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether value * 10 + digit would pass `limit`.
template <class T>
bool overflows(T value, T digit, T limit) {
    // Compares before multiplying, since the product itself could wrap. With the limit 2147483647,
    // the value 214748364 still takes the digit 7 but not 8.
    return value >= limit / 10 && (value > limit / 10 || digit > limit % 10);
}

}  // namespace

std::string Fault::text() const {
    // Faults from fail() have no place until fix_position() adds one; until then the text is the
    // bare message.
    if (!position) return message;
    return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

std::string describe(const Number& number) {
    switch (number.kind) {
        case Number::Kind::unsigned_integer: return "integer `" + std::to_string(number.unsigned_value) + "`";
        case Number::Kind::negative_integer: return "integer `" + std::to_string(number.negative_value) + "`";
        case Number::Kind::floating: return "floating point `" + display_float(number.float_value) + "`";
    }
    return {};
}

std::string describe(const Value& value) {
    switch (value.kind) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
        case Value::Kind::number: return describe(value.number);
        case Value::Kind::string: return "string " + debug_quoted(value.string);
        case Value::Kind::array: return "sequence";
        case Value::Kind::object: return "map";
    }
    return {};
}

std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + display_float(value.get<double>()) + "`";
        case nlohmann::json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        // Besides null, this takes in the library's special types, such as a discarded value.
        default: return "null";
    }
}

nlohmann::json to_generic(const Value& value) {
    switch (value.kind) {
        case Value::Kind::null: return nullptr;
        case Value::Kind::boolean: return value.boolean;
        case Value::Kind::number:
            switch (value.number.kind) {
                case Number::Kind::unsigned_integer: return value.number.unsigned_value;
                case Number::Kind::negative_integer: return value.number.negative_value;
                case Number::Kind::floating: return value.number.float_value;
            }
            return nullptr;
        case Value::Kind::string: return value.string;
        case Value::Kind::array: {
            // Created as an array explicitly, because a default-made value is null and an empty
            // array would turn into null.
            nlohmann::json out = nlohmann::json::array();
            for (const auto& element : value.elements) out.push_back(to_generic(element));
            return out;
        }
        case Value::Kind::object: {
            nlohmann::json out = nlohmann::json::object();
            // Assigning by key lets the last of several equal keys win: {"a":1,"a":2} becomes
            // {"a":2}. The tree itself holds both members.
            for (const auto& member : value.members) out[member.key] = to_generic(member.value);
            return out;
        }
    }
    return nullptr;
}

Result<Value> parse_tree(std::string_view text) {
    Reader reader(text);
    Value value;
    // finish() refuses anything but whitespace behind the value, so "1 2" fails although its first
    // value is well formed.
    if (!reader.read_value(value) || !reader.finish()) return Error(reader.fault_text());
    return value;
}

Result<nlohmann::json> parse(std::string_view text) {
    auto tree = parse_tree(text);
    if (!tree) return std::move(tree).error();
    // The generic value is built only after the whole text has been accepted.
    return to_generic(*tree);
}

// ---- low level ------------------------------------------------------------

std::optional<unsigned char> Reader::peek() const {
    if (index_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[index_]);
}

// The end of the text and a real NUL byte look alike here. That suits tests for a particular
// character; code that must recognize the end uses peek().
unsigned char Reader::peek_or_null() const { return peek().value_or(0); }

std::optional<unsigned char> Reader::next() {
    auto c = peek();
    if (c) ++index_;
    return c;
}

std::optional<unsigned char> Reader::skip_whitespace() {
    while (auto c = peek()) {
        // Only these four bytes count as whitespace. The byte returned is still unread, so the
        // caller decides whether to consume it.
        if (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r') return c;
        eat();
    }
    return std::nullopt;
}

Position Reader::position_of(std::size_t index) const {
    // Counting resumes where the last call stopped, so places asked for in rising order cost one
    // pass over the text in total. An earlier index starts again from the top.
    if (index < counted_) {
        counted_ = 0;
        counted_line_ = 1;
        counted_line_start_ = 0;
    }
    for (; counted_ < index; ++counted_) {
        if (text_[counted_] == '\n') {
            ++counted_line_;
            counted_line_start_ = counted_ + 1;
        }
    }
    return Position{counted_line_, index - counted_line_start_};
}

bool Reader::error(std::string_view message) {
    // The first fault wins, so errors met while open containers are being closed on the way out do
    // not replace the cause. The place is the cursor, just behind the last byte consumed.
    if (!fault_) fault_ = Fault{std::string(message), position_of(index_)};
    return false;
}

bool Reader::peek_error(std::string_view message) {
    // The offending byte is still unread, so one is added to count it in. At the end of the text
    // there is no such byte, and the place stops at the text's size.
    if (!fault_) fault_ = Fault{std::string(message), position_of(std::min(text_.size(), index_ + 1))};
    return false;
}

bool Reader::fail(std::string message) {
    if (!fault_) fault_ = Fault{std::move(message), std::nullopt};
    return false;
}

void Reader::fix_position() {
    // Only fills in a missing place, so it can be called on any failing path without moving a
    // fault that already has one.
    if (fault_ && !fault_->position) fault_->position = position_of(index_);
}

bool Reader::enter() {
    // A starting value of n allows n - 1 open containers. The limit also bounds the recursion of
    // read_value(), which calls itself for nested values.
    if (--remaining_depth_ == 0) return peek_error(kRecursionLimit);
    eat();
    // One flag for each open container: true until its first element or key has been seen, which
    // tells whether a comma must come first.
    first_.push_back(true);
    return true;
}

void Reader::leave() {
    // Undoes the counting of enter() only; the closing bracket stays unread for end_array() or
    // end_object().
    ++remaining_depth_;
    first_.pop_back();
}

bool Reader::finish() {
    if (skip_whitespace()) return peek_error(kTrailingCharacters);
    return true;
}

// ---- literals and numbers --------------------------------------------------

bool Reader::parse_ident(std::string_view rest) {
    for (const char expected : rest) {
        // The caller has consumed the first letter, hence "ull" for null. Each byte is consumed
        // before it is compared, so the fault's place includes the wrong one. What follows the
        // word is left to the next read: "nullx" passes here.
        const auto c = next();
        if (!c) return error(kEofValue);
        if (*c != static_cast<unsigned char>(expected)) return error(kExpectedIdent);
    }
    return true;
}

bool Reader::parse_integer(bool positive, Number& out) {
    // Marks the first digit, behind any minus sign, because f64_from_parts() reads the number's
    // text again from here.
    number_start_ = index_;
    const auto first = next();
    if (!first) return error(kEofValue);
    if (*first == '0') {
        // A zero may not lead further digits: "01" is refused, while "0" and "0.5" go on.
        if (is_digit(peek_or_null())) return peek_error(kInvalidNumber);
        return parse_number(positive, 0, out);
    }
    if (*first < '1' || *first > '9') return error(kInvalidNumber);
    std::uint64_t significand = *first - '0';
    while (is_digit(peek_or_null())) {
        const std::uint64_t digit = peek_or_null() - '0';
        // The digit that no longer fits stays unread, so that parse_long_integer() can count it.
        // 18446744073709551615 is still an integer; 18446744073709551616 becomes a double.
        if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
            out.kind = Number::Kind::floating;
            return parse_long_integer(positive, significand, out.float_value);
        }
        eat();
        significand = significand * 10 + digit;
    }
    return parse_number(positive, significand, out);
}

bool Reader::parse_number(bool positive, std::uint64_t significand, Number& out) {
    const unsigned char c = peek_or_null();
    if (c == '.') {
        out.kind = Number::Kind::floating;
        return parse_decimal(positive, significand, 0, out.float_value);
    }
    if (c == 'e' || c == 'E') {
        out.kind = Number::Kind::floating;
        return parse_exponent(positive, significand, 0, out.float_value);
    }
    if (positive) {
        out.kind = Number::Kind::unsigned_integer;
        out.unsigned_value = significand;
        return true;
    }
    // -0 and magnitudes above 2^63 do not fit a negative integer.
    if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
        out.kind = Number::Kind::floating;
        // Negating after the conversion keeps the sign of a zero, so "-0" gives -0.0.
        out.float_value = -static_cast<double>(significand);
        return true;
    }
    out.kind = Number::Kind::negative_integer;
    // The negation is done in unsigned arithmetic because 2^63 has no positive signed counterpart.
    // For 5 it gives 2^64 - 5, which the cast turns into -5; for 2^63 it gives the smallest signed
    // value.
    out.negative_value = static_cast<std::int64_t>(~significand + 1);
    return true;
}

bool Reader::parse_long_integer(bool positive, std::uint64_t significand, double& out) {
    int exponent = 0;
    for (;;) {
        const unsigned char c = peek_or_null();
        if (is_digit(c)) {
            eat();
            // Digits beyond 64 bits are counted, not stored: each raises the power of ten by one.
            // No precision is lost, as the final conversion uses the text itself.
            ++exponent;
        } else if (c == '.') {
            return parse_decimal(positive, significand, exponent, out);
        } else if (c == 'e' || c == 'E') {
            return parse_exponent(positive, significand, exponent, out);
        } else {
            return f64_from_parts(positive, significand, exponent, out);
        }
    }
}

bool Reader::parse_decimal(bool positive, std::uint64_t significand, int exponent_before, double& out) {
    eat();
    int exponent_after = 0;
    while (is_digit(peek_or_null())) {
        const std::uint64_t digit = peek_or_null() - '0';
        if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
            // With the significand full, further fraction digits do not change the scale, so they
            // are passed over without being counted.
            return parse_decimal_overflow(positive, significand, exponent_before + exponent_after, out);
        }
        eat();
        significand = significand * 10 + digit;
        // Each fraction digit lowers the power of ten: "1.25" ends with significand 125 and
        // exponent -2.
        --exponent_after;
    }
    // At least one digit must follow the point. "1." at the end of the text reports the end, "1.x"
    // an invalid number.
    if (exponent_after == 0) return peek_error(peek() ? kInvalidNumber : kEofValue);
    const unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent_before + exponent_after, out);
    return f64_from_parts(positive, significand, exponent_before + exponent_after, out);
}

bool Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent, double& out) {
    while (is_digit(peek_or_null())) eat();
    const unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
    return f64_from_parts(positive, significand, exponent, out);
}

bool Reader::parse_exponent(bool positive, std::uint64_t significand, int starting_exponent, double& out) {
    eat();
    bool positive_exponent = true;
    if (peek_or_null() == '+') {
        eat();
    } else if (peek_or_null() == '-') {
        eat();
        positive_exponent = false;
    }
    // Consumed before it is tested, so a wrong byte is counted in the fault's place.
    const auto first = next();
    if (!first) return error(kEofValue);
    if (!is_digit(*first)) return error(kInvalidNumber);
    int exponent = *first - '0';
    while (is_digit(peek_or_null())) {
        const int digit = peek_or_null() - '0';
        eat();
        // The overflowing digit has already been consumed; parse_exponent_overflow() deals with
        // the ones behind it.
        if (overflows<int>(exponent, digit, std::numeric_limits<int>::max())) {
            return parse_exponent_overflow(positive, significand == 0, positive_exponent, out);
        }
        exponent = exponent * 10 + digit;
    }
    // Added in a wider type and then clamped, because an exponent close to the limit of int could
    // overflow together with the starting one.
    const long long combined = positive_exponent ? static_cast<long long>(starting_exponent) + exponent
                                                 : static_cast<long long>(starting_exponent) - exponent;
    const int final_exponent = static_cast<int>(std::clamp<long long>(
        combined, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    return f64_from_parts(positive, significand, final_exponent, out);
}

bool Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent, double& out) {
    // "1e99999999999" is out of range, while "0e99999999999" and "1e-99999999999" both come out as
    // zero, with the number's sign kept.
    if (!zero_significand && positive_exponent) return error(kNumberOutOfRange);
    while (is_digit(peek_or_null())) eat();
    out = positive ? 0.0 : -0.0;
    return true;
}

// The number's text, from its first digit to the cursor, correctly rounded
// (what the writer's shortest form of a double reads back as that double).
// `significand` (its leading digits) and `exponent` only tell a value too
// large from one too small: the text is out of range only far beyond 1e308
// or far below 1e-323, where the digits kept and the exponent cannot
// disagree.
bool Reader::f64_from_parts(bool positive, std::uint64_t significand, int exponent, double& out) {
    const char* first = text_.data() + number_start_;
    const char* last = text_.data() + index_;
    double f = 0.0;
    const auto [end, ec] = std::from_chars(first, last, f);
    if (ec == std::errc::result_out_of_range) {
        // from_chars() reports too large and too small with the same code, so the exponent
        // decides. "1e400" arrives with exponent 400 and is an error; "1e-400" arrives with -400
        // and becomes zero.
        if (significand != 0 && exponent >= 0) return error(kNumberOutOfRange);
        // The conversion must use up exactly the text between the marked start and the cursor;
        // anything else is refused below.
        f = 0.0;
    } else if (ec != std::errc() || end != last) {
        return error(kInvalidNumber);
    }
    // The minus sign lies before the marked start, so it was not part of the conversion and is
    // applied here, to a zero as well.
    out = positive ? f : -f;
    return true;
}

// ---- strings ---------------------------------------------------------------

bool Reader::parse_string(std::string& out) {
    out.clear();
    // The opening quote has already been consumed. `start` marks the plain run not yet copied, so
    // text between escapes is appended in one piece.
    std::size_t start = index_;
    for (;;) {
        while (index_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        if (index_ == text_.size()) return error(kEofString);
        const char c = text_[index_];
        if (c == '"') {
            out.append(text_.substr(start, index_ - start));
            ++index_;
            // Bytes from 0x80 up pass the scan unchecked, so the assembled string is tested once
            // at its end. The fault's place is then behind the closing quote.
            if (!utf8::is_valid(out)) return error(kInvalidCodePoint);
            return true;
        }
        if (c == '\\') {
            out.append(text_.substr(start, index_ - start));
            ++index_;
            if (!parse_escape(out)) return false;
            start = index_;
            continue;
        }
        // The control character is consumed first so that the place counts it.
        ++index_;
        return error(kControlCharacter);
    }
}

bool Reader::parse_escape(std::string& out) {
    const auto c = next();
    if (!c) return error(kEofString);
    switch (*c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': return parse_unicode_escape(out);
        default: return error(kInvalidEscape);
    }
}

bool Reader::decode_hex_escape(std::uint16_t& out) {
    // The cursor must lie within the text, as this subtraction is unsigned. When fewer than four
    // bytes are left, the cursor moves to the end and the fault is placed there.
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return error(kEofString);
    }
    std::uint16_t value = 0;
    bool valid = true;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = text_[index_ + i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        // A bad digit does not end the loop, so the cursor passes all four bytes and the fault's
        // place is the same whichever digit was wrong.
        if (digit < 0) valid = false;
        value = static_cast<std::uint16_t>(value * 16 + (digit < 0 ? 0 : digit));
    }
    index_ += 4;
    if (!valid) return error(kInvalidEscape);
    out = value;
    return true;
}

bool Reader::parse_unicode_escape(std::string& out) {
    std::uint16_t n = 0;
    if (!decode_hex_escape(n)) return false;
    // A trailing surrogate cannot come first, whatever follows it.
    if (n >= 0xDC00 && n <= 0xDFFF) return error(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
        utf8::append(out, n);
        return true;
    }
    // A leading surrogate needs its trailing one in a second escape.
    if (!peek()) return error(kEofString);
    eat();
    // The byte is consumed before the test, so the place includes it. A leading surrogate followed
    // by ordinary text ends here.
    if (text_[index_ - 1] != '\\') return error(kEndOfHexEscape);
    if (!peek()) return error(kEofString);
    eat();
    if (text_[index_ - 1] != 'u') return error(kEndOfHexEscape);
    std::uint16_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneSurrogate);
    // Each surrogate carries ten bits. For D83D and DE00 that is 0x3D shifted to 0xF400, joined
    // with 0x200 to 0xF600, plus 0x10000: U+1F600.
    const char32_t code_point = ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    utf8::append(out, code_point);
    return true;
}

// ---- whole values ----------------------------------------------------------

bool Reader::read_value(Value& out) {
    const auto peeked = skip_whitespace();
    if (!peeked) return peek_error(kEofValue);
    // Reset first, so a value that is used again carries no elements or members over from before.
    out = Value{};
    // The place counts the value's first byte, so a value at the start of a line has column 1.
    out.position = position_of(std::min(text_.size(), index_ + 1));
    bool ok = true;
    switch (*peeked) {
        case 'n':
            eat();
            ok = parse_ident("ull");
            out.kind = Value::Kind::null;
            break;
        case 't':
            eat();
            ok = parse_ident("rue");
            out.kind = Value::Kind::boolean;
            out.boolean = true;
            break;
        case 'f':
            eat();
            ok = parse_ident("alse");
            out.kind = Value::Kind::boolean;
            break;
        case '-':
            eat();
            out.kind = Value::Kind::number;
            ok = parse_integer(false, out.number);
            break;
        case '"':
            eat();
            out.kind = Value::Kind::string;
            ok = parse_string(out.string);
            break;
        case '[': {
            // A failed enter() has recorded its fault with a place and pushed no flag, so leave()
            // must not run.
            if (!enter()) return false;
            out.kind = Value::Kind::array;
            const bool read = read_elements(out);
            leave();
            // leave() and end_array() run even after a failed element, which keeps the flags
            // paired with the open containers. `read` still makes the result false, and the fault
            // recorded first is the one kept.
            ok = end_array() && read;
            break;
        }
        case '{': {
            if (!enter()) return false;
            out.kind = Value::Kind::object;
            const bool read = read_members(out);
            leave();
            // As for arrays, the closing step comes first in the expression and `read` carries an
            // earlier failure through.
            ok = end_object() && read;
            break;
        }
        default:
            // The digit is not consumed here, because parse_integer() takes the first digit
            // itself.
            if (is_digit(*peeked)) {
                out.kind = Value::Kind::number;
                ok = parse_integer(true, out.number);
            } else {
                return peek_error(kExpectedValue);
            }
    }
    // Faults raised through fail() get their place here; faults that have one keep it.
    if (!ok) fix_position();
    return ok;
}

bool Reader::read_elements(Value& out) {
    for (;;) {
        bool present = false;
        if (!next_element(present)) return false;
        // The closing bracket has been seen but not consumed; read_value() does that through
        // end_array().
        if (!present) return true;
        Value element;
        if (!read_value(element)) return false;
        out.elements.push_back(std::move(element));
    }
}

bool Reader::read_members(Value& out) {
    for (;;) {
        std::optional<std::string> key;
        if (!next_key(key)) return false;
        if (!key) return true;
        if (!member_colon()) return false;
        Member member;
        member.key = std::move(*key);
        if (!read_value(member.value)) return false;
        // Members keep the order of the text, and repeated keys are all stored.
        out.members.push_back(std::move(member));
    }
}

bool Reader::next_element(bool& present) {
    // Without an open container there is no flag to look at, and back() on an empty vector is
    // undefined.
    if (first_.empty()) return fail("next_element() outside an array");
    const auto peeked = skip_whitespace();
    if (!peeked) return peek_error(kEofList);
    present = false;
    // True with `present` false is the normal end of the list, so callers must test both. The
    // bracket stays unread.
    if (*peeked == ']') return true;
    if (first_.back()) {
        first_.back() = false;
    } else if (*peeked == ',') {
        eat();
        const auto after = skip_whitespace();
        if (!after) return peek_error(kEofValue);
        // A comma promises another element, so "[1,]" is refused here and not taken as the end of
        // the list.
        if (*after == ']') return peek_error(kTrailingComma);
    } else {
        return peek_error(kExpectedListCommaOrEnd);
    }
    present = true;
    return true;
}

bool Reader::next_key(std::optional<std::string>& key) {
    if (first_.empty()) return fail("next_key() outside an object");
    const auto peeked = skip_whitespace();
    if (!peeked) return peek_error(kEofObject);
    key.reset();
    if (*peeked == '}') return true;
    if (first_.back()) {
        first_.back() = false;
        // The first key needs no comma before it but must be a string, as in {"a":1}; {a:1} stops
        // here.
        if (*peeked != '"') return peek_error(kKeyMustBeString);
    } else if (*peeked == ',') {
        eat();
        const auto after = skip_whitespace();
        if (!after) return peek_error(kEofValue);
        if (*after == '}') return peek_error(kTrailingComma);
        if (*after != '"') return peek_error(kKeyMustBeString);
    } else {
        return peek_error(kExpectedObjectCommaOrEnd);
    }
    eat();
    std::string text;
    // The key is handed over with its escapes resolved. `key` stays empty when the string fails,
    // so a caller never sees half of one.
    if (!parse_string(text)) return false;
    key = std::move(text);
    return true;
}

bool Reader::member_colon() {
    const auto peeked = skip_whitespace();
    if (!peeked) return peek_error(kEofObject);
    if (*peeked != ':') return peek_error(kExpectedColon);
    eat();
    return true;
}

bool Reader::end_array() {
    const auto peeked = skip_whitespace();
    if (!peeked) return peek_error(kEofList);
    if (*peeked == ']') {
        eat();
        return true;
    }
    if (*peeked == ',') {
        eat();
        const auto after = skip_whitespace();
        // A comma is still here when a caller stopped before the list was through. If the bracket
        // follows, it was a trailing comma; otherwise there are more elements than the caller
        // took.
        return peek_error(after && *after == ']' ? kTrailingComma : kTrailingCharacters);
    }
    return peek_error(kTrailingCharacters);
}

bool Reader::end_object() {
    const auto peeked = skip_whitespace();
    if (!peeked) return peek_error(kEofObject);
    if (*peeked == '}') {
        eat();
        return true;
    }
    // Unlike end_array(), this does not look behind the comma: any comma left over is reported as
    // a trailing one.
    return peek_error(*peeked == ',' ? kTrailingComma : kTrailingCharacters);
}

// ---- typed values ----------------------------------------------------------

// Names the value at the cursor in an "invalid type" fault. Scalars are read
// to be named, so the fault's place is behind them.
bool Reader::invalid_type(std::string_view expected) {
    const auto found_fault = [&](const std::string& found) {
        fail("invalid type: " + found + ", expected " + std::string(expected));
        // The place is fixed at once, while the cursor still stands right behind the scalar that
        // was read.
        fix_position();
        return false;
    };
    switch (peek_or_null()) {
        case 'n':
            eat();
            // A malformed scalar reports its own syntax fault, not a wrong type, because it cannot
            // be named.
            if (!parse_ident("ull")) return false;
            return found_fault("null");
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            return found_fault("boolean `true`");
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            return found_fault("boolean `false`");
        case '-': {
            eat();
            Number number;
            if (!parse_integer(false, number)) return false;
            return found_fault(describe(number));
        }
        case '"': {
            eat();
            Value value;
            value.kind = Value::Kind::string;
            if (!parse_string(value.string)) return false;
            return found_fault(describe(value));
        }
        // An array or object is named without being read, so the cursor stays in front of its
        // bracket.
        case '[': return found_fault("sequence");
        case '{': return found_fault("map");
        default:
            if (is_digit(peek_or_null())) {
                Number number;
                if (!parse_integer(true, number)) return false;
                return found_fault(describe(number));
            }
            return peek_error(kExpectedValue);
    }
}

Reader::Open Reader::begin_compound(std::string_view expected, bool objects_too) {
    const auto peeked = skip_whitespace();
    if (!peeked) {
        peek_error(kEofValue);
        return Open::other;
    }
    // The bracket is only looked at; entering the container is left to enter(). `other` always
    // comes with a recorded fault, so the caller has to give up then.
    if (*peeked == '[') return Open::array;
    if (*peeked == '{' && objects_too) return Open::object;
    invalid_type(expected);
    return Open::other;
}

bool Reader::read_string(std::string& out, std::string_view expected) {
    const auto peeked = skip_whitespace();
    if (!peeked) return peek_error(kEofValue);
    bool ok;
    if (*peeked == '"') {
        eat();
        ok = parse_string(out);
    } else {
        // invalid_type() returns false on every path, so this branch is always a failure; the call
        // is made to record which value was found.
        ok = invalid_type(expected);
    }
    if (!ok) fix_position();
    return ok;
}

bool Reader::read_bool(bool& out, std::string_view expected) {
    const auto peeked = skip_whitespace();
    if (!peeked) return peek_error(kEofValue);
    bool ok;
    if (*peeked == 't') {
        eat();
        ok = parse_ident("rue");
        // Set even when the word turns out malformed, so `out` counts only if the result is true.
        out = true;
    } else if (*peeked == 'f') {
        eat();
        ok = parse_ident("alse");
        out = false;
    } else {
        ok = invalid_type(expected);
    }
    if (!ok) fix_position();
    return ok;
}

bool Reader::read_optional_int64(std::optional<std::int64_t>& out, std::string_view expected) {
    // At the end of the text the optional is empty and compares unequal to the letter, so that
    // case falls through to the check below.
    if (skip_whitespace() == 'n') {
        eat();
        out.reset();
        return parse_ident("ull");
    }
    const auto peeked = skip_whitespace();
    if (!peeked) return peek_error(kEofValue);
    bool ok = false;
    if (*peeked == '-' || is_digit(*peeked)) {
        const bool positive = *peeked != '-';
        // parse_integer() expects the cursor on the first digit, so the sign is consumed here and
        // passed on as a flag.
        if (!positive) eat();
        Number number;
        if (parse_integer(positive, number)) {
            switch (number.kind) {
                case Number::Kind::unsigned_integer:
                    // The reader accepts integers up to 2^64 - 1, but the target ends at 2^63 - 1:
                    // 9223372036854775807 passes and 9223372036854775808 is an invalid value.
                    if (number.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                        fail("invalid value: " + describe(number) + ", expected " + std::string(expected));
                    } else {
                        out = static_cast<std::int64_t>(number.unsigned_value);
                        ok = true;
                    }
                    break;
                case Number::Kind::negative_integer:
                    out = number.negative_value;
                    ok = true;
                    break;
                case Number::Kind::floating:
                    // Whole numbers in float form are refused too: "1.0", "1e3" and also "-0",
                    // which the reader holds as a float.
                    fail("invalid type: " + describe(number) + ", expected " + std::string(expected));
                    break;
            }
        }
    } else {
        invalid_type(expected);
    }
    if (!ok) fix_position();
    return ok;
}

// ---- skipping --------------------------------------------------------------

bool Reader::ignore_string() {
    for (;;) {
        // The same scan as in parse_string(), but nothing is copied and the bytes are not checked
        // for UTF-8. Escapes are still checked, since the end of the string depends on reading
        // them rightly.
        while (index_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        if (index_ == text_.size()) return error(kEofString);
        const char c = text_[index_];
        if (c == '"') {
            ++index_;
            return true;
        }
        if (c != '\\') return error(kControlCharacter);
        ++index_;
        if (!ignore_escape()) return false;
    }
}

bool Reader::ignore_escape() {
    const auto c = next();
    if (!c) return error(kEofString);
    switch (*c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
        case 'u': {
            // Surrogates are not paired up in a value that is passed over.
            std::uint16_t ignored = 0;
            return decode_hex_escape(ignored);
        }
        default: return error(kInvalidEscape);
    }
}

bool Reader::ignore_integer() {
    // Any minus sign has been consumed before. At the end of the text the zero byte stands in and
    // falls through to the invalid number fault.
    const unsigned char first = next().value_or(0);
    if (first == '0') {
        if (is_digit(peek_or_null())) return peek_error(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek_or_null())) eat();
    } else {
        return error(kInvalidNumber);
    }
    // Only the form is checked, not the size: a number such as 1e400 is passed over here, although
    // read_value() refuses it.
    const unsigned char c = peek_or_null();
    if (c == '.') return ignore_decimal();
    if (c == 'e' || c == 'E') return ignore_exponent();
    return true;
}

bool Reader::ignore_decimal() {
    eat();
    bool digits = false;
    while (is_digit(peek_or_null())) {
        eat();
        digits = true;
    }
    // "1." and "1.e5" both fail here, as a digit must stand behind the point.
    if (!digits) return peek_error(kInvalidNumber);
    const unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return ignore_exponent();
    return true;
}

bool Reader::ignore_exponent() {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    if (!is_digit(next().value_or(0))) return error(kInvalidNumber);
    while (is_digit(peek_or_null())) eat();
    return true;
}

bool Reader::skip_value() {
    // Open containers, innermost last; no recursion, so any depth passes.
    std::string open;
    // Each round takes one scalar or opening bracket, closes what ends there, and reads the next
    // key if an object is open. For {"a":[1]} the first round opens the object and reads the key,
    // the second opens the array, and the third takes the 1 and closes both.
    for (;;) {
        const auto peeked = skip_whitespace();
        if (!peeked) return peek_error(kEofValue);
        bool opened = false;
        switch (*peeked) {
            case 'n': eat(); if (!parse_ident("ull")) return false; break;
            case 't': eat(); if (!parse_ident("rue")) return false; break;
            case 'f': eat(); if (!parse_ident("alse")) return false; break;
            case '-': eat(); if (!ignore_integer()) return false; break;
            case '"': eat(); if (!ignore_string()) return false; break;
            case '[':
            case '{':
                eat();
                // The bracket's own character is stored, so a closing one can be matched with its
                // kind and "[1}" is refused.
                open.push_back(static_cast<char>(*peeked));
                opened = true;
                break;
            default:
                if (!is_digit(*peeked)) return peek_error(kExpectedValue);
                if (!ignore_integer()) return false;
        }
        // A scalar outside any container is the whole value. Beyond this line `open` is not empty,
        // which the calls of back() below rely on.
        if (!opened && open.empty()) return true;

        // Behind a value (or an opening bracket): close what ends here.
        bool accept_comma = !opened;
        for (;;) {
            const auto after = skip_whitespace();
            if (!after) return peek_error(open.back() == '[' ? kEofList : kEofObject);
            if (*after == ',' && accept_comma) {
                // After a comma the next round needs a value or a key. In "[1,]" it meets the
                // bracket instead and reports an expected value.
                eat();
                break;
            }
            const bool closes = (*after == ']' && open.back() == '[') || (*after == '}' && open.back() == '{');
            if (!closes) {
                // Behind a complete value only a comma or the matching bracket may come. Right
                // behind an opening bracket, any other byte is taken as the start of the first
                // element or key.
                if (accept_comma) {
                    return peek_error(open.back() == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
                }
                break;
            }
            eat();
            open.pop_back();
            if (open.empty()) return true;
            // A container that has just closed is itself a complete value in the one around it, so
            // a comma may follow even if it was empty.
            accept_comma = true;
        }

        // In an object, the key and its colon are consumed here, so the top of the loop meets a
        // value in both kinds of container.
        if (open.back() == '{') {
            const auto key = skip_whitespace();
            if (!key) return peek_error(kEofObject);
            if (*key != '"') return peek_error(kKeyMustBeString);
            eat();
            if (!ignore_string()) return false;
            const auto colon = skip_whitespace();
            if (!colon) return peek_error(kEofObject);
            if (*colon != ':') return peek_error(kExpectedColon);
            eat();
        }
    }
}

}  // namespace tessel::json
