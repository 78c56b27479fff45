// The reader of a call's argument object, shared by the application's
// commands and the shell's plugin commands.

#include "arguments.hpp"

#include <gtest/gtest.h>

namespace tessel::manager {
namespace {

// Each getter hands back either the value or an error whose message goes out as the command's
// answer, so the texts are compared whole. All three share the prefix with the key and the
// command, and differ after it: `nothing` is not in the object, `event` holds the integer 5 where
// a string is wanted, and `handler` holds "x" where an id is wanted.
TEST(Arguments, NamesTheMissingKeyAndTheWrongType) {
    const nlohmann::json args = {{"event", 5}, {"handler", "x"}};
    const Arguments reader("listen", args);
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

TEST(Arguments, ReadsIdsAsPageNumbersHoldThem) {
    const nlohmann::json args = {{"a", 3}, {"b", 3.0}, {"c", -1}, {"d", 1.5}, {"e", 9007199254740991.0}, {"f", 9007199254740992u}};
    const Arguments reader("unlisten", args);
    EXPECT_EQ(reader.id("a").value(), 3u);
    EXPECT_EQ(reader.id("b").value(), 3u);
    EXPECT_FALSE(reader.id("c"));
    EXPECT_FALSE(reader.id("d"));
    EXPECT_EQ(reader.id("e").value(), 9007199254740991u);
    EXPECT_FALSE(reader.id("f"));
}

TEST(Arguments, OptionalTextTakesNullAsAbsent) {
    const nlohmann::json args = {{"with", nullptr}, {"label", "main"}, {"bad", true}};
    const Arguments reader("open_url", args);
    // Absence is a success that holds an empty optional; a present value of another type, like the
    // `true` in `bad`, is an error instead.
    EXPECT_EQ(reader.optional_text("with").value(), std::nullopt);
    EXPECT_EQ(reader.optional_text("absent").value(), std::nullopt);
    EXPECT_EQ(reader.optional_text("label").value(), std::optional<std::string>("main"));
    EXPECT_FALSE(reader.optional_text("bad"));
    // An argument that is no object has no keys.
    const nlohmann::json list = nlohmann::json::array();
    EXPECT_FALSE(Arguments("open_url", list).text("url"));
}

// The list is taken whole or not at all: the 1 in `mixed` refuses "/a" too, and a single string
// does not count as a list of one.
TEST(Arguments, ReadsAListOfTextsWhole) {
    const nlohmann::json args = {{"paths", {"/a", "/b"}}, {"mixed", {"/a", 1}}, {"one", "/a"}};
    const Arguments reader("reveal_item_in_dir", args);
    EXPECT_EQ(reader.texts("paths").value(), (std::vector<std::string>{"/a", "/b"}));
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"mixed", "invalid args `mixed` for command `reveal_item_in_dir`: invalid type: sequence, expected a sequence of strings"},
        {"one", "invalid args `one` for command `reveal_item_in_dir`: invalid type: string \"/a\", expected a sequence of strings"},
        {"none", "invalid args `none` for command `reveal_item_in_dir`: command reveal_item_in_dir missing required key none"},
    };
    for (const auto& [key, message] : refused) EXPECT_EQ(reader.texts(key).error().message, message) << key;
}

TEST(Arguments, AValueThatNoTextCanHoldIsInvalidWhereItIsRead) {
    nlohmann::json args = {{"url", nullptr}, {"label", "main"}};
    // nlohmann's discarded value marks a text that was read but that no string can hold. It spoils
    // its own key and not the object: `url` fails through each of the three getters, while `label`
    // is still read.
    args["url"] = nlohmann::json(nlohmann::json::value_t::discarded);
    const Arguments reader("open_url", args);
    const std::string expected = "invalid args `url` for command `open_url`: lone leading surrogate in hex escape";
    EXPECT_EQ(reader.text("url").error().message, expected);
    EXPECT_EQ(reader.optional_text("url").error().message, expected);
    EXPECT_EQ(reader.value("url").error().message, expected);
    EXPECT_EQ(reader.text("label").value(), "main");
}

}  // namespace
}  // namespace tessel::manager
