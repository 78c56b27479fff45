/*
 * Checks the JSON parser from three sides: the exact message and place of a refusal, the values it
 * yields, and the source tree with its positions. Accepted text goes through parse and then
 * write_compact, so those cases depend on the writer as well. parse_tree keeps repeated keys and
 * document order where parse merges and sorts, and describe has to word a value the same way in
 * both forms.
 */
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include "common/json_writer.hpp"

namespace tessel::json {
namespace {

// Both members only borrow their text, so strings built at run time, such as deep and nested, must
// outlive the table that refers to them.
struct Case {
    std::string_view text;
    std::string_view expected;  // the compact value, or the error message
};

TEST(JsonParse, RefusesWithTheFirstFaultAndItsPlace) {
    // One level more than the 127 that the next test accepts. The limit is hit on opening a
    // bracket, so the missing closing ones are never reported.
    const std::string deep(128, '[');
    // A misplaced character is reported at its own column, counted from 1: in "[1,]" that is the
    // bracket at 4. At the end of input the column is the length of the last line, hence 0 for
    // empty text and for text that ends in a line break.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n\n", "EOF while parsing a value at line 3 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,\n 2,\n]", "trailing comma at line 3 column 1"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"True", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1.7976931348623159e308", "number out of range at line 1 column 23"},
        {"[\"a\\x\"]", "invalid escape at line 1 column 5"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"[1] // note", "trailing characters at line 1 column 5"},
        {deep, "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.text);
        // ASSERT leaves the test at once, as the next line reads an error that only a failed
        // result has.
        ASSERT_FALSE(result.ok()) << c.text;
        EXPECT_EQ(result.error().message, c.expected) << c.text;
    }
}

TEST(JsonParse, ReadsEveryKindOfValue) {
    const std::string nested = std::string(127, '[') + std::string(127, ']');
    // A repeated key keeps its last value, and keys come out sorted. Integers survive from
    // -9223372036854775808 to 18446744073709551615; one step beyond turns them into floats. -0
    // becomes the float -0.0, since no integer can carry that sign. Underflow as in 1e-400 gives
    // zero, whereas the overflow of 1e400 is an error in the test above. 9007199254740993.0 is
    // 2^53 + 1, halfway between two doubles, and goes to the even one; 2.4703282292062328e-324
    // lies just above half the smallest subnormal and so rounds up.
    const Case cases[] = {
        {" \t\r\n[]\n", "[]"},
        {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
        {"[true,false,null]", "[true,false,null]"},
        {"[0,-0,7,-7,1.5,-2.5e-3,1E2,0.1e1]", "[0,-0.0,7,-7,1.5,-0.0025,100.0,1.0]"},
        {"[18446744073709551615,-9223372036854775808]", "[18446744073709551615,-9223372036854775808]"},
        {"[18446744073709551616,-9223372036854775809]", "[1.8446744073709552e19,-9.223372036854776e18]"},
        {"[1e-400,123456789012345678901234567890]", "[0.0,1.2345678901234568e29]"},
        // Correctly rounded, so that what is written reads back the same.
        {"[135764289012345678901234567890,1.3576428901234568e29]", "[1.3576428901234568e29,1.3576428901234568e29]"},
        {"[9007199254740993.0,0.1e-2,1.7976931348623157e308]", "[9007199254740992.0,0.001,1.7976931348623157e308]"},
        {"[4.9e-324,2.4703282292062328e-324,2e-324,-1e-99999999999]", "[5e-324,5e-324,0.0,-0.0]"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xF0\x9F\x98\x80\""},
        {"\"\x7F\xE2\x82\xAC\"", "\"\x7F\xE2\x82\xAC\""},
        {nested, nested},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.text);
        ASSERT_TRUE(result.ok()) << c.text << ": " << result.error().message;
        EXPECT_EQ(write_compact(*result), c.expected) << c.text;
    }
}

TEST(JsonParse, TreeKeepsMembersInDocumentOrderWithPositions) {
    const auto tree = parse_tree("{\n  \"b\": 1,\n  \"a\": [true, \"x\"],\n  \"b\": null\n}");
    ASSERT_TRUE(tree.ok());
    ASSERT_EQ(tree->members.size(), 3u);
    EXPECT_EQ(tree->members[0].key, "b");
    EXPECT_EQ(tree->members[1].key, "a");
    EXPECT_EQ(tree->members[2].key, "b");
    EXPECT_EQ(tree->members[2].value.kind, Value::Kind::null);
    const Value& array = tree->members[1].value;
    EXPECT_EQ(array.position.line, 3u);
    EXPECT_EQ(array.position.column, 8u);
    EXPECT_EQ(array.elements[1].position.column, 15u);
    EXPECT_EQ(describe(array.elements[1]), "string \"x\"");
}

TEST(JsonDescribe, NamesFoundValuesAsTypeFaultsDo) {
    // Floats read in plain decimal notation, never with an exponent.
    const std::string e300 = "floating point `1" + std::string(300, '0') + ".0`";
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"5", "integer `5`"},
        {"-5", "integer `-5`"},
        {"1.5", "floating point `1.5`"},
        {"8080.0", "floating point `8080.0`"},
        {"-0", "floating point `-0.0`"},
        {"1e300", e300},
        {"1e-7", "floating point `0.0000001`"},
        {"\"a\\\"b\\\\c\\n\\t\\r\\u0000\\u001b\\u00e9\"", "string \"a\\\"b\\\\c\\n\\t\\r\\0\\u{1b}\xC3\xA9\""},
        {"[]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& [text, expected] : cases) {
        const auto tree = parse_tree(text);
        ASSERT_TRUE(tree.ok()) << text;
        EXPECT_EQ(describe(*tree), expected) << text;
        // The conversion must keep the kind of a number, or 8080.0 would be described as an
        // integer.
        EXPECT_EQ(describe(to_generic(*tree)), expected) << text;
    }
}

}  // namespace
}  // namespace tessel::json
