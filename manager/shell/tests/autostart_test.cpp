/*
 * Checks that the program can be registered to start at logon through a desktop entry in the
 * user's autostart folder. The entry file is the only state: enable writes it, is_enabled judges
 * what it says, and disable removes it. The environment look-up and the home folder are passed in,
 * which lets the tests direct the writes into a temporary folder. One test has GIO launch the
 * written entry, to prove that the quoting survives a real reader.
 */
#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>

#include <filesystem>
#include <map>

#include "platform/files.hpp"
#include "services/autostart.hpp"
#include "test_support/temp_dir.hpp"

namespace tessel::shell::services {
namespace {

namespace fs = std::filesystem;

// The look-up owns its map, so it stays usable after the caller's values are gone. An unset
// variable gives nullopt, not an empty string.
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
    // One backslash becomes two by the quoting of the Exec argument, and four by the escaping of
    // the file's string values.
    EXPECT_EQ(desktop_exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
    // A single percent sign would begin a field code in an Exec line, so it is doubled.
    EXPECT_EQ(desktop_exec_argument("/100%/x"), "\"/100%%/x\"");
    // The newline is escaped by the file's layer alone, hence one backslash and not two; left raw,
    // it would end the line in the middle of the path.
    EXPECT_EQ(desktop_exec_argument("/a\nb"), "\"/a\\nb\"");
}

TEST(LogonStart, WritesAnEntryThatStartsTheExecutableWithoutArguments) {
    testing::TempDir dir;
    // A program under a name that needs quoting of every kind the desktop's
    // reader accepts; it notes how it was started.
    const fs::path program = dir / "odd $dir \"quoted\" back\\slash `tick`" / "tessel manager";
    const fs::path note = dir / "started";
    fs::create_directories(program.parent_path());
    // The script notes its own path and the number of its arguments, one per line.
    testing::write_file(program, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$0\" \"$#\" > '" + note.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    // The absolute config folder must win over the home folder, which here does not exist.
    const LogonStart logon("Tessel Manager", program, lookup_from({{"XDG_CONFIG_HOME", (dir / "config").string()}}), "/nowhere");
    ASSERT_TRUE(logon.entry_path());
    EXPECT_EQ(*logon.entry_path(), dir / "config" / "autostart" / "Tessel Manager.desktop");

    // Neither the entry nor its folder exists yet: that means "off", not an error, and enabling
    // has to create the folders.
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
    // The launch returns without waiting for the script, so the note is awaited for up to 1000 x
    // 10 ms, ten seconds.
    for (int i = 0; i < 1000 && !fs::exists(note); ++i) g_usleep(10000);
    // The shell creates the note before printf fills it, so its existence alone does not mean that
    // it is complete.
    g_usleep(50000);
    EXPECT_EQ(files::read_file(note).value(), program.string() + "\n0\n");

    ASSERT_TRUE(logon.disable());
    EXPECT_EQ(logon.is_enabled().value(), false);
    EXPECT_TRUE(logon.disable());  // a missing entry is no error
}

// Being registered depends on what the entry says, not on the file being there. Unreadable content
// counts as "not registered" and must not come back as an error, since value() is taken in each
// case.
TEST(LogonStart, AnEntryTheSessionWouldNotStartIsNotRegistered) {
    testing::TempDir dir;
    const LogonStart logon("Tessel Manager", "/usr/bin/tessel-manager",
                           lookup_from({{"XDG_CONFIG_HOME", (dir / "config").string()}}), std::nullopt);
    const fs::path entry = *logon.entry_path();
    // Cases that add a line to this text rely on its ending within the desktop entry group.
    const std::string ours = autostart_entry("Tessel Manager", "/usr/bin/tessel-manager");
    const struct {
        const char* what;
        std::string content;
        bool registered;
    } cases[] = {
        {"ours", ours, true},
        {"hidden by the user", ours + "Hidden=true\n", false},
        {"switched off in the startup programs", "[Desktop Entry]\nType=Application\nExec=tm\n"
                                                 "X-GNOME-Autostart-enabled=false\n", false},
        {"explicitly shown", ours + "Hidden=false\n", true},
        {"not a desktop entry", "[Other]\nExec=tm\n", false},
        {"not a key file", "\x01 nonsense", false},
        {"not UTF-8", "[Desktop Entry]\nName=\xff\n", false},
    };
    fs::create_directories(entry.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::write_file(entry, c.content);
        EXPECT_EQ(logon.is_enabled().value(), c.registered);
    }
    // Switching it on again writes a fresh entry over one the user hid.
    ASSERT_TRUE(logon.enable());
    EXPECT_EQ(logon.is_enabled().value(), true);

    // A folder in its place starts nothing, and is reported when written.
    fs::remove(entry);
    fs::create_directory(entry);
    EXPECT_EQ(logon.is_enabled().value(), false);
    // Replacing works for a file only; the message is the system's own text for the failure.
    EXPECT_EQ(logon.enable().error().message, "Is a directory");
}

// A relative XDG_CONFIG_HOME is ignored, as if unset, and .config in the home folder is used. With
// no home folder either there is no path, and enabling fails instead of writing somewhere
// arbitrary.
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
    // The name of the test binary as built; renaming that target means changing it here too.
    EXPECT_EQ(executable->filename(), "shell_unit_tests");
}

}  // namespace
}  // namespace tessel::shell::services
