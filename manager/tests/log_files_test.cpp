/*
 * Follows a server's log line from captured output to the file and back into the history, and
 * checks the clearing of logs. Pure text functions come first: removing escapes, naming the
 * folder, formatting the date. The LogFiles fixture then runs the file functions below a temporary
 * folder. They find a log through the server list, from the id to the first record, to its name,
 * to the folder and the day, so most tests write servers.json before anything else. The day is
 * passed in as a constant, which keeps the results independent of the clock.
 */
#include "log_commands.hpp"
#include "log_files.hpp"
#include "output_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server_record.hpp"

#include <cstdlib>
#include <ctime>

#include "app_folders.hpp"
#include "platform/files.hpp"
#include "fake_host.hpp"
#include "test_support/temp_dir.hpp"

namespace tessel::manager {
namespace {

using tessel::testing::TempDir;

TEST(StripTerminalEscapes, RemovesOnlyBracketSequencesEndingInALetter) {
    // A sequence goes if digits or semicolons, or nothing, stand between the bracket and a letter.
    // A question mark, a missing end or a byte outside ASCII keeps it. In the nested case ESC[12
    // ESC[0m Z, taking out the inner part leaves ESC[12Z, which is a sequence itself, so the
    // result is empty.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\x1b[32mINFO\x1b[0m", "INFO"},
        {"\x1b[1;31mred\x1b[K", "red"},
        {"a\x1b[mb", "ab"},
        {"\x1b[?25l", "\x1b[?25l"},
        {"\x1b]0;title\x07", "\x1b]0;title\x07"},
        {"\x1b[12", "\x1b[12"},
        // What a removal brings together goes too, so that the history,
        // which cleans the stored line again, shows what the live view did.
        {"\x1b[12\x1b[0mZ", ""},
        {"\x1b[\x1b[\x1b[1mmmX", "X"},
        {"\x1b[1\x1b[0m\x1b[?25lm", "\x1b[1\x1b[?25lm"},
        {"\x1b[3\xC3\xA9", "\x1b[3\xC3\xA9"},
        {"x\r y", "x\r y"},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(strip_terminal_escapes(line), expected) << line;
}

TEST(LogFolderName, SafeNamesStayAndOthersBecomeOneElementOneToOne) {
    // The percent sign is escaped as well as the slash and the zero byte; otherwise "a/b" and
    // "a%2Fb" would share a folder. "." and ".." are escaped whole because they have a meaning as
    // path elements, while "..." has none. The empty name becomes a lone "%", which no other name
    // can give, as a percent sign in a name turns into "%25".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"My Site", "My Site"},
        {"50%", "50%25"},
        {"a%2Fb", "a%252Fb"},
        {"%", "%25"},
        {"caf\xC3\xA9 \\ back", "caf\xC3\xA9 \\ back"},
        {"...", "..."},
        {"a/b", "a%2Fb"},
        {"../../etc", "..%2F..%2Fetc"},
        {"/", "%2F"},
        {std::string_view("a\0b", 3), "a%00b"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"", "%"},
    };
    for (const auto& [name, element] : cases) EXPECT_EQ(log_folder_name(name), element) << name;
}

TEST(LocalDateText, FormatsTheLocalDate) {
    const char* saved = std::getenv("TZ");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    const std::string previous = saved ? saved : "";
    // 1970-12-31 23:00 UTC is already the next year two hours east.
    const auto when = std::chrono::system_clock::from_time_t(364 * 86400 + 23 * 3600);
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const std::string utc = local_date_text(when);
    ::setenv("TZ", "EAST-2", 1);
    ::tzset();
    // In a POSIX zone text the sign counts westwards, so EAST-2 lies two hours east of UTC and
    // 23:00 becomes 01:00 on the next day.
    const std::string east = local_date_text(when);
    // A variable that was unset is unset again: an empty TZ is not the same as none, and later
    // tests in this process would see the difference.
    if (saved) ::setenv("TZ", previous.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(utc, "1970-12-31");
    EXPECT_EQ(east, "1971-01-01");
}

class LogFiles : public ::testing::Test {
protected:
    LogFiles() : host(dir / "data", dir / "resources") {}

    // Takes raw text rather than records, so that tests can also plant a list that does not parse
    // or is not UTF-8.
    void write_servers(std::string_view text) { dir.write("data/TesselManager/servers.json", text); }

    // element is the folder name as it stands on disk, already escaped, not the server's name.
    std::filesystem::path day_folder(std::string_view element) {
        return dir / "data/TesselManager" / element / kDate;
    }

    std::filesystem::path write_log(std::string_view element, std::string_view content) {
        return dir.write((std::filesystem::path("data/TesselManager") / element / kDate / "tessel_sever.log").string(),
                         content);
    }

    // Returns just the texts of the history, after checking that an entry has exactly three
    // members and that stream and time hold their fixed values.
    std::vector<std::string> history_lines(std::string_view id) {
        const auto history = get_log_history(host, id, kDate);
        EXPECT_TRUE(history.ok()) << history.error().message;
        std::vector<std::string> lines;
        for (const auto& entry : *history) {
            EXPECT_EQ(entry.size(), 3u);
            EXPECT_EQ(entry["stream"], "stdout");
            EXPECT_EQ(entry["time"], "");
            lines.push_back(entry["line"]);
        }
        return lines;
    }

    static constexpr std::string_view kDate = "2026-12-17";
    // The id "a" occurs twice, to show which record wins, and the name of "b" would climb out of
    // the data folder if it were used as a path.
    static constexpr std::string_view kServers =
        "[{\"id\":\"a\",\"name\":\"Site A\",\"path\":\"/a\"},{\"id\":\"b\",\"name\":\"../../outside\",\"path\":\"/b\"},"
        "{\"id\":\"a\",\"name\":\"Shadowed\",\"path\":\"/c\"}]";

    // Declared before host, which is built from it.
    TempDir dir;
    testing::FakeHost host;
};

TEST_F(LogFiles, PathIsPerNameAndDayAndMakesTheDayFolder) {
    const auto path = log_file_path(host, testing::server_record("a", "Site A", "/a"), kDate);
    EXPECT_EQ(path, day_folder("Site A") / "tessel_sever.log");
    // Asking for the path already makes the day's folder, but not the file.
    EXPECT_TRUE(std::filesystem::is_directory(day_folder("Site A")));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(log_file_path(host, testing::server_record("b", "../x", "/b"), kDate), day_folder("..%2Fx") / "tessel_sever.log");
}

TEST_F(LogFiles, HistoryKeepsTheLast200LinesOldestFirst) {
    write_servers(kServers);
    const std::pair<int, std::string> cases[] = {{150, "line 1"}, {200, "line 1"}, {201, "line 2"}};
    for (const auto& [count, first] : cases) {
        std::string content;
        for (int i = 1; i <= count; ++i) content += "line " + std::to_string(i) + "\n";
        write_log("Site A", content);
        const auto lines = history_lines("a");
        // Has to stop the test on a mismatch, since front and back of an empty vector are
        // undefined.
        ASSERT_EQ(lines.size(), std::min(count, 200)) << count;
        EXPECT_EQ(lines.front(), first);
        EXPECT_EQ(lines.back(), "line " + std::to_string(count));
    }
}

TEST_F(LogFiles, HistoryReadsLinesAsStored) {
    write_servers(kServers);
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"", {}},
        {"\n", {""}},
        // The capture ends every line with a line feed alone: a carriage
        // return before it was part of the captured line.
        {"a\r\nb\n", {"a\r", "b"}},
        {"a\rb\n", {"a\rb"}},
        {"x\r\r\n", {"x\r\r"}},
        {"no end", {"no end"}},
        {"end cr\r", {"end cr\r"}},
        {"\x1b[32mINFO\x1b[0m ok\n\x1b[?25l\n", {"INFO ok", "\x1b[?25l"}},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\nbad \xFF\n11\n", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
    };
    for (const auto& [content, expected] : cases) {
        write_log("Site A", content);
        EXPECT_EQ(history_lines("a"), expected) << content;
    }
}

TEST_F(LogFiles, HistoryCutsLongLinesAsTheCaptureDoes) {
    write_servers(kServers);
    const std::size_t cap = max_log_line_bytes;
    // A two-byte code point across the first cut moves that cut back by one.
    const std::string long_line = std::string(cap - 1, 'a') + "\xC3\xA9" + std::string(2 * cap, 'b');
    const std::string without_end(5 * cap + 7, 'c');
    write_log("Site A", long_line + "\nshort\n" + without_end);
    const auto lines = history_lines("a");
    // The first line has 3 * cap + 1 bytes. Its first cut falls back to cap - 1 and leaves 2 * cap
    // + 2, which gives cap, cap and 2. Then come the 5 bytes of "short", and 5 * cap + 7 bytes
    // split into five full pieces and 7.
    const std::vector<std::size_t> sizes = {cap - 1, cap, cap, 2, 5, cap, cap, cap, cap, cap, 7};
    ASSERT_EQ(lines.size(), sizes.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].size(), sizes[i]) << i;
    // The code point starts the second piece whole.
    EXPECT_EQ(lines[1].substr(0, 2), "\xC3\xA9");
    EXPECT_EQ(lines[4], "short");
}

TEST_F(LogFiles, HistoryReadsBackWhatTheCaptureDelivered) {
    write_servers(kServers);
    const std::size_t cap = max_log_line_bytes;
    const std::string_view streams[] = {
        "x\r\r\nplain\r\n\n\x1b[32mgreen\x1b[0m\n",
        "\x1b[12\x1b[0mZ\n",
        "end\r",
    };
    // Kept as strings because their length depends on the cap.
    std::vector<std::string> long_streams = {
        std::string(cap, 'a') + "\r",                           // a carriage return past the limit
        std::string(cap, '\xFF') + "\n",                        // U+FFFD takes three bytes for each
        std::string(cap - 1, 'a') + "\xE2\x82\xAC" + "\r\n",   // a code point across the limit
    };
    std::vector<std::string> all(std::begin(streams), std::end(streams));
    all.insert(all.end(), long_streams.begin(), long_streams.end());
    for (const auto& stream : all) {
        std::vector<std::string> captured;
        std::string file;
        // Does what a capture does with a raw line: clean_line may pass on several pieces for it,
        // and each is stored with a line feed. captured holds the same pieces for the comparison.
        const auto deliver = [&](std::string_view raw) {
            clean_line(raw, [&](std::string_view line) {
                captured.emplace_back(line);
                file.append(line).push_back('\n');
            });
        };
        // A splitter holds an unfinished line between feeds, so each stream gets its own.
        LineSplitter splitter;
        // Feeding in blocks lets a boundary fall inside a long line. substr shortens the last
        // block by itself.
        for (std::size_t pos = 0; pos < stream.size(); pos += 8192) splitter.feed(std::string_view(stream).substr(pos, 8192), deliver);
        // Hands over what is left without a line feed, such as "end\r"; without this call that
        // line would be lost.
        splitter.finish(deliver);
        // A longer line would be cut again when the history reads it, and the two sides would
        // differ.
        for (const auto& line : captured) EXPECT_LE(line.size(), cap);
        write_log("Site A", file);
        EXPECT_EQ(history_lines("a"), captured) << stream.substr(0, 40);
    }
}

TEST_F(LogFiles, HistoryWithoutListOrLogIsEmpty) {
    // A missing list and a missing log both give an empty array, not an error.
    EXPECT_EQ(*get_log_history(host, "a", kDate), CommandValue::array());
    write_servers(kServers);
    EXPECT_EQ(*get_log_history(host, "a", kDate), CommandValue::array());
    EXPECT_TRUE(std::filesystem::is_directory(day_folder("Site A")));  // made on the way
}

TEST_F(LogFiles, CommandsAnswerTheirMessages) {
    const auto message = [](const CommandResult& result) { return result ? std::string("ok") : result.error().message; };
    // Clearing differs from the history here: without a list it answers an error.
    EXPECT_EQ(message(clear_logs(host, "a", kDate)), "No servers found");
    write_servers("not json");
    // A list that does not parse is treated as one without servers, so the id is simply not found.
    EXPECT_EQ(message(get_log_history(host, "a", kDate)), "Server not found");
    EXPECT_EQ(message(clear_logs(host, "a", kDate)), "Server not found");
    write_servers(kServers);
    // Ids are compared with regard to case: "A" is not "a".
    EXPECT_EQ(message(get_log_history(host, "A", kDate)), "Server not found");
    EXPECT_EQ(message(clear_logs(host, "zzz", kDate)), "Server not found");
    write_servers("[]\xFF");
    // Bytes that are not UTF-8 are reported as such, unlike text that merely fails to parse.
    EXPECT_EQ(message(get_log_history(host, "a", kDate)), "stream did not contain valid UTF-8");
    EXPECT_EQ(message(clear_logs(host, "a", kDate)), "stream did not contain valid UTF-8");
}

// Something other than a plain file in the place of the list or of the
// day's log answers at once instead of waiting for a writer.
TEST_F(LogFiles, HistoryOfWhatIsNoPlainFileFailsAtOnce) {
    const auto message = [](const CommandResult& result) { return result ? std::string("ok") : result.error().message; };
    write_servers(kServers);
    const auto log = write_log("Site A", "");
    // The plain file must go before a FIFO can be made under its name.
    std::filesystem::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    EXPECT_EQ(message(get_log_history(host, "a", kDate)), "Not a regular file");
    std::filesystem::remove(log);
    std::filesystem::create_directory(log);
    EXPECT_EQ(message(get_log_history(host, "a", kDate)), "Is a directory");

    std::filesystem::remove(dir / "data/TesselManager/servers.json");
    ASSERT_EQ(::mkfifo((dir / "data/TesselManager/servers.json").c_str(), 0600), 0);
    // The log's place still holds a folder, which would answer "Is a directory". This message can
    // therefore only come from the list, which is read first.
    EXPECT_EQ(message(get_log_history(host, "a", kDate)), "Not a regular file");
}

TEST_F(LogFiles, HistoryAndClearUseTheFirstRecordOfAnId) {
    write_servers(kServers);
    write_log("Site A", "mine\n");
    // A log for the later record with the same id, to catch a lookup that goes past the first one.
    write_log("Shadowed", "not mine\n");
    EXPECT_EQ(history_lines("a"), std::vector<std::string>{"mine"});
    ASSERT_TRUE(clear_logs(host, "a", kDate).ok());
    EXPECT_EQ(*files::read_file(day_folder("Site A") / "tessel_sever.log"), "");
    EXPECT_EQ(*files::read_file(day_folder("Shadowed") / "tessel_sever.log"), "not mine\n");
}

TEST_F(LogFiles, ClearEmptiesOnlyTodaysFileOfThatServer) {
    write_servers(kServers);
    const auto today = write_log("Site A", "x\n");
    const auto other_day = dir.write("data/TesselManager/Site A/2026-12-16/tessel_sever.log", "old\n");
    // An appender that holds the file open, as a running server's reader
    // does: what it writes after the clear is in the file.
    const int appender = ::open(today.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appender, 0);
    // The file has to be emptied in place. If it were replaced by a new one, the open appender
    // would go on writing into the old file and its line would be missing from the history.
    const auto result = clear_logs(host, "a", kDate);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->is_null());
    EXPECT_EQ(*files::read_file(today), "");
    // O_APPEND puts the bytes at the current end, so after the clear they land at the start of the
    // file and leave no gap.
    ASSERT_EQ(::write(appender, "later\n", 6), 6);
    ::close(appender);
    EXPECT_EQ(history_lines("a"), std::vector<std::string>{"later"});
    EXPECT_EQ(*files::read_file(other_day), "old\n");
    std::filesystem::remove(today);
    EXPECT_TRUE(clear_logs(host, "a", kDate).ok());  // no file: nothing to clear
    // Clearing a missing file succeeds without creating it.
    EXPECT_FALSE(std::filesystem::exists(today));
    EXPECT_TRUE(std::filesystem::is_directory(today.parent_path()));
    // What cannot be emptied answers the system's text.
    std::filesystem::create_directory(today);
    EXPECT_EQ(clear_logs(host, "a", kDate).error().message, "Is a directory");
    std::filesystem::remove(today);

    // Through a link as the capture writes and the history reads, but only
    // a regular file is emptied; anything else stays as it was, at once.
    const auto elsewhere = dir.write("elsewhere/kept.log", "linked\n");
    ASSERT_EQ(::mkfifo((dir / "elsewhere/fifo").c_str(), 0600), 0);
    // A link to a regular file is followed and the file emptied. A FIFO and a character device are
    // refused, and the link stays in each case.
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {elsewhere, ""},
        {dir / "elsewhere/fifo", "Not a regular file"},
        {"/dev/null", "Not a regular file"},
    };
    for (const auto& [target, message] : cases) {
        // Removes the link itself, not its target, and does nothing if there is none yet.
        std::filesystem::remove(today);
        std::filesystem::create_symlink(target, today);
        const auto cleared = clear_logs(host, "a", kDate);
        EXPECT_EQ(cleared.ok() ? "" : cleared.error().message, message) << target;
        EXPECT_TRUE(std::filesystem::is_symlink(today)) << target;
    }
    EXPECT_EQ(*files::read_file(elsewhere), "");
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "elsewhere/fifo"));
    std::filesystem::remove(today);
    // The same refusal without a link in between.
    ASSERT_EQ(::mkfifo(today.c_str(), 0600), 0);
    EXPECT_EQ(clear_logs(host, "a", kDate).error().message, "Not a regular file");
    EXPECT_TRUE(std::filesystem::is_fifo(today));
}

TEST_F(LogFiles, ANameCannotLeadOutOfTheDataFolder) {
    write_servers(kServers);
    // Where "../../outside" would lead if it were used as it is.
    const auto outside = dir.write((std::filesystem::path("outside") / kDate / "tessel_sever.log").string(), "keep\n");
    // The folder that the name "../../outside" really maps to, with its slashes escaped. Different
    // texts in the two files show which one the history has read.
    write_log("..%2F..%2Foutside", "inside\n");
    EXPECT_EQ(history_lines("b"), std::vector<std::string>{"inside"});
    ASSERT_TRUE(clear_logs(host, "b", kDate).ok());
    // The clear must reach only the escaped folder and leave the file outside as it was.
    EXPECT_EQ(*files::read_utf8_file(outside), "keep\n");
    EXPECT_EQ(*files::read_file(day_folder("..%2F..%2Foutside") / "tessel_sever.log"), "");
}

}  // namespace
}  // namespace tessel::manager
