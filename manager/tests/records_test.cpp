/*
 * Checks how server records and application settings are read from JSON text or from an already
 * parsed value, and how they are written back. The tables reduce a result to one string, either
 * the record as compact JSON or the error message, so one comparison covers both success and
 * failure. The text parsers add line and column to their messages, while the value parsers have no
 * place to give. Written forms are compared byte for byte, and the server list is also read back
 * to show that nothing is lost on the way.
 */
#include "records.hpp"

#include <gtest/gtest.h>

#include "server_record.hpp"

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace tessel::manager {
namespace {

// Both members are views and own nothing, so they have to point at text that outlives the table,
// such as string literals or kDefaults.
struct Case {
    std::string_view text;
    std::string_view expected;  // the records written back compactly, or the error message
};

// Goes through the generic value, which lists keys in byte order. The expected texts therefore
// start with auto_start, whatever order the input had.
std::string compact(const ServerConfig& s) { return json::write_compact(server_config_to_value(s)); }

// Joins the records without a separator, so an empty list gives the empty string. A refusal gives
// the bare message, which cannot be mistaken for a record because a record starts with a brace.
std::string outcome(const Result<std::vector<ServerConfig>>& result) {
    if (!result) return result.error().message;
    std::string out;
    for (const auto& s : *result) out += compact(s);
    return out;
}

std::string outcome(const Result<ServerConfig>& result) { return result ? compact(*result) : result.error().message; }

// Unlike the server records, settings are written in the fixed order autostart, startHidden,
// lastModified, and an unset lastModified is left out. Reading null and reading no member at all
// therefore give the same text here.
std::string outcome(const Result<AppSettings>& result) {
    return result ? app_settings_to_json(*result) : result.error().message;
}

// What a record becomes when it gives just id, name and path: config_path falls back to empty
// text, and both switches to false.
constexpr std::string_view kDefaults =
    "{\"auto_start\":false,\"config_path\":\"\",\"id\":\"a\",\"name\":\"n\",\"path\":\"p\",\"verbose\":false}";

// The array form takes its elements in the order id, name, path, config_path, auto_start, verbose,
// and may stop after the third. Unknown members are skipped with whatever they hold, even when
// repeated like "x" here, whereas a repeated known member is refused. The required fields have to
// be present but may be empty.
TEST(ParseServerList, ReadsObjectAndArrayFormsWithDefaults) {
    const Case cases[] = {
        {"[]", ""},
        {" [ \n ] ", ""},
        {"[{\"id\":\"a\",\"name\":\"n\",\"path\":\"p\"}]", kDefaults},
        {"[[\"a\",\"n\",\"p\"]]", kDefaults},
        {"[{\"running\":true,\"address\":{\"x\":[1,{}]},\"id\":\"a\",\"name\":\"n\",\"path\":\"p\",\"x\":1,\"x\":2}]",
         kDefaults},
        {"[{\"path\":\"p\",\"verbose\":true,\"name\":\"n\",\"id\":\"a\",\"auto_start\":true,\"config_path\":\"c\"}]",
         "{\"auto_start\":true,\"config_path\":\"c\",\"id\":\"a\",\"name\":\"n\",\"path\":\"p\",\"verbose\":true}"},
        {"[[\"a\",\"n\",\"p\",\"c\",true]]",
         "{\"auto_start\":true,\"config_path\":\"c\",\"id\":\"a\",\"name\":\"n\",\"path\":\"p\",\"verbose\":false}"},
        {"[{\"id\":\"\",\"name\":\"\",\"path\":\"\"}]",
         "{\"auto_start\":false,\"config_path\":\"\",\"id\":\"\",\"name\":\"\",\"path\":\"\",\"verbose\":false}"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(parse_server_list(c.text)), c.expected) << c.text;
}

// The column is that of the last byte read when the fault is found. In [{"name":"ab"}] a missing
// field shows at the closing brace, byte 14; a duplicate shows at the end of its second key,
// before the value is read. A map where a list is expected is refused before its brace is
// consumed, hence column 0. When several fields are missing, the first in record order is named,
// so id comes before name and path.
TEST(ParseServerList, RefusesWithTheReadersMessageAndPlace) {
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {"null", "invalid type: null, expected a sequence at line 1 column 4"},
        {"[1]", "invalid type: integer `1`, expected struct ServerConfig at line 1 column 2"},
        {"[null]", "invalid type: null, expected struct ServerConfig at line 1 column 5"},
        {"[{\"name\":\"ab\"}]", "missing field `id` at line 1 column 14"},
        {"[{\"id\":\"a\",\"path\":\"p\"}]", "missing field `name` at line 1 column 22"},
        {"[\n  {\n    \"id\": \"a\"\n  }\n]", "missing field `name` at line 4 column 3"},
        {"[{\"id\":\"a\",\"id\":\"b\"}]", "duplicate field `id` at line 1 column 15"},
        {"[{\"id\":\"a\",\"name\":\"n\",\"path\":\"p\",\"verbose\":true,\"verbose\":true}]",
         "duplicate field `verbose` at line 1 column 57"},
        {"[[\"a\",\"b\"]]", "invalid length 2, expected struct ServerConfig with 6 elements at line 1 column 10"},
        {"[[]]", "invalid length 0, expected struct ServerConfig with 6 elements at line 1 column 3"},
        {"[[\"a\",\"b\",\"c\",\"d\",true,false,1]]", "trailing characters at line 1 column 30"},
        {"[[\"a\",\"b\",\"c\",\"d\",true,false,]]", "trailing comma at line 1 column 30"},
        {"[{\"id\":\"a\",\"name\":\"n\",\"path\":\"p\",}]", "trailing comma at line 1 column 34"},
        {"[{\"id\":\"a\",\"name\":\"n\",\"path\":\"p\"},]", "trailing comma at line 1 column 35"},
        {"[{\"id\":5}]", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {"[{\"id\":\"a\",\"name\":\"n\",\"path\":\"p\",\"auto_start\":\"yes\"}]",
         "invalid type: string \"yes\", expected a boolean at line 1 column 51"},
        {"[{\"id\":\"a\",\"name\":\"n\",\"path\":\"p\",\"verbose\":null}]",
         "invalid type: null, expected a boolean at line 1 column 47"},
        {"[{\"id\":\"a\",\"name\":\"n\",\"path\":\"p\",\"config_path\":null}]",
         "invalid type: null, expected a string at line 1 column 51"},
        {"[{\"id\":\"a\",\"name\":\"n\",\"path\":\"p\"},{\"id\":\"b\"}]", "missing field `name` at line 1 column 44"},
        // A record's fault comes before a syntax fault further on.
        {"[{\"name\":\"x\"}, oops", "missing field `id` at line 1 column 13"},
        // A skipped value is checked as strictly as any other.
        {"[{\"x\":[1,],\"id\":\"a\",\"name\":\"n\",\"path\":\"p\"}]", "expected value at line 1 column 10"},
        {"[{\"x\":tru,\"id\":\"a\"}]", "expected ident at line 1 column 10"},
        {"[{\"id\":\"a\",\"name\":\"n\",\"path\":\"p\"}] x", "trailing characters at line 1 column 36"},
        {"[{\"id\":\"a\",\"name\":\"n\",\"path\":\"p\"}", "EOF while parsing a list at line 1 column 33"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(parse_server_list(c.text)), c.expected) << c.text;
}

// Without the surrounding list, columns count from the record itself: the array of two ends at
// byte 9 here, and at byte 10 when the same shape stands inside a list.
TEST(ParseServerConfig, ReadsOneRecordText) {
    EXPECT_EQ(outcome(parse_server_config("{\"id\":\"a\",\"name\":\"n\",\"path\":\"p\"}")), kDefaults);
    EXPECT_EQ(outcome(parse_server_config("[\"a\",\"n\"]")),
              "invalid length 2, expected struct ServerConfig with 6 elements at line 1 column 9");
    EXPECT_EQ(outcome(parse_server_config("\"a\"")),
              "invalid type: string \"a\", expected struct ServerConfig at line 1 column 3");
}

// autostart and startHidden are required, while lastModified may be absent or null in the object
// form. The array form needs all three elements, so an unset lastModified has to be written there
// as null. Numbers must fit a signed 64-bit integer: 9223372036854775808 is one too large and is
// refused as a value, while 18446744073709551616 passes the unsigned range too, is read as
// floating point, and is refused as a type.
TEST(ParseAppSettings, ReadsAndRefuses) {
    const Case cases[] = {
        {"{\"autostart\":true,\"startHidden\":false}", "{\"autostart\":true,\"startHidden\":false}"},
        {"{\"startHidden\":true,\"autostart\":false,\"lastModified\":null,\"x\":[]}",
         "{\"autostart\":false,\"startHidden\":true}"},
        {"{\"autostart\":true,\"startHidden\":true,\"lastModified\":9223372036854775807}",
         "{\"autostart\":true,\"startHidden\":true,\"lastModified\":9223372036854775807}"},
        {"{\"autostart\":true,\"startHidden\":true,\"lastModified\":-9223372036854775808}",
         "{\"autostart\":true,\"startHidden\":true,\"lastModified\":-9223372036854775808}"},
        {"[true,false,5]", "{\"autostart\":true,\"startHidden\":false,\"lastModified\":5}"},
        {"[true,false,null]", "{\"autostart\":true,\"startHidden\":false}"},
        {"{\"autostart\":true}", "missing field `startHidden` at line 1 column 18"},
        {"{}", "missing field `autostart` at line 1 column 2"},
        {"{\"startHidden\":true}", "missing field `autostart` at line 1 column 20"},
        {"{\"autostart\":true,\"startHidden\":true,\"lastModified\":9223372036854775808}",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 71"},
        {"{\"autostart\":true,\"startHidden\":true,\"lastModified\":1.5}",
         "invalid type: floating point `1.5`, expected i64 at line 1 column 55"},
        {"{\"autostart\":true,\"startHidden\":true,\"lastModified\":18446744073709551616}",
         "invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column 72"},
        {"{\"autostart\":true,\"startHidden\":true,\"lastModified\":\"5\"}",
         "invalid type: string \"5\", expected i64 at line 1 column 55"},
        {"{\"autostart\":1,\"startHidden\":true}", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
        {"{\"autostart\":true,\"autostart\":true}", "duplicate field `autostart` at line 1 column 29"},
        {"[true,false]", "invalid length 2, expected struct AppSettings with 3 elements at line 1 column 12"},
        {"[true,false,null,1]", "trailing characters at line 1 column 18"},
        {"null", "invalid type: null, expected struct AppSettings at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(parse_app_settings(c.text)), c.expected) << c.text;
}

// A parsed value knows its full length, so seven elements are reported as a length, where the text
// parser stops at the surplus element with "trailing characters". The order of the source text is
// gone as well: verbose is wrong first in the text below, but auto_start sorts before it and is
// the one reported.
TEST(ParseRecordValues, FollowTheSameRulesWithoutPlaces) {
    const Case server_cases[] = {
        {"{\"id\":\"a\",\"name\":\"n\",\"path\":\"p\",\"running\":true,\"address\":\"localhost:8080\"}", kDefaults},
        {"[\"a\",\"n\",\"p\"]", kDefaults},
        {"{\"name\":\"n\"}", "missing field `id`"},
        {"[\"a\",\"b\"]", "invalid length 2, expected struct ServerConfig with 6 elements"},
        {"[\"a\",\"n\",\"p\",\"\",false,false,1]", "invalid length 7, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct ServerConfig"},
        {"null", "invalid type: null, expected struct ServerConfig"},
        // Members are taken in byte order of their keys.
        {"{\"verbose\":1,\"auto_start\":\"x\",\"id\":\"a\",\"name\":\"n\",\"path\":\"p\"}",
         "invalid type: string \"x\", expected a boolean"},
    };
    for (const auto& c : server_cases) {
        // The parsed value is dereferenced without a check, so the texts in both tables have to be
        // valid JSON. Syntax faults belong in the tables for the text parsers.
        EXPECT_EQ(outcome(parse_server_config_value(*json::parse(c.text))), c.expected) << c.text;
    }
    // A number written with a decimal point counts as floating point even when it is whole, so
    // -1.0 is refused for lastModified.
    const Case settings_cases[] = {
        {"{\"autostart\":true,\"startHidden\":true,\"lastModified\":null}", "{\"autostart\":true,\"startHidden\":true}"},
        {"{\"autostart\":true}", "missing field `startHidden`"},
        {"{\"autostart\":true,\"startHidden\":true,\"lastModified\":9223372036854775808}",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"{\"autostart\":true,\"startHidden\":true,\"lastModified\":-1.0}",
         "invalid type: floating point `-1.0`, expected i64"},
        {"[true]", "invalid length 1, expected struct AppSettings with 3 elements"},
        {"[true,true,null,1]", "invalid length 4, expected fewer elements in array"},
        {"\"s\"", "invalid type: string \"s\", expected struct AppSettings"},
    };
    for (const auto& c : settings_cases) {
        EXPECT_EQ(outcome(parse_app_settings_value(*json::parse(c.text))), c.expected) << c.text;
    }
}

// The file form keeps the record order, id first, unlike the generic value. An empty list is
// written as two brackets with no line break between them.
TEST(WriteRecords, IndentedFormByteForByte) {
    EXPECT_EQ(write_server_list({}), "[]");
    // The second record collects the characters that matter for escaping. Quote, backslash, line
    // feed and the control byte 0x01 must be escaped, while 0x7f, the slash and the two bytes of a
    // UTF-8 letter pass through unchanged.
    const std::vector<ServerConfig> servers = {
        {"1", "Site", "~/www/site", "", true, false},
        {"2", "q\"b\\l\nn\x01\x7f/\xC3\xA9", "%HOME%/x", "conf/web.toml", false, true},
    };
    EXPECT_EQ(write_server_list(servers),
              "[\n"
              "  {\n"
              "    \"id\": \"1\",\n"
              "    \"name\": \"Site\",\n"
              "    \"path\": \"~/www/site\",\n"
              "    \"config_path\": \"\",\n"
              "    \"auto_start\": true,\n"
              "    \"verbose\": false\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"2\",\n"
              "    \"name\": \"q\\\"b\\\\l\\nn\\u0001\x7f/\xC3\xA9\",\n"
              "    \"path\": \"%HOME%/x\",\n"
              "    \"config_path\": \"conf/web.toml\",\n"
              "    \"auto_start\": false,\n"
              "    \"verbose\": true\n"
              "  }\n"
              "]");
    // Reading the text back has to undo each escape, so this compares whole records rather than
    // their text.
    EXPECT_EQ(*parse_server_list(write_server_list(servers)), servers);

    // Default settings have no lastModified, and the key is then left out instead of being written
    // as null.
    EXPECT_EQ(write_app_settings({}), "{\n  \"autostart\": false,\n  \"startHidden\": false\n}");
    EXPECT_EQ(write_app_settings({true, false, -5}),
              "{\n  \"autostart\": true,\n  \"startHidden\": false,\n  \"lastModified\": -5\n}");
    EXPECT_EQ(app_settings_to_json({false, true, 1700000000000}),
              "{\"autostart\":false,\"startHidden\":true,\"lastModified\":1700000000000}");
}

// The generic value does not keep the record order: id moves behind auto_start and config_path.
// Code that needs the file form has to use write_server_list instead.
TEST(WriteRecords, GenericValueListsKeysInByteOrder) {
    EXPECT_EQ(json::write_pretty(server_config_to_value({"i", "n", "p", "c", true, false})),
              "{\n  \"auto_start\": true,\n  \"config_path\": \"c\",\n  \"id\": \"i\",\n  \"name\": \"n\",\n"
              "  \"path\": \"p\",\n  \"verbose\": false\n}");
}

TEST(FindServer, TakesTheFirstRecordWithTheId) {
    const std::vector<ServerConfig> servers = {testing::server_record("a", "first", ""), testing::server_record("b", "other", ""),
                                               testing::server_record("a", "second", "")};
    EXPECT_EQ(find_server(servers, "a")->name, "first");
    // Ids are compared with case, and an id that is not in the list gives a null pointer, so a
    // caller has to check before reading through the result.
    EXPECT_EQ(find_server(servers, "A"), nullptr);
}

}  // namespace
}  // namespace tessel::manager
