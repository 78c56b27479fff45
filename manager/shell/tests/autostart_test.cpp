#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>

#include <filesystem>
#include <map>

#include "common/file_util.hpp"
#include "services/autostart.hpp"
#include "test_support/temp_dir.hpp"

namespace tessel::shell::services {
namespace {

namespace fs = std::filesystem;

env::Lookup lookup_from(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(DesktopExecArgument, QuotesAndEscapesInBothLayers) {
    EXPECT_EQ(desktop_exec_argument("/usr/bin/tessel-manager"), "\"/usr/bin/tessel-manager\"");
    EXPECT_EQ(desktop_exec_argument("/opt/My Apps/tm"), "\"/opt/My Apps/tm\"");
    // '"' '`' '$' take a backslash; every backslash is then doubled once more.
    EXPECT_EQ(desktop_exec_argument("/a\"b`c$d"), "\"/a\\\\\"b\\\\`c\\\\$d\"");
    EXPECT_EQ(desktop_exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
    EXPECT_EQ(desktop_exec_argument("/100%/x"), "\"/100%%/x\"");
    EXPECT_EQ(desktop_exec_argument("/a\nb"), "\"/a\\nb\"");
}

TEST(LogonStart, WritesAnEntryThatStartsTheExecutableWithoutArguments) {
    testing::TempDir dir;
    // A program under a name that needs quoting of every kind the desktop's
    // reader accepts; it notes how it was started.
    const fs::path program = dir / "odd $dir \"quoted\" back\\slash `tick`" / "tessel manager";
    const fs::path note = dir / "started";
    fs::create_directories(program.parent_path());
    testing::write_file(program, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$0\" \"$#\" > '" + note.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    const LogonStart logon("Tessel Manager", program, lookup_from({{"XDG_CONFIG_HOME", (dir / "config").string()}}), "/nowhere");
    ASSERT_TRUE(logon.entry_path());
    EXPECT_EQ(*logon.entry_path(), dir / "config" / "autostart" / "Tessel Manager.desktop");

    EXPECT_EQ(logon.is_enabled().value(), false);
    ASSERT_TRUE(logon.enable());
    EXPECT_EQ(logon.is_enabled().value(), true);
    ASSERT_TRUE(logon.enable());  // again: replaced, still there

    // GIO reads and starts the entry as the desktop does at logon.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(logon.entry_path()->c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Tessel Manager");
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, nullptr));
    g_object_unref(info);
    for (int i = 0; i < 1000 && !fs::exists(note); ++i) g_usleep(10000);
    g_usleep(50000);
    EXPECT_EQ(files::read_file(note).value(), program.string() + "\n0\n");

    ASSERT_TRUE(logon.disable());
    EXPECT_EQ(logon.is_enabled().value(), false);
    EXPECT_TRUE(logon.disable());  // a missing entry is no error
}

TEST(LogonStart, UsesTheHomeFolderWithoutAnAbsoluteConfigFolder) {
    const LogonStart relative("Tessel Manager", "/x", lookup_from({{"XDG_CONFIG_HOME", "relative/config"}}), "/home/u");
    EXPECT_EQ(relative.entry_path().value(), fs::path("/home/u/.config/autostart/Tessel Manager.desktop"));
    const LogonStart nothing("Tessel Manager", "/x", lookup_from({}), std::nullopt);
    EXPECT_FALSE(nothing.entry_path());
    EXPECT_FALSE(nothing.enable());
}

TEST(RunningExecutable, IsThisTestProgram) {
    auto executable = running_executable();
    ASSERT_TRUE(executable);
    EXPECT_EQ(executable->filename(), "shell_unit_tests");
}

}  // namespace
}  // namespace tessel::shell::services
