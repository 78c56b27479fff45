/*
 * Feeds TOML texts to parse_web_config and checks both outcomes: refusals by position, layout and
 * reason, and accepted texts by the fields they fill. The refusal table runs through one loop that
 * cuts each message with head_and_reason, while a separate test pins whole messages with their
 * quoted source line and carets. The last test parses no configuration: it flattens
 * web_config_keys() and the editor's JSON list into strings of one form and compares them. The
 * tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/web_config.hpp"

namespace quarlet {
namespace {

// One refused text with the position and reason its message must carry. Line and column count from
// 1; a column of 0 means that the column is left unchecked.
struct FailureCase {
    const char* name;
    const char* text;
    int line;
    int column;
    const char* reason;
};

// Splits a message into its first line and its last line (the reason).
std::pair<std::string, std::string> head_and_reason(const std::string& message) {
    // A message without a newline comes back whole in both halves: substr(0, npos) takes
    // everything, and npos + 1 wraps round to 0. Reasons in the table must therefore fit on one
    // line, since the text after the last newline is what gets compared.
    const auto first_nl = message.find('\n');
    const auto last_nl = message.rfind('\n');
    return {message.substr(0, first_nl), message.substr(last_nl + 1)};
}

TEST(ParseWebConfig, RefusesWithPositionAndReason) {
    const FailureCase cases[] = {
        {"no server table", "[other]\nx = 1\n", 1, 1, "missing field `server`"},
        {"capitalised table", "[Server]\naddress = \"\"\nport = 1\n", 1, 1, "missing field `server`"},
        {"empty server reports address first", "[server]\n", 1, 1, "missing field `address`"},
        {"Port is an unknown key", "[server]\naddress = \"\"\nPort = 1\n", 1, 1, "missing field `port`"},
        {"port as string", "[server]\naddress = \"\"\nport = \"8080\"\n", 3, 8,
         "invalid type: string \"8080\", expected i32"},
        {"port above i32", "[server]\naddress = \"\"\nport = 2147483648\n", 3, 8,
         "invalid value: integer `2147483648`, expected i32"},
        {"port below i32", "[server]\naddress = \"\"\nport = -2147483649\n", 3, 8,
         "invalid value: integer `-2147483649`, expected i32"},
        {"port as float", "[server]\naddress = \"\"\nport = 8080.0\n", 3, 8,
         "invalid type: floating point `8080.0`, expected i32"},
        {"port as fraction", "[server]\naddress = \"\"\nport = 1.5\n", 3, 8,
         "invalid type: floating point `1.5`, expected i32"},
        {"port as infinity", "[server]\naddress = \"\"\nport = -inf\n", 3, 8,
         "invalid type: floating point `-inf`, expected i32"},
        {"port as boolean", "[server]\naddress = \"\"\nport = true\n", 3, 8,
         "invalid type: boolean `true`, expected i32"},
        {"port as array", "[server]\naddress = \"\"\nport = [1]\n", 3, 8, "invalid type: sequence, expected i32"},
        {"port as date", "[server]\naddress = \"\"\nport = 1979-05-27\n", 3, 8, "invalid type: map, expected i32"},
        {"address as integer", "[server]\naddress = 5\nport = 1\n", 2, 11, "invalid type: integer `5`, expected a string"},
        // Read for its type only: the key has no effect.
        {"plugins as integer", "[server]\naddress = \"\"\nport = 1\nplugins = 5\n", 4, 11,
         "invalid type: integer `5`, expected a string"},
        {"string escapes in the found value", "[server]\naddress = 'a\"b\\c'\nport = \"x\\ty\"\n", 3, 8,
         "invalid type: string \"x\\ty\", expected i32"},
        {"https as string", "[server]\naddress = \"\"\nport = 1\nhttps = \"true\"\n", 4, 9,
         "invalid type: string \"true\", expected a boolean"},
        {"https as integer", "[server]\naddress = \"\"\nport = 1\nhttps = 1\n", 4, 9,
         "invalid type: integer `1`, expected a boolean"},
        {"route as a single table", "[server]\naddress = \"\"\nport = 1\n[server.route]\npath = \"/\"\n", 4, 1,
         "invalid type: map, expected a sequence"},
        {"route as a string", "[server]\naddress = \"\"\nport = 1\nroute = \"/\"\n", 4, 9,
         "invalid type: string \"/\", expected a sequence"},
        {"route without path", "[server]\naddress = \"\"\nport = 1\n[[server.route]]\nifs = \"x\"\n", 4, 1,
         "missing field `path`"},
        {"header without key", "[server]\naddress = \"\"\nport = 1\n[[server.headers]]\nvalue = \"x\"\n", 4, 1,
         "missing field `key`"},
        {"header without value", "[server]\naddress = \"\"\nport = 1\n[[server.headers]]\nkey = \"x\"\n", 4, 1,
         "missing field `value`"},
        {"https before port in byte order", "[server]\naddress = \"\"\nport = \"x\"\nhttps = 2\n", 4, 9,
         "invalid type: integer `2`, expected a boolean"},
        {"wrong value before missing field", "[server]\nhttps = 2\n", 2, 9,
         "invalid type: integer `2`, expected a boolean"},
        {"route as a short array", "[server]\naddress = \"\"\nport = 1\nroute = [[\"/a\", \"b\"]]\n", 4, 10,
         "invalid length 2, expected struct WebRoute with 6 elements"},
        {"array form converts in order", "[server]\naddress = \"\"\nport = 1\nroute = [[\"/a\", 5]]\n", 4, 17,
         "invalid type: integer `5`, expected a string"},
        {"header as a short array", "[server]\naddress = \"\"\nport = 1\nheaders = [[\"X-A\"]]\n", 4, 12,
         "invalid length 1, expected struct ServerHeader with 2 elements"},
        {"server as a string", "server = \"x\"\n", 1, 10, "invalid type: string \"x\", expected struct Server"},
        {"server as a date-time", "server = 1979-05-27T07:32:00Z\n", 1, 10, "missing field `address`"},
        {"route element as a date", "[server]\naddress = \"\"\nport = 1\nroute = [1979-05-27]\n", 4, 10,
         "missing field `path`"},
        {"header element as an integer", "[server]\naddress = \"\"\nport = 1\nheaders = [3]\n", 4, 12,
         "invalid type: integer `3`, expected struct ServerHeader"},
        {"repeated key", "[server]\naddress = \"\"\naddress = \"\"\nport = 1\n", 3, 0, "duplicate key"},
        {"repeated table", "[server]\naddress = \"\"\nport = 1\n[server]\n", 4, 0, "duplicate table"},
        // Characters that toml++ 3.3.0's whitespace test has no answer for,
        // where the reader looks for whitespace: as a reader without that
        // flaw answers.
        {"U+FEF7 alone", "\xEF\xBB\xB7", 1, 1,
         "Error while parsing root table: expected keys, tables, whitespace or comments, saw '\xEF\xBB\xB7'"},
        {"U+00A1 after a key", "[server]\naddress\xC2\xA1= \"\"\n", 2, 8,
         "Error while parsing key-value pair: expected '=', saw '\xC2\xA1'"},
        {"U+3001 after a value", "[server]\naddress = \"\"\nport = 1 \xE3\x80\x81\n", 3, 10,
         "Error while parsing key-value pair: expected a comment or whitespace, saw '\xE3\x80\x81'"},
        {"U+00A1 after a carriage return", "[server]\r\xC2\xA1", 1, 10,
         "Error while parsing table header: expected '\\n' after '\\r', saw '\\u00A1'"},
        {"U+041F escaped in a multi-line string", "[server]\naddress = \"\"\"\\\xD0\x9F\"\"\"\n", 2, 15,
         "Error while parsing string: unknown escape sequence '\\\xD0\x9F'"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to every failure below, since the expectations themselves don't say
        // which text was parsed.
        SCOPED_TRACE(c.name);
        const auto result = parse_web_config(c.text);
        // Ends the whole test on a text that parses, because error() is read next; the rows after
        // it are then not run.
        ASSERT_FALSE(result.ok());
        const auto [head, reason] = head_and_reason(result.error().message);
        EXPECT_EQ(reason, c.reason);
        if (c.column > 0) {
            EXPECT_EQ(head, "TOML parse error at line " + std::to_string(c.line) + ", column " + std::to_string(c.column));
        } else {
            // The prefix stops after "column ", so the line number is still checked in full while
            // any column passes.
            EXPECT_TRUE(head.starts_with("TOML parse error at line " + std::to_string(c.line) + ", column ")) << head;
        }
    }
}

TEST(ParseWebConfig, LaysTheMessageOutUnderTheOffendingText) {
    auto result = parse_web_config("[server]\naddress = \"\"\nport = \"8080\"\n");
    ASSERT_FALSE(result.ok());
    // The six carets cover the value with its quotes, and the seven extra spaces before them match
    // "port = ".
    EXPECT_EQ(result.error().message,
              "TOML parse error at line 3, column 8\n"
              "  |\n"
              "3 | port = \"8080\"\n"
              "  |        ^^^^^^\n"
              "invalid type: string \"8080\", expected i32");

    // Columns count characters, and the margin grows with the line number.
    std::string text = "[server]\naddress = \"\"\nport = 1\n";
    for (int i = 0; i < 7; ++i) text += "# filler\n";
    // The quoted é is three characters but four bytes in UTF-8, so the three carets expected below
    // show that bytes are not what is counted.
    text += "https = \"é\"\n";
    result = parse_web_config(text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message,
              "TOML parse error at line 11, column 9\n"
              "   |\n"
              "11 | https = \"é\"\n"
              "   |         ^^^\n"
              "invalid type: string \"é\", expected a boolean");

    // A syntax error has the same layout with the reader's reason.
    result = parse_web_config("[server\n");
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message.starts_with("TOML parse error at line 1, column ")) << result.error().message;
    // The leading newline in the searched text ties the quoted source to the start of a line. The
    // column and reason are left open here.
    EXPECT_NE(result.error().message.find("\n1 | [server\n"), std::string::npos) << result.error().message;
}

TEST(ParseWebConfig, ReadsEveryFormOfTheRecords) {
    // The smallest file.
    auto minimal = parse_web_config("[server]\naddress = \"\"\nport = 8080\n");
    ASSERT_TRUE(minimal.ok()) << minimal.error().message;
    EXPECT_EQ(minimal->server.address, "");
    EXPECT_EQ(minimal->server.port, 8080);
    // An absent key leaves its optional unset, which is how later code can tell it from an
    // explicit false or an empty list.
    EXPECT_FALSE(minimal->server.route.has_value());
    EXPECT_FALSE(minimal->server.headers.has_value());
    EXPECT_FALSE(minimal->server.https.has_value());

    // Ports outside the range of a TCP port still pass here.
    for (const char* port : {"0", "70000", "-1"}) {
        auto r = parse_web_config(std::string("[server]\naddress = \"\"\nport = ") + port + "\n");
        ASSERT_TRUE(r.ok()) << port;
        EXPECT_EQ(r->server.port, std::stoi(port));
    }

    const char* full = R"(
top = "ignored"
[server]
address = "localhost:5000"
port = 9000
plugins = "anything"
https = true
unknown = { deep = [1, 2, { x = 99999 }] }
[[server.route]]
path = "/z"
ifs = "z"
watch = true
extra = "ignored"
[[server.route]]
path = "/a"
https = false
strip = true
[[server.headers]]
key = "X-A"
value = "1"
[other]
whatever = 1979-05-27
)";
    auto r = parse_web_config(full);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // A reference into r, which has to stay alive and unchanged for the checks below.
    const Server& s = r->server;
    EXPECT_EQ(s.address, "localhost:5000");
    EXPECT_EQ(s.https, true);
    ASSERT_EQ(s.route->size(), 2u);
    EXPECT_EQ((*s.route)[0].path, "/z");  // file order, not path order
    EXPECT_EQ((*s.route)[0].ifs, "z");
    EXPECT_EQ((*s.route)[0].watch, true);
    EXPECT_FALSE((*s.route)[0].https.has_value());
    EXPECT_EQ((*s.route)[1].https, false);  // an explicit false is kept apart from not set
    EXPECT_EQ((*s.route)[1].strip, true);
    ASSERT_EQ(s.headers->size(), 1u);
    EXPECT_EQ((*s.headers)[0].key, "X-A");

    // Array forms: a header pair, a route of six, a server of seven read from six.
    auto arrays = parse_web_config(R"(server = ["up", 81, "p", [["/r", "dir", "a:1", true, false, true]], [["X-B", "2"]], false, "extra"])");
    ASSERT_TRUE(arrays.ok()) << arrays.error().message;
    EXPECT_EQ(arrays->server.address, "up");
    EXPECT_EQ(arrays->server.port, 81);
    // Array elements fill the fields by position: "a:1" is the third element of the route and
    // lands in its address. A route of two elements is refused in the table above.
    EXPECT_EQ((*arrays->server.route)[0].address, "a:1");
    EXPECT_EQ((*arrays->server.headers)[0].value, "2");
    // The sixth element is https; the seventh, "extra", is dropped without an error.
    EXPECT_EQ(arrays->server.https, false);

    // Inline and dotted forms are tables too; an empty route list is no routes.
    auto inline_form = parse_web_config("server = { address = \"\", port = 1, route = [] }\n");
    ASSERT_TRUE(inline_form.ok()) << inline_form.error().message;
    // The list is set but empty here, unlike the minimal file, where route has no value at all.
    EXPECT_TRUE(inline_form->server.route->empty());
    auto dotted = parse_web_config("server.address = \"x\"\nserver.port = 2\n");
    ASSERT_TRUE(dotted.ok()) << dotted.error().message;
    EXPECT_EQ(dotted->server.port, 2);

    // Text that toml++ 3.3.0's whitespace test trips on, where it is
    // allowed: in comments, strings and keys, and behind a line-ending
    // backslash (where the reader looks for whitespace).
    auto flawed = parse_web_config(
        "# \xEF\xBB\xB7 \xC2\xA1\n[server]\naddress = \"\"\"\\\n   \xD0\x9F\xD1\x80\xEF\xBB\xB7\"\"\"\nport = 1\n"
        "\"\xC2\xA1\" = '\xE3\x80\x81'\n");
    ASSERT_TRUE(flawed.ok()) << flawed.error().message;
    // The line-ending backslash swallows the newline and the three spaces after it, so the value
    // starts at the first non-blank character.
    EXPECT_EQ(flawed->server.address, "\xD0\x9F\xD1\x80\xEF\xBB\xB7");
}

// The configuration editor's checker and completion take their sections and
// keys from one list of the page's (EDITOR_KEYS). It holds what the server
// reads, with the same kinds of value, but for the page's own choices: it
// refuses `plugins`, which the server reads and ignores, and knows `cache`
// and `name`, which the server passes over.
TEST(ParseWebConfig, TheEditorKnowsTheKeysTheServerReads) {
    // Turns a key into the form that the page's list is brought to as well. A table becomes its
    // header, so "server" gives "[server]" and a list of tables "server.route" gives
    // "[[server.route]]"; other keys give a path and a type, such as "server.port: integer".
    const auto entry = [](const std::string& path, ConfigValue value) -> std::string {
        switch (value) {
            case ConfigValue::table: return "[" + path + "]";
            case ConfigValue::tables: return "[[" + path + "]]";
            case ConfigValue::text: return path + ": string";
            case ConfigValue::integer: return path + ": integer";
            case ConfigValue::boolean: return path + ": boolean";
        }
        // Reached when the value matches none of the cases. The switch has no default, so a
        // compiler with that warning on can point out an enumerator added later, and the "?" would
        // make the comparison fail.
        return path + ": ?";
    };
    std::vector<std::string> server;
    for (const auto& section : web_config_keys()) {
        for (const auto& key : section.keys) {
            const std::string name(key.name);
            // Keys of the section with an empty path stand at the top level and get no leading
            // dot.
            server.push_back(entry(section.path.empty() ? name : section.path + "." + name, key.value));
        }
    }
    // Does nothing if the entry isn't there, so this line alone doesn't prove that the server
    // reads plugins.
    std::erase(server, "server.plugins: string");
    // Both entries must match the page's spelling and type exactly. A key that the page alone
    // knows has to be added here, or the comparison fails.
    server.insert(server.end(), {"server.cache: boolean", "server.name: string"});

    std::ifstream file(EDITOR_KEYS);
    // Stops with the path in the message when the file can't be opened, before an empty text
    // reaches the JSON parser.
    ASSERT_TRUE(file) << EDITOR_KEYS;
    std::stringstream text;
    text << file.rdbuf();
    std::vector<std::string> page;
    // The parsed document is a temporary that the range-for keeps alive until the loop ends.
    // Malformed JSON throws, which GoogleTest reports as a failure of this test.
    for (const auto& section : nlohmann::json::parse(text.str())) {
        const std::string header = section.at("header");
        // The header goes in as written, to pair with the table entries that the lambda builds for
        // the server's side.
        page.push_back(header);
        const auto first = header.find_first_not_of('[');
        // Cuts the path out of either bracket form: for "[[server.route]]" first is 2 and the
        // first ']' is at 14, so 12 characters remain, "server.route".
        const std::string path = header.substr(first, header.find(']') - first);
        for (const auto& key : section.at("keys")) {
            // at() throws when a section's key lacks "key" or "type", so an incomplete entry fails
            // the test instead of being skipped.
            page.push_back(path + "." + key.at("key").get<std::string>() + ": " + key.at("type").get<std::string>());
        }
    }

    // Both lists are sorted because they may name their sections and keys in different orders.
    // Duplicates are kept, so a key listed twice on one side still shows up as a difference.
    std::ranges::sort(server);
    std::ranges::sort(page);
    EXPECT_EQ(page, server);
}

}  // namespace
}  // namespace quarlet
