#include <gtest/gtest.h>

#include "plugin_arguments.hpp"

namespace tessel::shell {
namespace {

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

TEST(PluginArguments, ReadsIdsAsPageNumbersHoldThem) {
    const nlohmann::json args = {{"a", 3}, {"b", 3.0}, {"c", -1}, {"d", 1.5}, {"e", 9007199254740991.0}, {"f", 9007199254740992u}};
    const PluginArguments reader("unlisten", args);
    EXPECT_EQ(reader.id("a").value(), 3u);
    EXPECT_EQ(reader.id("b").value(), 3u);
    EXPECT_FALSE(reader.id("c"));
    EXPECT_FALSE(reader.id("d"));
    EXPECT_EQ(reader.id("e").value(), 9007199254740991u);
    EXPECT_FALSE(reader.id("f"));
}

TEST(PluginArguments, OptionalTextTakesNullAsAbsent) {
    const nlohmann::json args = {{"with", nullptr}, {"label", "main"}, {"bad", true}};
    const PluginArguments reader("open_url", args);
    EXPECT_EQ(reader.optional_text("with").value(), std::nullopt);
    EXPECT_EQ(reader.optional_text("absent").value(), std::nullopt);
    EXPECT_EQ(reader.optional_text("label").value(), std::optional<std::string>("main"));
    EXPECT_FALSE(reader.optional_text("bad"));
    // An argument that is no object has no keys.
    const nlohmann::json list = nlohmann::json::array();
    EXPECT_FALSE(PluginArguments("open_url", list).text("url"));
}

}  // namespace
}  // namespace tessel::shell
