/*
 * Pins the exact text of the JSON writer, first for single strings and floats through quote and
 * format_float, then for whole documents in the compact and the pretty layout. The order of keys
 * comes from the container passed in: insertion order for ordered_json, sorted for json.
 */
#include "common/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessel::json {
namespace {

TEST(JsonQuote, EscapesOnlyQuoteBackslashAndControls) {
    // The explicit length keeps the leading NUL in the view. The literals are split after \xFF
    // because the hex escape would otherwise take the b as another digit.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", "\"plain\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string_view("\x00\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\""},
        {"/ \x7F \xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", "\"/ \x7F \xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(quote(text), expected) << text;
}

TEST(JsonFloat, ShortestDigitsInTheReadersLayout) {
    // Plain notation holds from 0.00001 up to 1e15; the neighbouring powers 1e-6 and 1e16 already
    // take an exponent.
    const std::pair<double, std::string_view> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {1.5, "1.5"},
        {8080.0, "8080.0"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1.25e-7, "1.25e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789012345.6, "123456789012345.6"},
        {1e300, "1e300"},
        {-2.5e-3, "-0.0025"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(format_float(value), expected) << value;
}

TEST(JsonWrite, PrettyFormUsesTwoSpacesAndNoFinalLineBreak) {
    nlohmann::ordered_json record;
    record["z"] = "last key first";
    record["list"] = nlohmann::ordered_json::array({1, nlohmann::ordered_json::array(), nlohmann::ordered_json::object()});
    record["a"] = nullptr;
    EXPECT_EQ(write_pretty(record),
              "{\n  \"z\": \"last key first\",\n  \"list\": [\n    1,\n    [],\n    {}\n  ],\n  \"a\": null\n}");
    EXPECT_EQ(write_compact(record), "{\"z\":\"last key first\",\"list\":[1,[],{}],\"a\":null}");
    EXPECT_EQ(write_pretty(nlohmann::json::array()), "[]");
}

TEST(JsonWrite, GenericObjectsListKeysInByteOrder) {
    nlohmann::json generic;
    generic["verbose"] = false;
    generic["Z"] = 1;
    generic["\xC3\xA9"] = 2;
    // format_float has a text for infinity, but JSON has no such number, so in a document it
    // becomes null.
    generic["a"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(write_compact(generic), "{\"Z\":1,\"a\":null,\"verbose\":false,\"\xC3\xA9\":2}");
}

}  // namespace
}  // namespace tessel::json
