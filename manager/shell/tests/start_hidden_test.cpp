/*
 * Checks how the start-hidden setting is read from a settings file: each case writes a file, or
 * puts something unreadable in its place, and compares the returned flag. Whatever cannot be read
 * as one complete settings value must give false, so the window is shown.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "setup.hpp"
#include "test_support/temp_dir.hpp"

namespace tessel::shell {
namespace {

TEST(ReadStartHidden, TrueOnlyForOneValidSettingsValue) {
    // The array form is read by position, with startHidden second. An object without autostart is
    // refused even though startHidden is true; trailing whitespace is accepted, further text is
    // not.
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"autostart":false,"startHidden":true})", true},
        {"{\"autostart\":true,\"startHidden\":true,\"lastModified\":5}\n \t\r\n", true},
        {R"([false,true,null])", true},
        {R"({"autostart":false,"startHidden":false})", false},
        {R"({"startHidden":true})", false},
        {R"({"autostart":false,"startHidden":true} x)", false},
        {R"({"autostart":false,"startHidden":true}{})", false},
        {"", false},
        {"not json", false},
        {"{\"autostart\":false,\"startHidden\":true,\"x\":\"\xff\"}", false},
    };
    for (const auto& [text, hidden] : cases) {
        testing::TempDir dir;
        const auto file = dir.write("settings.json", text);
        EXPECT_EQ(read_start_hidden(file), hidden) << text;
    }
}

TEST(ReadStartHidden, MissingOrUnreadableFileMeansShownAndNothingIsWritten) {
    testing::TempDir dir;
    EXPECT_FALSE(read_start_hidden(dir / "TesselManager" / "settings.json"));
    // Reading must not create the missing parent folder either.
    EXPECT_FALSE(std::filesystem::exists(dir / "TesselManager"));
    std::filesystem::create_directories(dir / "folder.json");
    EXPECT_FALSE(read_start_hidden(dir / "folder.json"));
    // A FIFO must not hold the start up waiting for a writer.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    EXPECT_FALSE(read_start_hidden(dir / "fifo.json"));
}

}  // namespace
}  // namespace tessel::shell
