// One copy per user, with real processes around the lock (the probe).

#include "services/single_instance.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>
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

// Passed to each probe after the folder; the folder test also builds its expected folder names
// from it.
constexpr const char* app_id = "com.vorren.tessel-manager-test";

// Builds the probe's command line as program, folder, id and then `args`, so extra arguments never
// shift the first three. The folder "-" leaves the choice to the environment, which the last two
// tests rely on.
LaunchOptions probe(const std::string& folder, std::vector<std::string> args = {}, std::filesystem::path cwd = {}) {
    LaunchOptions options;
    options.argv = {SINGLE_INSTANCE_PROBE, folder, app_id};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = std::move(cwd);
    return options;
}

bool is_line(const std::string& line, std::string_view text) { return line == text; }

// Waits for the first copy's note of the next later start.
bool second_start_seen(ChildProcess& first) {
    return first.wait_for_stdout_line([](const std::string& l) { return is_line(l, "second start"); }, 20s).has_value();
}

// Sockets the process holds: its listening socket and the later copies it
// is reading.
int sockets_of(pid_t pid) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // A descriptor can be closed between the listing and this read. The error code lets such
        // an entry be skipped where the throwing overload would end the test.
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        // Linux shows a socket descriptor as a link of the form "socket:[inode]"; files, pipes and
        // terminals have other targets.
        if (!error && target.string().starts_with("socket:")) ++count;
    }
    return count;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_to(const std::filesystem::path& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `address` starts zeroed and the copy stops one byte short, so the path stays terminated; a
    // longer path would be cut off.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string host_name() {
    // The zeroed buffer is one byte larger than the length given to gethostname, so even a name
    // that fills it ends in a null byte.
    char name[256] = {};
    EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
    return name;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the
// permission bits together with setuid, setgid and sticky, so comparing with 0700 also rules those
// three out.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(HandoverMessage, RoundTripsAndRefusesWhatIsMalformed) {
    // An empty argument, an embedded null byte and bytes that are not UTF-8 must all survive. The
    // explicit length 8 keeps "byte" after the null, where a plain literal would end at "nul".
    const std::vector<std::string> args = {"tessel-manager", "", "with space", std::string("nul\0byte", 8), "\xFF\xFE"};
    const std::string message = encode_handover(args, "/home/u/some folder");
    // The result has two layers: the outer one fails for a malformed message, the inner one is
    // empty while more bytes are needed. Hence the two assertions before the contents are read.
    const auto decoded = decode_handover(message);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(*decoded);
    EXPECT_EQ((*decoded)->args, args);
    EXPECT_EQ((*decoded)->cwd, "/home/u/some folder");
    // A stream socket may deliver a message in pieces of any size, so each proper prefix, the
    // empty one included, must count as incomplete and not as malformed.
    for (std::size_t n = 0; n < message.size(); ++n) {
        const auto partial = decode_handover(std::string_view(message).substr(0, n));
        ASSERT_TRUE(partial) << n;
        EXPECT_FALSE(*partial) << n;
    }

    // Puts the 4-byte length in network byte order before the payload; the length does not count
    // itself. This lets the cases below break the payload while the frame around it stays correct.
    const auto framed = [](const std::string& payload) {
        const std::uint32_t size = htonl(static_cast<std::uint32_t>(payload.size()));
        return std::string(reinterpret_cast<const char*>(&size), 4) + payload;
    };
    // All of these must fail in the outer layer, not wait for more bytes. The second is only a
    // length, so it has to be refused before any payload arrives. In the fourth, one argument
    // claims 9 bytes and 2 follow; its literal is split because "\x09ab" would be read as one hex
    // escape.
    const std::string refused[] = {
        message + "x",                                   // bytes after the message
        std::string("\x7f\xff\xff\xff", 4),              // far too long
        framed(std::string("\xff\xff\xff\xff", 4)),      // more arguments than bytes
        framed(std::string("\0\0\0\1\0\0\0\x09" "ab", 10)),  // an argument longer than the message
        framed(std::string("\0\0\0\0", 4)),              // no working folder
        framed(std::string("\0\0\0\0\0\0\0\0z", 9)),     // bytes after the working folder
    };
    // The bytes are not all valid UTF-8, and dump would throw on them without the replace handler.
    for (const auto& bytes : refused) EXPECT_FALSE(decode_handover(bytes)) << json(bytes).dump(-1, ' ', false, json::error_handler_t::replace);

    // What a later copy sends now, and the longest message read.
    EXPECT_EQ(encode_handover({}, {}).size(), 12u);
    // The smallest message is three 4-byte numbers: frame length, argument count and folder
    // length. One argument adds its own length, so max_message - 12 letters give a payload of 4 +
    // 4 + (max_message - 12) + 4 = max_message, and 4 more bytes with the frame. One letter more
    // must be refused.
    const std::string longest = encode_handover({std::string(SingleInstance::max_message - 12, 'a')}, "");
    ASSERT_EQ(longest.size(), SingleInstance::max_message + 4);
    EXPECT_TRUE(decode_handover(longest));
    EXPECT_FALSE(decode_handover(encode_handover({std::string(SingleInstance::max_message - 11, 'a')}, "")));
}

TEST(SingleInstance, LaterStartsAskTheFirstCopyWhateverTheirCommandLineAndExitZero) {
    tessel::testing::TempDir dir;
    const std::string folder = (dir / "instance").string();
    ChildProcess first(probe(folder));
    // A start made before this line could race with the first copy for the lock, so the later ones
    // wait for it.
    ASSERT_TRUE(first.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }))
        << first.stderr_text();
    EXPECT_EQ(mode_of(folder), 0700u);

    std::filesystem::create_directories(dir / "elsewhere");
    // The later copy gets odd arguments and another working folder; neither may change that it
    // hands over and exits with 0.
    const std::vector<std::string> args = {"--flag", "", "with space", "ünïcödé"};
    const auto second = run_to_exit(probe(folder, args, dir / "elsewhere"));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "handed over\n");
    EXPECT_TRUE(second_start_seen(first));

    // The first copy goes on serving, also a command line of more than
    // 1 MiB (which no longer travels).
    const std::vector<std::string> long_args(12, std::string(100 * 1024, 'x'));
    // Twelve arguments of 100 KiB make 1,228,800 bytes, above the 1,048,576 of 1 MiB. They are
    // split up because Linux limits a single argument to 128 KiB.
    const auto third = run_to_exit(probe(folder, long_args, dir.path()));
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(third.out, "handed over\n");
    EXPECT_TRUE(second_start_seen(first));

    // SIGTERM is the orderly end: exit status 0 and the socket file removed. SIGKILL, used in a
    // later test, leaves the file behind.
    first.send_signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "instance/instance.sock"));
}

TEST(SingleInstance, TheFirstCopyReadsFewPeersAtOnceAndLittleOfEach) {
    tessel::testing::TempDir dir;
    const std::string folder = (dir / "instance").string();
    ChildProcess first(probe(folder));
    ASSERT_TRUE(first.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }))
        << first.stderr_text();
    const auto socket_path = dir / "instance/instance.sock";

    // A message longer than a request may be is not read on: the peer is
    // let go at once.
    const int greedy = connect_to(socket_path);
    ASSERT_GE(greedy, 0);
    // Without a receive timeout, recv would block for as long as the first copy kept the
    // connection open.
    const timeval bound{20, 0};
    ::setsockopt(greedy, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // The frame announces more than twice max_message. The send may be cut short, since
    // MSG_DONTWAIT takes only what fits in the socket buffer, but the length at the front is what
    // matters. MSG_NOSIGNAL turns a peer that has already closed into an error instead of SIGPIPE.
    const std::string oversized = encode_handover({std::string(2 * SingleInstance::max_message, 'x')}, "");
    (void)::send(greedy, oversized.data(), oversized.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    char byte = 0;
    // Closing with unread data can reach the peer as an end of stream (0) or as an error (-1), so
    // both are accepted; an answered byte is not.
    EXPECT_LE(::recv(greedy, &byte, 1, 0), 0);
    ::close(greedy);

    // Peers that send nothing: only max_peers are taken at once (each for
    // at most 5 s), the others wait in the socket's queue.
    std::vector<int> idle;
    for (int i = 0; i < 12; ++i) {
        if (const int fd = connect_to(socket_path); fd >= 0) idle.push_back(fd);
    }
    // With no more connections than max_peers the limit would never be reached and the count below
    // would prove nothing.
    ASSERT_GT(idle.size(), SingleInstance::max_peers);
    // One listening socket plus one for each peer being read.
    const int most = 1 + static_cast<int>(SingleInstance::max_peers);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The first copy accepts in its own time, so the count is polled until it reaches the limit;
    // the exact comparison afterwards also catches a count above it.
    while (sockets_of(first.pid()) < most && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(sockets_of(first.pid()), most);

    // They go; a real start is taken as before.
    for (const int fd : idle) ::close(fd);
    // This start queues behind the closed connections, so it succeeds only if the first copy gets
    // through them and frees their places.
    const auto second = run_to_exit(probe(folder, {}, dir.path()));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(second_start_seen(first));
    first.send_signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST(SingleInstance, AStartWhileTheFirstCopyIsNotListeningYetWaitsForIt) {
    tessel::testing::TempDir dir;
    const std::string folder = (dir / "instance").string();
    // With this flag the probe reports "first" and then holds back listening until a line arrives
    // on its standard input, which is why the pipe is needed.
    auto waiting = probe(folder, {"--wait-for-listen"});
    waiting.pipe_stdin = true;
    ChildProcess first(waiting);
    ASSERT_TRUE(first.wait_for_stdout_line([](const std::string& l) { return is_line(l, "first"); })) << first.stderr_text();

    // Started before the newline is written, so it can meet a first copy that has no listener yet.
    // It must keep trying and not give up or become a second first copy.
    ChildProcess second(probe(folder, {"queued"}, dir.path()));
    first.write_stdin("\n");
    EXPECT_EQ(second.wait_exit(20s), 0) << second.stderr_text();
    EXPECT_TRUE(second_start_seen(first));
}

TEST(SingleInstance, WhatAKilledFirstCopyLeftBehindDoesNotBlockTheNext) {
    tessel::testing::TempDir dir;
    const std::string folder = (dir / "instance").string();
    {
        ChildProcess crashed(probe(folder));
        ASSERT_TRUE(crashed.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }));
        crashed.send_signal(SIGKILL);
        // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
        EXPECT_EQ(crashed.wait_exit(), 128 + SIGKILL);
    }
    // Establishes the premise: both files are still there, so the next start has to cope with a
    // stale socket and an existing lock file.
    ASSERT_TRUE(std::filesystem::exists(dir / "instance/instance.sock"));
    ASSERT_TRUE(std::filesystem::exists(dir / "instance/instance.lock"));

    ChildProcess first(probe(folder));
    ASSERT_TRUE(first.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }))
        << first.stderr_text();
    const auto second = run_to_exit(probe(folder, {"after crash"}, dir.path()));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(second_start_seen(first));
}

TEST(SingleInstance, AFolderOfOursOthersCanReachIsClosedAndOneNotOursIsRefused) {
    tessel::testing::TempDir dir;
    std::filesystem::create_directories(dir / "private");
    ::chmod((dir / "private").c_str(), 0700);
    std::filesystem::create_directory_symlink(dir / "private", dir / "link");
    // Made by hand or under a loose umask: closed to others, and the start
    // goes on.
    for (const unsigned mode : {0777u, 0750u, 0704u, 0755u}) {
        // The name carries the mode in decimal: 0777 gives "mode-511" and 0750 gives "mode-488".
        const auto folder = dir / ("mode-" + std::to_string(mode));
        // The umask applies to the folder made here, so the exact mode is set by the chmod that
        // follows.
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), mode);
        ChildProcess first(probe(folder.string()));
        ASSERT_TRUE(first.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }))
            << mode << ": " << first.stderr_text();
        EXPECT_EQ(mode_of(folder), 0700u) << mode;
        first.send_signal(SIGTERM);
        EXPECT_EQ(first.wait_exit(), 0);
    }

    // A link, even to a private folder of ours.
    const auto link = run_to_exit(probe((dir / "link").string()));
    EXPECT_EQ(link.status, 1);
    EXPECT_NE(link.err.find("cannot open the folder"), std::string::npos) << link.err;
    // The refusal must come before anything is created through the link.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "private"));

    // Someone else's folder, or a lock file that someone else put in ours
    // while it was open; only root can make them here.
    if (::geteuid() == 0) {
        std::filesystem::create_directories(dir / "foreign");
        ::chmod((dir / "foreign").c_str(), 0700);
        // Giving a file away needs root, and the new owner only has to differ from the user
        // running the probe.
        ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
        const auto foreign = run_to_exit(probe((dir / "foreign").string()));
        EXPECT_EQ(foreign.status, 1);
        EXPECT_NE(foreign.err.find("is not owned by this user"), std::string::npos) << foreign.err;
        EXPECT_TRUE(std::filesystem::is_empty(dir / "foreign"));

        // Here the folder is ours and only the lock file is foreign. Unlike the foreign folder
        // this is no refusal: the start goes on, and the lock must then belong to root, the user
        // running the test.
        std::filesystem::create_directories(dir / "planted");
        ::chmod((dir / "planted").c_str(), 0777);
        { std::ofstream(dir / "planted/instance.lock") << ""; }
        ASSERT_EQ(::chown((dir / "planted/instance.lock").c_str(), 65534, 65534), 0);
        ChildProcess first(probe((dir / "planted").string()));
        ASSERT_TRUE(first.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }))
            << first.stderr_text();
        struct stat lock {};
        ASSERT_EQ(::lstat((dir / "planted/instance.lock").c_str(), &lock), 0);
        EXPECT_EQ(lock.st_uid, 0u);
        first.send_signal(SIGTERM);
        EXPECT_EQ(first.wait_exit(), 0);
    }
}

TEST(SingleInstance, TheFolderIsInTheRuntimeFolderOrElseInTheUsersCacheFolder) {
    tessel::testing::TempDir dir;
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    const std::string id = app_id;
    // In the cache folder the name also carries the host name; in the runtime folder the id alone
    // is used.
    const std::string per_host = id + "-" + host_name();
    struct Case {
        std::optional<std::string> runtime;
        std::optional<std::string> cache;
        std::optional<std::string> home;
        std::filesystem::path folder;
    };
    // The order is runtime folder, cache folder, then .cache in the home folder. A relative path
    // is passed over like a missing one: "relative/run" falls through to the cache folder, and
    // "relative/cache" to the home folder.
    const Case cases[] = {
        {(dir / "run").string(), (dir / "cache").string(), (dir / "home").string(), dir / "run" / id},
        {std::nullopt, (dir / "cache").string(), (dir / "home").string(), dir / "cache" / per_host},
        {"relative/run", (dir / "cache").string(), (dir / "home").string(), dir / "cache" / per_host},
        // Nor a cache folder: the home folder's, made when missing.
        {std::nullopt, std::nullopt, (dir / "home").string(), dir / "home/.cache" / per_host},
        {std::nullopt, "relative/cache", (dir / "other-home").string(), dir / "other-home/.cache" / per_host},
    };
    for (const auto& c : cases) {
        auto first_options = probe("-");
        first_options.env["XDG_RUNTIME_DIR"] = c.runtime;
        first_options.env["XDG_CACHE_HOME"] = c.cache;
        first_options.env["HOME"] = c.home;
        ChildProcess first(first_options);
        ASSERT_TRUE(first.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }))
            << first.stderr_text();
        EXPECT_EQ(mode_of(c.folder), 0700u) << c.folder;
        // The parent must be closed to group and others too, also where the probe had to make it.
        EXPECT_EQ(mode_of(c.folder.parent_path()) & 077, 0u) << c.folder;
        EXPECT_TRUE(std::filesystem::exists(c.folder / "instance.sock")) << c.folder;
        // The same environment must lead the second start to the same folder; the exit status 0
        // shows that it handed over.
        auto second_options = first_options;
        second_options.argv.push_back("second");
        const auto second = run_to_exit(second_options);
        EXPECT_EQ(second.status, 0) << second.err;
        first.send_signal(SIGTERM);
        EXPECT_EQ(first.wait_exit(), 0);
    }
}

TEST(SingleInstance, CopiesOfOneDataFolderFindEachOtherWhateverTheirRuntimeFolder) {
    tessel::testing::TempDir dir;
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    // Cache and home folder are the same for all copies, so only the runtime folder and the data
    // folder tell them apart.
    const auto with = [&](std::optional<std::string> runtime, const std::string& data) {
        auto options = probe("-");
        options.env["XDG_RUNTIME_DIR"] = std::move(runtime);
        options.env["XDG_CACHE_HOME"] = (dir / "cache").string();
        options.env["HOME"] = (dir / "home").string();
        options.env["PROBE_DATA_FOLDER"] = (dir / data).string();
        return options;
    };
    ChildProcess first(with((dir / "run").string(), "data"));
    ASSERT_TRUE(first.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }))
        << first.stderr_text();
    // Besides the lock in the runtime folder there is one in the data folder, and that one lets
    // copies with different runtime folders meet.
    EXPECT_TRUE(std::filesystem::exists(dir / "data/instance.lock"));

    // Without a runtime folder (its lock is in the cache folder then), and
    // with one of its own: both hand over to the copy that has the data.
    for (const auto& runtime : {std::optional<std::string>(), std::optional((dir / "other-run").string())}) {
        if (runtime) std::filesystem::create_directories(*runtime);
        const auto later = run_to_exit(with(runtime, "data"));
        EXPECT_EQ(later.status, 0) << later.err;
        EXPECT_EQ(later.out, "handed over\n");
        EXPECT_TRUE(second_start_seen(first));
    }

    // A copy of other data runs beside it, and so does the next first copy
    // once the first has ended.
    ChildProcess other(with((dir / "other-run").string(), "other-data"));
    EXPECT_TRUE(other.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }))
        << other.stderr_text();
    first.send_signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    // Takes over the data folder from a different runtime setting. The start after it uses the
    // first copy's old runtime folder, whose lock is free by then, so only the data folder can
    // lead it to `next`.
    ChildProcess next(with(std::nullopt, "data"));
    EXPECT_TRUE(next.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }))
        << next.stderr_text();
    const auto later = run_to_exit(with((dir / "run").string(), "data"));
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_TRUE(second_start_seen(next));
    // A data folder that cannot be made (a file is in its way) leaves the
    // runtime folder's lock alone to decide.
    std::filesystem::create_directories(dir / "third-run");
    dir.write("in-the-way", "");
    // "in-the-way" is a regular file, so no folder can be made below it. The fresh runtime folder
    // matters because its lock alone decides here, and `other` still holds the one in other-run.
    ChildProcess unlocked(with((dir / "third-run").string(), "in-the-way/data"));
    EXPECT_TRUE(unlocked.wait_for_stdout_line([](const std::string& l) { return is_line(l, "listening"); }))
        << unlocked.stderr_text();
    for (auto* copy : {&other, &next, &unlocked}) {
        copy->send_signal(SIGTERM);
        EXPECT_EQ(copy->wait_exit(), 0);
    }
}

}  // namespace
}  // namespace tessel::shell
