/*
 * Checks how a message from a page is read when its JSON holds half a surrogate pair, and how the
 * bridge script is put together. The reader keeps such a message and marks just the value
 * concerned, so one bad string does not lose the whole request.
 */
#include <gtest/gtest.h>

#include "page_bridge.hpp"

namespace tessel::shell {
namespace {

// The mark goes on the top-level field, or within args on the argument: a bad name deep inside
// config discards all of config. A bad key discards its value too, even a plain 1.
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
        // If args was itself unreadable it is no object, and the field list alone reports it.
        if (message->fields["args"].is_object()) {
            for (const auto& [key, value] : message->fields["args"].items()) {
                if (value.is_discarded()) discarded.push_back(key);
            }
        }
        EXPECT_EQ(discarded, c.discarded_args) << c.rest;
    }
    // The text stays readable with U+FFFD in place of the half pair, although the field is listed
    // as unreadable.
    EXPECT_EQ(read_page_message(head + R"("cmd":"get_servers\ud800","args":{}})")->fields["cmd"], "get_servers\xEF\xBF\xBD");
    EXPECT_EQ(read_page_message(R"({"a":"\ud83d\ude00"})")->fields["a"], "\xF0\x9F\x98\x80");
    // Not JSON, or no object: nothing.
    for (std::string_view text : {"", "[]", R"("x")", R"({"a":\ud800})", R"({"a":"\ud8"})", R"({"a":1)", R"(\ud800)"}) {
        EXPECT_FALSE(read_page_message(text)) << text;
    }
}

TEST(BridgeScript, IsThePackedScriptCalledWithTheStartOfEveryMessage) {
    const std::string script = bridge_script("00ff");
    EXPECT_TRUE(script.starts_with("// The page's bridge")) << script.substr(0, 40);
    // The script is called with a string literal that stops right after "kind":, so the kind and
    // the remaining fields can be appended to it as text.
    EXPECT_TRUE(script.ends_with("})\n(\"{\\\"secret\\\":\\\"00ff\\\",\\\"kind\\\":\");\n"))
        << script.substr(script.size() - 60);
    EXPECT_NE(script.find("'__TESSEL_BRIDGE__'"), std::string::npos);
}

}  // namespace
}  // namespace tessel::shell
