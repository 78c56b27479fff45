#pragma once

// A strict JSON reader (RFC 8259: no comments, no trailing commas, no byte
// order mark, whitespace only space, tab, line feed and carriage return).
//
// It reads the text front to back and stops at the first fault it meets, in
// the words the data files' error messages have always used:
// "EOF while parsing a value at line 1 column 0", "trailing characters at line
// 3 column 2", "invalid type: string \"x\", expected a boolean at line 1
// column 9". A line counts from 1; a column counts the bytes of its line that
// the reader had consumed when it stopped (or one more when it stopped on a
// byte it had only looked at).
//
// Two ways to use it:
//  - `parse` / `parse_tree`: one JSON value of any kind from a whole text;
//  - `Reader`: a pull reader that typed readers (records, lists) drive value
//    by value, so that a record's own faults (a missing field, a wrong type)
//    are reported at the place where they are met, before anything the
//    reader has not yet looked at.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessel::json {

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// A fault of a reading. Faults of the text carry a position; faults that a
// typed reader raises (a missing field...) get the place where the enclosing
// value ended. Faults of reading an in-memory value carry none.
struct Fault {
    std::string message;
    std::optional<Position> position;

    // The message, followed by " at line L column C" when it has a place.
    std::string text() const;
};

// A number as the text wrote it: a non-negative integer up to 2^64-1, a
// negative integer down to -2^63, else (fraction, exponent, or out of those
// ranges, and "-0") a double.
struct Number {
    enum class Kind { unsigned_integer, negative_integer, floating };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double float_value = 0.0;
};

struct Member;

// One value of the text with everything it holds. Object members stay in
// document order, a key that occurs twice stays twice.
struct Value {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    Number number;
    std::string string;
    std::vector<Value> elements;
    std::vector<Member> members;
    // Where the value starts: its line and the column of its first byte,
    // counted from 1.
    Position position;
};

struct Member {
    std::string key;
    Value value;
};

// The reader's words for a \u escape that stands for half of a UTF-16
// surrogate pair without the other half, which no text can hold.
inline constexpr std::string_view lone_surrogate_error = "lone leading surrogate in hex escape";

// How a found value is named in a type fault: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);
std::string describe(const nlohmann::json& value);
std::string describe(const Number& number);

// The generic value: objects keep their keys in byte order, and of two equal
// keys the later one wins.
nlohmann::json to_generic(const Value& value);

// The whole text as one JSON value; the error is Fault::text().
Result<Value> parse_tree(std::string_view text);
Result<nlohmann::json> parse(std::string_view text);

// A pull reader over one text. Each operation consumes one piece and returns
// false when it met a fault; the first fault is kept (later ones are
// dropped) and is available from fault().
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // One value of any kind, as a tree.
    bool read_value(Value& out);
    // One value of any kind, checked and passed over, at any depth. What
    // follows a comma is checked as a value here, so "[1,]" gives "expected
    // value" rather than read_value's "trailing comma".
    bool skip_value();

    // Typed values: any other kind of value is refused with
    // "invalid type: {found}, expected {expected}".
    bool read_string(std::string& out, std::string_view expected = "a string");
    bool read_bool(bool& out, std::string_view expected = "a boolean");
    // null gives nullopt; an integer outside the signed 64-bit range is
    // refused with "invalid value", a float with "invalid type".
    bool read_optional_int64(std::optional<std::int64_t>& out, std::string_view expected = "i64");

    // An array or an object whose contents the callbacks read with
    // next_element() or next_key(); any other kind is refused as an invalid
    // type. The closing bracket is checked after the callback: more elements
    // give "trailing characters".
    template <class OnArray, class OnObject>
    bool read_compound(std::string_view expected, OnArray&& on_array, OnObject&& on_object);
    // An array, read element by element by the callback.
    template <class OnArray>
    bool read_array(std::string_view expected, OnArray&& on_array);

    // Inside an array: whether another element follows (then read it).
    bool next_element(bool& present);
    // Inside an object: the next key, or nullopt at the closing brace. The
    // caller then calls member_colon() and reads (or skips) the value.
    bool next_key(std::optional<std::string>& key);
    bool member_colon();

    // Raises a fault of a typed reader ("missing field `id`"); returns false.
    bool fail(std::string message);

    // Only whitespace may follow the value.
    bool finish();

    const std::optional<Fault>& fault() const { return fault_; }
    std::string fault_text() const { return fault_ ? fault_->text() : std::string(); }

private:
    enum class Open { array, object, other };

    std::optional<unsigned char> peek() const;
    unsigned char peek_or_null() const;
    std::optional<unsigned char> next();
    void eat() { ++index_; }
    std::optional<unsigned char> skip_whitespace();
    Position position_of(std::size_t index) const;
    bool error(std::string_view message);
    bool peek_error(std::string_view message);
    void fix_position();

    // Looks at the next value: an opening bracket (or brace, when objects
    // are welcome) is left for the caller; anything else is refused.
    Open begin_compound(std::string_view expected, bool objects_too);
    bool end_array();
    bool end_object();
    // Steps into the container whose bracket is at the cursor.
    bool enter();
    void leave();

    bool invalid_type(std::string_view expected);
    bool parse_ident(std::string_view rest);
    bool parse_integer(bool positive, Number& out);
    bool parse_number(bool positive, std::uint64_t significand, Number& out);
    bool parse_long_integer(bool positive, std::uint64_t significand, double& out);
    bool parse_decimal(bool positive, std::uint64_t significand, int exponent_before, double& out);
    bool parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent, double& out);
    bool parse_exponent(bool positive, std::uint64_t significand, int starting_exponent, double& out);
    bool parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent, double& out);
    bool f64_from_parts(bool positive, std::uint64_t significand, int exponent, double& out);
    bool parse_string(std::string& out);
    bool parse_escape(std::string& out);
    bool parse_unicode_escape(std::string& out);
    bool decode_hex_escape(std::uint16_t& out);
    bool ignore_string();
    bool ignore_escape();
    bool ignore_integer();
    bool ignore_decimal();
    bool ignore_exponent();
    bool read_elements(Value& out);
    bool read_members(Value& out);

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = 128;
    // Where the digits of the number being read begin (behind a minus).
    std::size_t number_start_ = 0;
    // Per open container: whether its first element or key is still to come.
    std::vector<bool> first_;
    // Lines counted so far, so that places cost no rescan of the text.
    mutable std::size_t counted_ = 0;
    mutable std::size_t counted_line_ = 1;
    mutable std::size_t counted_line_start_ = 0;
    std::optional<Fault> fault_;
};

template <class OnArray, class OnObject>
bool Reader::read_compound(std::string_view expected, OnArray&& on_array, OnObject&& on_object) {
    bool ok = false;
    switch (begin_compound(expected, true)) {
        case Open::array: {
            if (!enter()) return false;
            const bool read = on_array();
            leave();
            // The closing bracket is looked at even after a fault: a fault
            // without a place gets the place behind it.
            ok = end_array() && read;
            break;
        }
        case Open::object: {
            if (!enter()) return false;
            const bool read = on_object();
            leave();
            ok = end_object() && read;
            break;
        }
        case Open::other:
            ok = false;
            break;
    }
    if (!ok) fix_position();
    return ok;
}

template <class OnArray>
bool Reader::read_array(std::string_view expected, OnArray&& on_array) {
    bool ok = false;
    switch (begin_compound(expected, false)) {
        case Open::array: {
            if (!enter()) return false;
            const bool read = on_array();
            leave();
            ok = end_array() && read;
            break;
        }
        case Open::object:
        case Open::other:
            ok = false;
            break;
    }
    if (!ok) fix_position();
    return ok;
}

}  // namespace tessel::json
