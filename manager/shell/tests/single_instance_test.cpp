// One copy per user, with real processes around the lock (the probe).

#include "services/single_instance.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "test_support/child_process.hpp"
#include "test_support/temp_dir.hpp"

namespace tessel::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tessel::testing::ChildProcess;
using tessel::testing::LaunchOptions;
using tessel::testing::run_to_exit;

constexpr const char* app_id = "com.vorren.tessel-manager-test";

LaunchOptions probe(const std::string& folder, std::vector<std::string> args = {}, std::filesystem::path cwd = {}) {
    LaunchOptions options;
    options.argv = {SINGLE_INSTANCE_PROBE, folder, app_id};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = std::move(cwd);
    return options;
}

bool is_line(const std::string& line, std::string_view text) { return line == text; }

std::optional<json> handover(ChildProcess& first) {
    const auto line = first.wait_for_stdout_line([](const std::string& l) { return l.starts_with("{"); }, 20s);
    if (!line) return std::nullopt;
    return json::parse(*line);
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(HandoverMessage, RoundTripsAndRefusesWhatIsMalformed) {
    const std::vector<std::string> args = {"tessel-manager", "", "with space", std::string("nul\0byte", 8), "\xFF\xFE"};
    const std::string message = encode_handover(args, "/home/u/some folder");
    const auto decoded = decode_handover(message);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(*decoded);
    EXPECT_EQ((*decoded)->args, args);
    EXPECT_EQ((*decoded)->cwd, "/home/u/some folder");
    for (std::size_t n = 0; n < message.size(); ++n) {
        const auto partial = decode_handover(std::string_view(message).substr(0, n));
        ASSERT_TRUE(partial) << n;
        EXPECT_FALSE(*partial) << n;
    }

    const auto framed = [](const std::string& payload) {
        const std::uint32_t size = htonl(static_cast<std::uint32_t>(payload.size()));
        return std::string(reinterpret_cast<const char*>(&size), 4) + payload;
    };
    const std::string refused[] = {
        message + "x",                                   // bytes after the message
        std::string("\x7f\xff\xff\xff", 4),              // far too long
        framed(std::string("\xff\xff\xff\xff", 4)),      // more arguments than bytes
        framed(std::string("\0\0\0\1\0\0\0\x09" "ab", 10)),  // an argument longer than the message
        framed(std::string("\0\0\0\0", 4)),              // no working folder
        framed(std::string("\0\0\0\0\0\0\0\0z", 9)),     // bytes after the working folder
    };
    for (const auto& bytes : refused) EXPECT_FALSE(decode_handover(bytes)) << json(bytes).dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(SingleInstance, LaterStartsHandOverTheirArgumentsAndFolderAndExitZero) {
    tessel::testing::TempDir dir;
    const std::string folder = (dir / "instance").string();
    ChildProcess first(probe(folder));
    ASSERT_TRUE(first.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }))
        << first.stderr_text();
    EXPECT_EQ(mode_of(folder), 0700u);

    std::filesystem::create_directories(dir / "elsewhere");
    const std::vector<std::string> args = {"--flag", "", "with space", "ünïcödé"};
    const auto second = run_to_exit(probe(folder, args, dir / "elsewhere"));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "handed over\n");
    const auto given = handover(first);
    ASSERT_TRUE(given);
    EXPECT_EQ(*given, json({{"args", args}, {"cwd", (dir / "elsewhere").string()}}));

    // The first copy goes on serving.
    const auto third = run_to_exit(probe(folder, {"again"}, dir.path()));
    EXPECT_EQ(third.status, 0) << third.err;
    const auto line = first.wait_for_stdout_line([](const std::string& l) { return l.find("again") != std::string::npos; });
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line), json({{"args", {"again"}}, {"cwd", dir.path().string()}}));

    first.send_signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "instance/instance.sock"));
}

TEST(SingleInstance, AStartWhileTheFirstCopyIsNotListeningYetWaitsForIt) {
    tessel::testing::TempDir dir;
    const std::string folder = (dir / "instance").string();
    auto waiting = probe(folder, {"--wait-for-listen"});
    waiting.pipe_stdin = true;
    ChildProcess first(waiting);
    ASSERT_TRUE(first.wait_for_stdout_line([](const std::string& l) { return is_line(l, "first"); })) << first.stderr_text();

    ChildProcess second(probe(folder, {"queued"}, dir.path()));
    first.write_stdin("\n");
    EXPECT_EQ(second.wait_exit(20s), 0) << second.stderr_text();
    const auto given = handover(first);
    ASSERT_TRUE(given);
    EXPECT_EQ((*given)["args"], json({"queued"}));
}

TEST(SingleInstance, WhatAKilledFirstCopyLeftBehindDoesNotBlockTheNext) {
    tessel::testing::TempDir dir;
    const std::string folder = (dir / "instance").string();
    {
        ChildProcess crashed(probe(folder));
        ASSERT_TRUE(crashed.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }));
        crashed.send_signal(SIGKILL);
        EXPECT_EQ(crashed.wait_exit(), 128 + SIGKILL);
    }
    ASSERT_TRUE(std::filesystem::exists(dir / "instance/instance.sock"));
    ASSERT_TRUE(std::filesystem::exists(dir / "instance/instance.lock"));

    ChildProcess first(probe(folder));
    ASSERT_TRUE(first.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }))
        << first.stderr_text();
    const auto second = run_to_exit(probe(folder, {"after crash"}, dir.path()));
    EXPECT_EQ(second.status, 0) << second.err;
    const auto given = handover(first);
    ASSERT_TRUE(given);
    EXPECT_EQ((*given)["args"], json({"after crash"}));
}

TEST(SingleInstance, AFolderOthersCanReachOrThatIsNotOursIsRefused) {
    tessel::testing::TempDir dir;
    std::filesystem::create_directories(dir / "private");
    ::chmod((dir / "private").c_str(), 0700);
    std::filesystem::create_directory_symlink(dir / "private", dir / "link");
    struct Case {
        std::string name;
        unsigned mode;
        std::string error;
    };
    const Case cases[] = {
        {"open", 0777, "is open to other users"},
        {"group", 0750, "is open to other users"},
        {"readable", 0704, "is open to other users"},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(dir / c.name);
        ::chmod((dir / c.name).c_str(), c.mode);
        const auto run = run_to_exit(probe((dir / c.name).string()));
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << c.name << ": " << run.err;
        EXPECT_TRUE(std::filesystem::is_empty(dir / c.name)) << c.name;
    }

    // A link, even to a private folder of ours.
    const auto link = run_to_exit(probe((dir / "link").string()));
    EXPECT_EQ(link.status, 1);
    EXPECT_NE(link.err.find("cannot open the folder"), std::string::npos) << link.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "private"));

    // Someone else's folder; only root can make one here.
    if (::geteuid() == 0) {
        std::filesystem::create_directories(dir / "foreign");
        ::chmod((dir / "foreign").c_str(), 0700);
        ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
        const auto foreign = run_to_exit(probe((dir / "foreign").string()));
        EXPECT_EQ(foreign.status, 1);
        EXPECT_NE(foreign.err.find("is not owned by this user"), std::string::npos) << foreign.err;
        EXPECT_TRUE(std::filesystem::is_empty(dir / "foreign"));
    }
}

TEST(SingleInstance, TheFolderIsInTheRuntimeFolderOrElseInTmp) {
    tessel::testing::TempDir dir;
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    // A name of this test's own, so that nothing else meets it in /tmp.
    const std::string unique_id = std::string(app_id) + "-" + dir.path().filename().string();
    const std::filesystem::path in_tmp = "/tmp/" + unique_id + "-" + std::to_string(::geteuid());
    struct Case {
        std::optional<std::string> runtime;
        std::filesystem::path folder;
    };
    const Case cases[] = {
        {(dir / "run").string(), dir / "run" / unique_id},
        {std::nullopt, in_tmp},
        {"relative/run", in_tmp},
    };
    for (const auto& c : cases) {
        auto first_options = probe("-");
        first_options.argv[2] = unique_id;
        first_options.env["XDG_RUNTIME_DIR"] = c.runtime;
        ChildProcess first(first_options);
        ASSERT_TRUE(first.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }))
            << first.stderr_text();
        EXPECT_EQ(mode_of(c.folder), 0700u) << c.folder;
        EXPECT_TRUE(std::filesystem::exists(c.folder / "instance.sock")) << c.folder;
        auto second_options = first_options;
        second_options.argv.push_back("second");
        const auto second = run_to_exit(second_options);
        EXPECT_EQ(second.status, 0) << second.err;
        first.send_signal(SIGTERM);
        EXPECT_EQ(first.wait_exit(), 0);
    }
    std::filesystem::remove_all(in_tmp);
}

}  // namespace
}  // namespace tessel::shell
