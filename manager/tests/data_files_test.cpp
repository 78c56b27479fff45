/*
 * Checks how the manager derives its data paths and how it loads, saves and updates its settings
 * and server list, on real files in a temporary folder. The path rule is tested as a plain
 * function with a made-up environment. The rest goes through the DataFiles fixture, whose FakeHost
 * points at data and resources below a TempDir. A test plants a file or a special object under
 * data/TesselManager, calls the function with that host, then looks at the disk again. Within one
 * test the files carry over from step to step, so the order of the steps matters.
 */
#include "data_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server_record.hpp"

#include <functional>
#include <thread>

#include "app_folders.hpp"
#include "commands.hpp"
#include "platform/files.hpp"
#include "fake_host.hpp"
#include "server_process.hpp"
#include "test_support/temp_dir.hpp"

namespace tessel::manager {
namespace {

using tessel::testing::TempDir;

TEST(AppDataDir, FollowsTheXdgRule) {
    // Stands in for the process environment: it answers for XDG_DATA_HOME alone and reports other
    // names as unset, so the machine's own variables cannot change the outcome.
    const auto lookup_with = [](std::optional<std::string> xdg) {
        return [xdg](const std::string& name) { return name == "XDG_DATA_HOME" ? xdg : std::nullopt; };
    };
    const std::optional<std::string> home = "/home/u";
    // Only an absolute value counts. "/data" is used as it stands, while unset, empty and
    // "relative/data" all fall back to .local/share below the home folder; a relative value is not
    // resolved against the working directory.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"/data", "/data/com.vorren.tessel-manager"},
        {std::nullopt, "/home/u/.local/share/com.vorren.tessel-manager"},
        {"", "/home/u/.local/share/com.vorren.tessel-manager"},
        {"relative/data", "/home/u/.local/share/com.vorren.tessel-manager"},
    };
    for (const auto& [xdg, expected] : cases) {
        EXPECT_EQ(default_app_data_dir(lookup_with(xdg), home)->string(), expected) << xdg.value_or("(unset)");
    }
    // Without a usable variable the home folder is required, and its absence is an error. With an
    // absolute variable the home folder is not needed at all.
    EXPECT_FALSE(default_app_data_dir(lookup_with(std::nullopt), std::nullopt).ok());
    EXPECT_TRUE(default_app_data_dir(lookup_with("/data"), std::nullopt).ok());
}

TEST(AppDataDir, AnUnresolvableFolderEndsTheCommandNotTheProcess) {
    // Neither folder can be resolved on this host, so the path functions have nothing to return
    // and throw.
    testing::FakeHost host(std::nullopt, std::nullopt);
    EXPECT_THROW(servers_file_path(host), FatalError);
    EXPECT_THROW(bin_dir(host), FatalError);
    // The same failure inside a command must come back as an error answer. The first half of the
    // assertion checks that there is an answer at all before it is dereferenced.
    const auto answer = run_command(host, "get_servers", nlohmann::json::object());
    ASSERT_TRUE(answer && !answer->ok());
    EXPECT_EQ(answer->error().message, "the application data folder cannot be resolved: no data folder in this test");
    // No expectation follows the call: an exception that escaped it would fail the test.
    start_auto_servers(host);  // drops it like any failure of the start-up
}

class DataFiles : public ::testing::Test {
protected:
    DataFiles() : host(dir / "data", dir / "resources") {}

    // Dereferences the result unchecked, so it suits only files that must exist and hold valid
    // UTF-8.
    std::string read(std::string_view relative) { return *files::read_utf8_file(dir / relative); }

    // Must stay above host: members are initialised in the order of their declaration, and the
    // constructor builds the host's folders from dir.
    TempDir dir;
    testing::FakeHost host;
};

TEST_F(DataFiles, PathsLieInTheManagersFolder) {
    EXPECT_EQ(servers_file_path(host), dir / "data/TesselManager/servers.json");
    EXPECT_EQ(settings_file_path(host), dir / "data/TesselManager/settings.json");
    EXPECT_EQ(bin_dir(host), dir / "resources/bin");
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));  // computing a path makes nothing
}

TEST_F(DataFiles, LoadingWithoutSettingsWritesTheDefaults) {
    // A missing file is no error here. The defaults are returned and also written, with an indent
    // of two spaces and without a lastModified entry.
    const auto settings = load_app_settings(host);
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(*settings, AppSettings{});
    EXPECT_EQ(read("data/TesselManager/settings.json"), "{\n  \"autostart\": false,\n  \"startHidden\": false\n}");
}

TEST_F(DataFiles, LoadingReadsAndNeverRewritesAnExistingFile) {
    // An unknown state of the file is reported, not repaired. The second text is 18 bytes long and
    // its closing brace is where the missing field is noticed, hence column 18. The last text is
    // complete JSON followed by a stray byte, and the encoding error is what gets reported.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"autostart\":true,\"startHidden\":true,\"lastModified\":7}", "ok"},
        {"{\"autostart\":true}", "missing field `startHidden` at line 1 column 18"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"autostart\":true,\"startHidden\":true}\xFF", "stream did not contain valid UTF-8"},
    };
    for (const auto& [text, expected] : cases) {
        dir.write("data/TesselManager/settings.json", text);
        const auto settings = load_app_settings(host);
        EXPECT_EQ(settings ? "ok" : settings.error().message, expected) << text;
        // Compares raw bytes, because the text with the 0xFF byte could not be read back as UTF-8.
        EXPECT_EQ(*files::read_file(dir / "data/TesselManager/settings.json"), text);
    }
    // The regular file has to go first, or the folder could not take its name.
    std::filesystem::remove(dir / "data/TesselManager/settings.json");
    std::filesystem::create_directories(dir / "data/TesselManager/settings.json");
    EXPECT_EQ(load_app_settings(host).error().message, "Is a directory");
    // A FIFO answers at once rather than waiting for a writer.
    std::filesystem::remove(dir / "data/TesselManager/settings.json");
    ASSERT_EQ(::mkfifo((dir / "data/TesselManager/settings.json").c_str(), 0600), 0);
    EXPECT_EQ(load_app_settings(host).error().message, "Not a regular file");
}

TEST_F(DataFiles, StoringSettingsMakesTheFolderAndReplacesTheFile) {
    // The first save has to make the missing folders, the second meets an existing file. The
    // expected text holds only the second set of values.
    ASSERT_TRUE(store_app_settings(host, {true, false, 1700000000000}).ok());
    ASSERT_TRUE(store_app_settings(host, {false, true, 1700000000001}).ok());
    EXPECT_EQ(read("data/TesselManager/settings.json"),
              "{\n  \"autostart\": false,\n  \"startHidden\": true,\n  \"lastModified\": 1700000000001\n}");
    // Exactly one entry in the folder shows that saving leaves no helper file beside
    // settings.json.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data/TesselManager"),
                            std::filesystem::directory_iterator()),
              1);
}

// Files kept elsewhere and linked in stay linked: the saves reach them.
TEST_F(DataFiles, SavesWriteThroughALinkedFile) {
    const auto settings = dir.write("elsewhere/settings.json", "{\"autostart\":false,\"startHidden\":false}");
    const auto servers = dir.write("elsewhere/servers.json", "[]");
    std::filesystem::create_directories(dir / "data/TesselManager");
    // A relative target is resolved from the folder that holds the link:
    // data/TesselManager/../../elsewhere is elsewhere below dir. Resolving it against the working
    // directory would miss the file.
    std::filesystem::create_symlink("../../elsewhere/settings.json", dir / "data/TesselManager/settings.json");
    std::filesystem::create_symlink(servers, dir / "data/TesselManager/servers.json");

    ASSERT_TRUE(store_app_settings(host, {false, true, 5}).ok());
    // leave_alone still writes here, since the list exists when looked at through the link.
    ASSERT_TRUE(update_server_list(host, WhenListMissing::leave_alone, [](std::vector<ServerConfig>& list) {
                    list.push_back(testing::server_record("a", "n", "p"));
                }).ok());
    // A save that put a new file in the place of the link would pass a check of the content alone,
    // so both are checked: the link is still a link, and the file behind it has the new text.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "data/TesselManager/settings.json"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "data/TesselManager/servers.json"));
    EXPECT_EQ(*files::read_file(settings), write_app_settings({false, true, 5}));
    EXPECT_EQ(*files::read_file(servers), write_server_list({testing::server_record("a", "n", "p")}));
}

// What a data file's place or link leads to decides: a regular file is
// written (a missing one made, also behind a dangling link); anything else
// is refused as its read is, and stays what it was.
TEST_F(DataFiles, SavesReplaceOnlyARegularFile) {
    const auto folder = dir / "data/TesselManager";
    const auto elsewhere = dir / "elsewhere";
    // One kind of object to find in a data file's place. make receives the path of the data file
    // and creates the object there.
    struct Case {
        std::string what;
        std::function<void(const std::filesystem::path&)> make;
        std::string settings_error;  // empty: saved
        std::string list_error;
    };
    // A failed ASSERT inside a lambda leaves only the lambda. The failure is recorded, but the
    // test goes on.
    const auto fifo = [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
    // Builds a maker that first creates the target in elsewhere and then the link to it. The inner
    // lambda captures by copy because make_target and name are parameters that are gone when a
    // case runs.
    const auto link_to = [&](auto make_target, std::string name) {
        return [=](const std::filesystem::path& at) {
            make_target(elsewhere / name);
            std::filesystem::create_symlink(elsewhere / name, at);
        };
    };
    // The link to itself has its own file name as target, so following it never ends. The dangling
    // link's target maker does nothing, which leaves elsewhere/new for the save to create.
    const Case cases[] = {
        {"a FIFO", fifo, "Not a regular file", "Not a regular file"},
        {"a link to a FIFO", link_to(fifo, "fifo"), "Not a regular file", "Not a regular file"},
        {"a link to a folder",
         link_to([](const std::filesystem::path& at) { std::filesystem::create_directory(at); }, "folder"),
         "Is a directory", "Is a directory"},
        {"a link to itself",
         [](const std::filesystem::path& at) { std::filesystem::create_symlink(at.filename(), at); },
         "Too many levels of symbolic links", "Too many levels of symbolic links"},
        {"a dangling link", link_to([](const std::filesystem::path&) {}, "new"), "", ""},
    };
    for (const auto& c : cases) {
        for (const char* name : {"settings.json", "servers.json"}) {
            // Both folders are emptied for each pair of case and file name; an object left from
            // the round before would make mkfifo or create_symlink fail.
            std::filesystem::remove_all(folder);
            std::filesystem::remove_all(elsewhere);
            std::filesystem::create_directories(folder);
            std::filesystem::create_directories(elsewhere);
            const auto file = folder / name;
            c.make(file);
            // symlink_status looks at the entry itself, so for the link cases this is the link and
            // not what it leads to.
            const auto kind = std::filesystem::symlink_status(file).type();
            // The overload with an error code is needed because the looping link would make the
            // other one throw.
            std::error_code ec;
            // What the link leads to; none for a loop or a dangling link.
            const auto target = std::filesystem::status(file, ec).type();
            const bool settings = std::string_view(name) == "settings.json";
            std::string message;
            if (settings) {
                if (auto saved = store_app_settings(host, {true, true, 1}); !saved) message = saved.error().message;
            } else {
                // start_empty matters for the dangling link: its list counts as missing, and
                // leave_alone would write nothing.
                auto saved = update_server_list(host, WhenListMissing::start_empty, [](std::vector<ServerConfig>& list) {
                    list.push_back(testing::server_record("a", "n", "p"));
                });
                if (!saved) message = saved.error().message;
            }
            const std::string& expected = settings ? c.settings_error : c.list_error;
            EXPECT_EQ(message, expected) << c.what << ", " << name;
            EXPECT_EQ(std::filesystem::symlink_status(file).type(), kind) << c.what << ", " << name;
            // The dangling link is the one case that expects success, so the name of its target
            // can be spelled out here.
            if (expected.empty()) {
                EXPECT_TRUE(std::filesystem::is_regular_file(elsewhere / "new")) << c.what << ", " << name;
            } else {
                EXPECT_EQ(std::filesystem::status(file, ec).type(), target) << c.what << ", " << name;
            }
        }
    }
}

TEST_F(DataFiles, LookUpTakesTheFirstRecordAndTreatsBadTextAsEmpty) {
    // A missing list is a successful lookup with list_exists false, which lets a caller tell it
    // from a list without the id.
    auto lookup = look_up_server(host, "a");
    ASSERT_TRUE(lookup.ok());
    EXPECT_FALSE(lookup->list_exists);
    // Records may also be arrays in the order id, name, path. Two share the id "a", and the
    // earlier one is found.
    dir.write("data/TesselManager/servers.json", "[[\"a\",\"one\",\"/1\"],[\"a\",\"two\",\"/2\"]]");
    lookup = look_up_server(host, "a");
    EXPECT_TRUE(lookup->list_exists);
    EXPECT_EQ(lookup->server->name, "one");
    // Text that does not parse gives no error, only a lookup without a server. An update of such a
    // list fails instead, since it would have to overwrite the text.
    dir.write("data/TesselManager/servers.json", "[");
    lookup = look_up_server(host, "a");
    EXPECT_TRUE(lookup->list_exists);
    EXPECT_FALSE(lookup->server);
}

TEST_F(DataFiles, UpdateStartsEmptyOrLeavesAMissingListAlone) {
    const auto append = [](std::vector<ServerConfig>& list) { list.push_back(testing::server_record("a", "n", "p")); };
    auto written = update_server_list(host, WhenListMissing::leave_alone, append);
    ASSERT_TRUE(written.ok());
    // The value tells whether a list was written. Leaving a missing list alone is a success with
    // false, and not even the data folder is made.
    EXPECT_FALSE(*written);
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));

    written = update_server_list(host, WhenListMissing::start_empty, append);
    ASSERT_TRUE(written.ok());
    EXPECT_TRUE(*written);
    EXPECT_EQ(read("data/TesselManager/servers.json"), write_server_list({testing::server_record("a", "n", "p")}));
}

TEST_F(DataFiles, UpdateNeverOverwritesAListThatDoesNotParse) {
    dir.write("data/TesselManager/servers.json", "{\"not\":\"a list\"}");
    bool changed = false;
    const auto written =
        update_server_list(host, WhenListMissing::start_empty, [&](std::vector<ServerConfig>&) { changed = true; });
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, "invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_FALSE(changed);
    EXPECT_EQ(read("data/TesselManager/servers.json"), "{\"not\":\"a list\"}");
}

TEST_F(DataFiles, ConcurrentUpdatesLoseNothing) {
    constexpr int kWriters = 16;
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([this, i] {
            // Each thread reads the list, appends one record and writes it back. If two of these
            // overlapped, both could start from the same list and the later write would drop the
            // other's record.
            const auto written = update_server_list(host, WhenListMissing::start_empty, [i](std::vector<ServerConfig>& l) {
                l.push_back(testing::server_record(std::to_string(i), "n", "p"));
            });
            EXPECT_TRUE(written.ok());
        });
    }
    // The threads must be joined before the file is read, and before the vector is destroyed, as
    // destroying a joinable thread ends the process.
    for (auto& writer : writers) writer.join();
    const auto list = parse_server_list(read("data/TesselManager/servers.json"));
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), static_cast<std::size_t>(kWriters));
    // Together with the size this is exact: 16 records and 16 different ids found means each was
    // stored once.
    for (int i = 0; i < kWriters; ++i) EXPECT_NE(find_server(*list, std::to_string(i)), nullptr) << i;
}

}  // namespace
}  // namespace tessel::manager
