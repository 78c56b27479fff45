/*
 * Checks how a plugin command's arguments are read from JSON and how a failed read is worded. A
 * PluginArguments pairs the command's name with its arguments, and each read returns a value or an
 * error naming both. The page message test belongs to the same path: the reader of messages marks
 * an argument as discarded, and PluginArguments turns that mark into an error when the argument is
 * asked for.
 */
#include <gtest/gtest.h>

#include "page_bridge.hpp"
#include "plugin_arguments.hpp"

namespace tessel::shell {
namespace {

// The message names the argument and the command first, then the reason. A wrong type is described
// with the value found, so these texts change if the wording of any part does.
TEST(PluginArguments, NamesTheMissingKeyAndTheWrongType) {
    const nlohmann::json args = {{"event", 5}, {"handler", "x"}};
    const PluginArguments reader("listen", args);
    auto missing = reader.text("nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "invalid args `nothing` for command `listen`: command listen missing required key nothing");
    auto wrong = reader.text("event");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "invalid args `event` for command `listen`: invalid type: integer `5`, expected a string");
    auto not_id = reader.id("handler");
    ASSERT_FALSE(not_id);
    EXPECT_EQ(not_id.error().message,
              "invalid args `handler` for command `listen`: invalid type: string \"x\", expected an id (a whole number from 0)");
}

// A page holds numbers as doubles, so 3.0 is as good an id as 3. The upper limit is 2^53 - 1, the
// last whole number before neighbours share one double: 2^53 and 2^53 + 1 would be the same id.
TEST(PluginArguments, ReadsIdsAsPageNumbersHoldThem) {
    // The last value is an unsigned integer, so its refusal comes from the range and not from the
    // type.
    const nlohmann::json args = {{"a", 3}, {"b", 3.0}, {"c", -1}, {"d", 1.5}, {"e", 9007199254740991.0}, {"f", 9007199254740992u}};
    const PluginArguments reader("unlisten", args);
    EXPECT_EQ(reader.id("a").value(), 3u);
    EXPECT_EQ(reader.id("b").value(), 3u);
    EXPECT_FALSE(reader.id("c"));
    EXPECT_FALSE(reader.id("d"));
    EXPECT_EQ(reader.id("e").value(), 9007199254740991u);
    EXPECT_FALSE(reader.id("f"));
}

// Null and a missing key both mean "not given", but a value of another type is still an error and
// is not taken as absent.
TEST(PluginArguments, OptionalTextTakesNullAsAbsent) {
    const nlohmann::json args = {{"with", nullptr}, {"label", "main"}, {"bad", true}};
    const PluginArguments reader("open_url", args);
    EXPECT_EQ(reader.optional_text("with").value(), std::nullopt);
    EXPECT_EQ(reader.optional_text("absent").value(), std::nullopt);
    EXPECT_EQ(reader.optional_text("label").value(), std::optional<std::string>("main"));
    EXPECT_FALSE(reader.optional_text("bad"));
    // An argument that is no object has no keys.
    const nlohmann::json list = nlohmann::json::array();
    // An array must end in an ordinary error, not in an exception from the JSON library.
    EXPECT_FALSE(PluginArguments("open_url", list).text("url"));
}

TEST(PluginArguments, AValueThatNoTextCanHoldIsInvalidWhereItIsRead) {
    nlohmann::json args = {{"url", nullptr}, {"label", "main"}};
    // Sets by hand the mark that read_page_message leaves on an argument holding half a surrogate
    // pair.
    args["url"] = nlohmann::json(nlohmann::json::value_t::discarded);
    const PluginArguments reader("open_url", args);
    const std::string expected = "invalid args `url` for command `open_url`: lone leading surrogate in hex escape";
    EXPECT_EQ(reader.text("url").error().message, expected);
    // The mark is neither null nor a missing key, so even an optional argument reports it.
    EXPECT_EQ(reader.optional_text("url").error().message, expected);
    EXPECT_EQ(reader.value("url").error().message, expected);
    // The damage stays with its own argument; the others can still be read.
    EXPECT_EQ(reader.text("label").value(), "main");
}

TEST(PageMessage, ALoneSurrogateMakesItsValueUnreadableNotTheMessage) {
    const std::string head = R"({"secret":"00ff","kind":"invoke",)";
    struct Case {
        std::string rest;
        std::vector<std::string> unreadable;
        std::vector<std::string> discarded_args;
    };
    const Case cases[] = {
        // Whole pairs, escaped or not, are text; so is an escaped backslash.
        {R"("cmd":"get_servers","args":{"a":"\ud83d\ude00","b":"😀","c":"\\ud800"}})", {}, {}},
        {R"("cmd":"save_config_file","args":{"id":"s1","content":"x\ud800y"}})", {}, {"content"}},
        {R"("cmd":"save_config_file","args":{"content":"\ud800\ud800","id":"\udc00"}})", {}, {"content", "id"}},
        {R"("cmd":"save_server","args":{"config":{"id":"1","name":"a\udfff","path":"/p"}}})", {}, {"config"}},
        {R"("cmd":"get_servers","args":{"k\ud800":1,"ok":[1,"\uD834\uDD1E"]}})", {}, {"k\xEF\xBF\xBD"}},
        {R"("cmd":"get_servers\ud800","args":{}})", {"cmd"}, {}},
        {R"("cmd":"get_servers","args":"\ud800"})", {"args"}, {}},
    };
    for (const auto& c : cases) {
        const auto message = read_page_message(head + c.rest);
        ASSERT_TRUE(message) << c.rest;
        EXPECT_EQ(message->fields["secret"], "00ff") << c.rest;
        EXPECT_EQ(message->unreadable, c.unreadable) << c.rest;
        std::vector<std::string> discarded;
        if (message->fields["args"].is_object()) {
            // The JSON object iterates in key order, so the expected keys are listed
            // alphabetically and not as they were sent.
            for (const auto& [key, value] : message->fields["args"].items()) {
                if (value.is_discarded()) discarded.push_back(key);
            }
        }
        EXPECT_EQ(discarded, c.discarded_args) << c.rest;
    }
    EXPECT_EQ(read_page_message(head + R"("cmd":"get_servers\ud800","args":{}})")->fields["cmd"], "get_servers\xEF\xBF\xBD");
    // The pair gives 0x10000 + 0x3d x 0x400 + 0x200 = U+1F600, which is four bytes in UTF-8.
    EXPECT_EQ(read_page_message(R"({"a":"\ud83d\ude00"})")->fields["a"], "\xF0\x9F\x98\x80");
    // Not JSON, or no object: nothing.
    for (std::string_view text : {"", "[]", R"("x")", R"({"a":\ud800})", R"({"a":"\ud8"})", R"({"a":1)", R"(\ud800)"}) {
        EXPECT_FALSE(read_page_message(text)) << text;
    }
}

}  // namespace
}  // namespace tessel::shell
