// The router, the static folders, the layers and the orderly stop, against
// the real binary.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "compression_test_support.hpp"
#include "quarlet_fixture.hpp"

namespace quarlet::testing {
namespace {

using namespace std::chrono_literals;
using tessel::testing::http_get;
using tessel::testing::http_request;
using tessel::testing::raw_exchange;
using tessel::testing::TempDir;
namespace http = boost::beast::http;

// Beast gives an empty value for a field that is not there, so an expected "" in the tables below
// stands for an absent header. The copy lets the result outlive the response.
std::string header(const tessel::testing::Response& r, http::field f) { return std::string(r[f]); }
std::string header(const tessel::testing::Response& r, std::string_view name) { return std::string(r[name]); }

TEST(Serving, RootFolderAndMountedFolders) {
    TempDir dir;
    dir.write("index.html", "<h1>root</h1>");
    dir.write("style.css", "body { color: red; }");
    dir.write("sub/index.html", "sub index");
    // On Linux a backslash is an ordinary character in a file name, so this is a folder called
    // \sub next to sub. Its redirects are expected with %5C, because many URL parsers read a
    // backslash as a slash and would take "/\sub/" for "//sub/".
    dir.write("\\sub/index.html", "backslash sub index");
    dir.write("site-docs/a.css", "a { }");
    dir.write("site-docs/index.html", "docs index");
    RunningQuarlet q(dir.path(), "", "[[server.route]]\npath = \"/docs\"\nifs = \"site-docs\"\n");
    EXPECT_TRUE(q.saw_line("INFO webserver::api: Route: /docs"));
    EXPECT_TRUE(q.saw_line("INFO webserver::api: IFS path: site-docs"));

    // An empty content_type means that the header is not checked. An empty body or location is
    // still compared, so a 404 row also demands an empty body and no Location.
    struct Case {
        http::verb method;
        const char* target;
        unsigned status;
        const char* body;
        const char* content_type;
        const char* location;
    };
    // A folder asked for without its final slash is redirected, query included, so that relative
    // links in its index resolve inside the folder. With the slash, the index itself is the
    // answer. The mounted folder follows the same rules under its route path.
    const Case cases[] = {
        {http::verb::get, "/", 200, "<h1>root</h1>", "text/html", ""},
        {http::verb::get, "/index.html", 200, "<h1>root</h1>", "text/html", ""},
        {http::verb::get, "/style.css", 200, "body { color: red; }", "text/css", ""},
        {http::verb::get, "/sub", 307, "", "", "/sub/"},
        {http::verb::get, "/sub?x=1", 307, "", "", "/sub/?x=1"},
        // A redirect never leads to another host ("//sub/" would name one).
        {http::verb::get, "//sub", 307, "", "", "/sub/"},
        {http::verb::get, "///sub?x=1", 307, "", "", "/sub/?x=1"},
        {http::verb::get, "//sub/", 200, "sub index", "text/html", ""},
        {http::verb::get, "/%5Csub", 307, "", "", "/%5Csub/"},
        {http::verb::get, "/\\sub", 307, "", "", "/%5Csub/"},
        {http::verb::get, "/%5Csub/", 200, "backslash sub index", "text/html", ""},
        {http::verb::get, "localhost:1", 307, "", "", "/"},
        {http::verb::get, "/sub/", 200, "sub index", "text/html", ""},
        {http::verb::get, "/docs", 307, "", "", "/docs/"},
        {http::verb::get, "/docs/", 200, "docs index", "text/html", ""},
        {http::verb::get, "/docs/a.css", 200, "a { }", "text/css", ""},
        {http::verb::get, "/docs/missing.css", 404, "", "", ""},
        {http::verb::get, "/missing", 404, "", "", ""},
        // A file asked for as a folder is not there.
        {http::verb::get, "/index.html/", 404, "", "", ""},
        {http::verb::get, "/sub/index.html/", 404, "", "", ""},
        {http::verb::get, "/docs/a.css/", 404, "", "", ""},
        {http::verb::post, "/style.css", 405, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto r = http_request(q.port(), c.method, c.target);
        EXPECT_EQ(r.result_int(), c.status);
        EXPECT_EQ(r.body(), c.body);
        if (*c.content_type) {
            EXPECT_EQ(header(r, http::field::content_type), c.content_type);
        }
        EXPECT_EQ(header(r, http::field::location), c.location);
    }

    // HEAD must report the length that GET would send, the 20 bytes of "body { color: red; }",
    // while sending no body.
    const auto head = http_request(q.port(), http::verb::head, "/style.css");
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(header(head, http::field::content_length), "20");
    EXPECT_EQ(head.body(), "");
    EXPECT_EQ(q.stop(), 0);
}

// The configured headers cover whatever a registered route answers, its 404 and 405 included,
// while answers from the root folder carry none of them, found or not.
TEST(Serving, ConfiguredHeadersOnlyOnRegisteredRoutes) {
    TempDir dir;
    dir.write("index.html", "root file");
    dir.write("d/a.txt", "mounted file");
    RunningQuarlet q(dir.path(), "",
                     "[[server.route]]\npath = \"/d\"\nifs = \"d\"\n"
                     "[[server.headers]]\nkey = \"X-Test\"\nvalue = \"yes\"\n"
                     "[[server.headers]]\nkey = \"Content-Type\"\nvalue = \"text/x-configured\"\n"
                     "[[server.headers]]\nkey = \"X-A\"\nvalue = \"1\"\n"
                     "[[server.headers]]\nkey = \"x-a\"\nvalue = \"2\"\n");

    for (const auto* target : {"/d/a.txt", "/d/missing"}) {
        const auto r = http_get(q.port(), target);
        EXPECT_EQ(header(r, "X-Test"), "yes") << target;
        // The configured value replaces the one the service set.
        EXPECT_EQ(header(r, http::field::content_type), "text/x-configured") << target;
        // Header names ignore case, so X-A and x-a are one header. The later entry replaces the
        // earlier one, which leaves a single field with the value 2.
        EXPECT_EQ(r.count("x-a"), 1u) << target;
        EXPECT_EQ(header(r, "X-A"), "2") << target;
    }
    const auto refused = http_request(q.port(), http::verb::put, "/d/a.txt");
    EXPECT_EQ(refused.result_int(), 405);
    EXPECT_EQ(header(refused, "X-Test"), "yes");

    for (const auto* target : {"/", "/index.html", "/nothing"}) {
        const auto r = http_get(q.port(), target);
        EXPECT_EQ(r.count("X-Test"), 0u) << target;
    }
    EXPECT_EQ(q.stop(), 0);
}

TEST(Serving, RequestLineIsLoggedWithoutVerbose) {
    TempDir dir;
    dir.write("index.html", "x");
    // The first empty braces replace the default arguments, so the server starts without -v. The
    // port keeps its default and a free one is chosen.
    RunningQuarlet q(dir.path(), "", "", QuarletOptions{{}, {}});
    http_get(q.port(), "/a?b=1");
    EXPECT_TRUE(q.saw_line(" INFO webserver::api: GET /a?b=1"));
    http_request(q.port(), http::verb::delete_, "/x");
    EXPECT_TRUE(q.saw_line(" INFO webserver::api: DELETE /x"));
    EXPECT_EQ(q.stop(), 0);
    // Searched only after the stop, when the process can print nothing more that this check would
    // miss.
    EXPECT_EQ(q.process().stdout_text().find("Server Root"), std::string::npos);
}

// The rewrite shows in two places: in the file that answers, since each body exists at one path
// only, and in the logged line, which already holds the new target.
TEST(Serving, AspxRequestsMoveUnderOut) {
    TempDir dir;
    dir.write("out/a.aspx", "rewritten page");
    dir.write("out/list", "rewritten list");
    dir.write("Default.ASPX", "not rewritten");
    RunningQuarlet q(dir.path());
    struct Case {
        const char* target;
        const char* logged;
        const char* body;
    };
    // The second row has .aspx only in its query, yet its path moves to /out/list. The match is
    // case-sensitive, so Default.ASPX stays in the root folder. For a target in absolute form, the
    // scheme and host are gone from the logged line.
    const Case cases[] = {
        {"/a.aspx", "GET /out/a.aspx", "rewritten page"},
        {"/list?file=a.aspx", "GET /out/list?file=a.aspx", "rewritten list"},
        {"/Default.ASPX", "GET /Default.ASPX", "not rewritten"},
        {"http://example.test/a.aspx", "GET /out/a.aspx", "rewritten page"},
    };
    for (const auto& c : cases) {
        const auto r = http_get(q.port(), c.target);
        EXPECT_EQ(r.body(), c.body) << c.target;
        EXPECT_TRUE(q.saw_line(std::string("webserver::api: ") + c.logged)) << c.target;
    }
    EXPECT_EQ(q.stop(), 0);
}

TEST(Serving, RangesAndConditionalRequests) {
    TempDir dir;
    dir.write("data.txt", "0123456789");
    // 3 << 20 is 3145728 bytes, filled with a repeating alphabet so that a slice taken one byte
    // too early or too late differs from the expected one. The byte at offset 1000000 is 'o',
    // because 1000000 % 26 is 14.
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    dir.write("big.bin", big);
    RunningQuarlet q(dir.path());

    struct Case {
        const char* range;
        unsigned status;
        const char* body;
        const char* content_range;
    };
    // The file has ten bytes, at positions 0 to 9, and both ends of a range are included. An end
    // past the file is cut to 9, and -3 means the last three bytes, 7 to 9. A range with nothing
    // in it to send gets 416 and the file's length. Several ranges at once, another unit or a
    // reversed range are ignored, and the whole file is sent with 200.
    const Case cases[] = {
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=20-", 416, "", "bytes */10"},
        {"bytes=-0", 416, "", "bytes */10"},
        {"bytes=0-1,3-4", 200, "0123456789", ""},
        {"items=0-1", 200, "0123456789", ""},
        {"bytes=4-2", 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
        const auto r = http_get(q.port(), "/data.txt", {{"Range", c.range}});
        EXPECT_EQ(r.result_int(), c.status) << c.range;
        EXPECT_EQ(r.body(), c.body) << c.range;
        EXPECT_EQ(header(r, http::field::content_range), c.content_range) << c.range;
    }
    const auto whole = http_get(q.port(), "/data.txt");
    EXPECT_EQ(header(whole, http::field::accept_ranges), "bytes");
    const std::string last_modified = header(whole, http::field::last_modified);
    // The next request sends this value back, so without it there would be nothing to test.
    ASSERT_FALSE(last_modified.empty());

    // The server's own date comes back unchanged, so the file counts as not modified and no body
    // is sent.
    const auto unchanged = http_get(q.port(), "/data.txt", {{"If-Modified-Since", last_modified}});
    EXPECT_EQ(unchanged.result_int(), 304);
    EXPECT_EQ(unchanged.body(), "");
    const auto changed = http_get(q.port(), "/data.txt", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}});
    EXPECT_EQ(changed.result_int(), 200);
    // If-Range lets the range apply only while the client's copy is current. The old date does not
    // match the file, so the range is dropped and the answer is 200 with the whole file, not 206
    // with one byte.
    const auto stale_range = http_get(q.port(), "/data.txt", {{"Range", "bytes=0-0"}, {"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}});
    EXPECT_EQ(stale_range.result_int(), 200);

    // Both ends count, so 1000000-1000099 is 100 bytes, the length given to substr.
    const auto middle = http_get(q.port(), "/big.bin", {{"Range", "bytes=1000000-1000099"}});
    EXPECT_EQ(middle.result_int(), 206);
    EXPECT_EQ(middle.body(), big.substr(1000000, 100));
    // Asking for identity keeps the body uncompressed, so it can be compared with the file byte
    // for byte.
    const auto all = http_get(q.port(), "/big.bin", {{"Accept-Encoding", "identity"}});
    EXPECT_EQ(all.body(), big);
    EXPECT_EQ(q.stop(), 0);
}

TEST(Serving, NoRequestReachesAFileOutsideTheFolder) {
    TempDir dir;
    dir.write("secret.txt", "TOP SECRET");
    dir.write("site/index.html", "site");
    dir.write("site/docs-folder/page.txt", "page");
    // The served root is site, which puts secret.txt one level above it and two levels above the
    // mounted docs-folder.
    RunningQuarlet q(dir.path() / "site", "", "[[server.route]]\npath = \"/docs\"\nifs = \"docs-folder\"\n");
    // The ways up are spelled with plain dots, with encoded dots and slashes in either case, with
    // mixtures of both and with encoded backslashes. The /docs rows climb two levels, as the
    // mounted folder needs. %00 stands for a zero byte, which would end a path early in a C call.
    const char* targets[] = {
        "/../secret.txt",           "/%2e%2e/secret.txt",        "/%2E%2E%2fsecret.txt",
        "/..%2fsecret.txt",         "/docs/../../secret.txt",    "/docs/%2e%2e/%2e%2e/secret.txt",
        "/docs/..%2F..%2Fsecret.txt", "/index.html%00",          "/%00/../secret.txt",
        "/.%2e/secret.txt",         "/docs/%2e%2e%5c..%5csecret.txt",
    };
    for (const char* target : targets) {
        // The request is put together as text, so the target is written exactly as listed.
        // Connection: close asks the server to end the connection after its reply.
        const std::string reply =
            raw_exchange(q.port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.find("TOP SECRET"), std::string::npos) << target;
        // Either status will do: a target may be rejected as malformed or simply lead to no file.
        // A redirect or a 200 fails even when the secret is not in it.
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 404") || reply.starts_with("HTTP/1.1 400")) << target << "\n" << reply;
    }
    // Shows that the mounted folder does serve its files, so the refusals above are not due to a
    // broken route.
    EXPECT_EQ(http_get(q.port(), "/docs/page.txt").body(), "page");
    EXPECT_EQ(q.stop(), 0);
}

// A file system mounted for as long as it lives (when the test may mount).
class TemporaryMount {
public:
    // Mounting needs privileges that a test run may lack, so a failure is recorded instead of
    // thrown and the caller decides what to leave out.
    explicit TemporaryMount(const std::filesystem::path& at) : at_(at) {
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
        // errno is read at once, before another call can overwrite it.
        if (!mounted_) error_ = errno;
    }
    ~TemporaryMount() {
        // MNT_DETACH takes the mount out of the tree at once, even while a process still has files
        // open on it. A plain unmount would fail as busy.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same place a second time.
    TemporaryMount(const TemporaryMount&) = delete;
    TemporaryMount& operator=(const TemporaryMount&) = delete;
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    int error_ = 0;
};

// A client that saved a file and asks for it at once gets what it saved,
// however the file was saved and whether or not the folder's changes can be
// watched. Without a watch (and for a file the watch cannot see: one reached
// through a link, with another name outside, or on a file system mounted in
// the folder after the watch began), saves are told apart by the file's
// length, time and identity alone, so those saves change the length.
TEST(Serving, ASavedFileIsServedAtOnce) {
    namespace fs = std::filesystem;
    struct Mode {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
        // Whether the server is expected to notice changes through its watch. If so, a save may
        // keep the file's length.
        bool watched;
    };
    // The site has four real folders: site itself, docs-folder, f and mounted. That is over the
    // limit of 2 in the last mode, which therefore expects the same as no watch.
    const Mode modes[] = {
        {"watched", {}, true},
        {"no watch to be had", {{"QUARLET_WATCH_FOLDERS", "0"}}, false},
        // The site's tree has more folders than that: watched in part, which
        // is as good as not at all.
        {"more folders than may be watched", {{"QUARLET_WATCH_FOLDERS", "2"}}, false},
    };
    const auto in_place = [](const fs::path& file, const std::string& text) {
        tessel::testing::write_file(file, text);
    };
    // The new text goes to a second file, page.html.saving for page.html, which then takes over
    // the name in one step, so the path comes to name a different file. Both lie in the same
    // folder because a rename cannot cross file systems. The += works on a copy and leaves file as
    // it was.
    const auto renamed_over = [](const fs::path& file, const std::string& text) {
        tessel::testing::write_file(fs::path(file) += ".saving", text);
        fs::rename(fs::path(file) += ".saving", file);
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        TempDir dir;
        const fs::path root = dir / "site";
        const fs::path outside = dir / "outside";
        dir.write("site/page.html", "page");
        dir.write("site/docs-folder/d.html", "d");
        dir.write("site/f/in-folder.html", "in folder");
        dir.write("site/f/index.html", "index");
        dir.write("outside/target.html", "target");
        dir.write("outside/linked-folder/t.html", "t");
        dir.write("outside/other-name.html", "hard");
        // Made before the server starts, so that the later mount covers a folder the watch already
        // knows.
        fs::create_directory(root / "mounted");
        // A relative link target is resolved from the folder that holds the link, so this leads
        // from site to outside/target.html.
        fs::create_symlink("../outside/target.html", root / "link.html");
        fs::create_directory_symlink("../outside/linked-folder", root / "linked");
        // Both names stand for the same file. A save through the outside name changes what
        // /hard.html should return, without touching an entry in the site.
        fs::create_hard_link(outside / "other-name.html", root / "hard.html");
        RunningQuarlet q(root, "", "[[server.route]]\npath = \"/docs\"\nifs = \"docs-folder\"\n",
                         QuarletOptions{{}, mode.env});
        // Mounted over a folder that is already watched: the watch does not
        // see into it.
        const TemporaryMount mount(root / "mounted");
        // The file is written after mounting, since the mount would hide anything put in the
        // folder earlier. The mount is declared after dir and q, so it is undone before the server
        // object and the temporary folder go away.
        if (mount.mounted()) {
            dir.write("site/mounted/m.html", "on a mount");
        } else {
            std::cerr << "no mount in the served folder (" << std::strerror(mount.error()) << ")\n";
        }
        // With one open connection, no connect comes between a save and the next request, which
        // leaves the server little time to notice the change.
        KeptConnection client(q.port());
        const auto get = [&](const std::string& target) { return client.exchange(http::verb::get, target); };
        const auto get_gzip = [&](const std::string& target) {
            auto r = client.exchange(http::verb::get, target, "", {{"Accept-Encoding", "gzip"}});
            // Only a body marked as gzip is decoded. The header is left in place, so the caller
            // can still check that the answer was compressed.
            if (r[http::field::content_encoding] == "gzip") r.body() = decode(Coding::gzip, r.body());
            return r;
        };

        // Shared by every save in this mode, so no text is used twice and a stale answer cannot
        // pass for a new one.
        int version = 0;
        // The next version of a file: the same length as the one before, or
        // a longer one.
        const auto next_text = [&](bool same_length) {
            ++version;
            // Counting from 1000 keeps the number at four digits, so the text is always 12
            // characters. When the length has to change, one plus sign per version is added:
            // version 3 gives 15 characters and version 4 gives 16.
            std::string text = "version " + std::to_string(1000 + version);
            if (!same_length) text += std::string(static_cast<std::size_t>(version), '+');
            return text;
        };

        struct Save {
            const char* name;
            // The path written to. It can differ from what target names: for the links it is the
            // file outside the site.
            fs::path file;
            const char* target;
            std::function<void(const fs::path&, const std::string&)> save;
            // Has an effect only in the watched mode. When false, the save changes the file's
            // length there too.
            bool seen_by_watch;
            bool on_mount = false;
        };
        // The hard link has no renamed-over row: a rename would give the outside name a new file
        // and leave hard.html with the old one, so the old text would be the right answer.
        const Save saves[] = {
            {"in place", root / "page.html", "/page.html", in_place, true},
            {"renamed over", root / "page.html", "/page.html", renamed_over, true},
            {"in place, a folder's index", root / "f" / "index.html", "/f/", in_place, true},
            {"in place, mounted folder", root / "docs-folder" / "d.html", "/docs/d.html", in_place, true},
            {"renamed over, mounted folder", root / "docs-folder" / "d.html", "/docs/d.html", renamed_over, true},
            {"in place, through a link to a file outside", outside / "target.html", "/link.html", in_place, false},
            {"renamed over, through a link to a file outside", outside / "target.html", "/link.html", renamed_over,
             false},
            {"in place, through a link to a folder outside", outside / "linked-folder" / "t.html", "/linked/t.html",
             in_place, false},
            {"in place, through another name outside", outside / "other-name.html", "/hard.html", in_place, false},
            {"in place, on a file system mounted after the start", root / "mounted" / "m.html", "/mounted/m.html",
             in_place, false, true},
            {"renamed over, on a file system mounted after the start", root / "mounted" / "m.html",
             "/mounted/m.html", renamed_over, false, true},
        };
        for (const auto& s : saves) {
            SCOPED_TRACE(s.name);
            if (s.on_mount && !mount.mounted()) continue;
            // Asked for first, so that it is held in memory.
            ASSERT_EQ(get(s.target).result_int(), 200);
            // The test ends here if the file cannot be fetched before any save, as the rounds
            // would then say nothing about saving.
            ASSERT_EQ(get(s.target).result_int(), 200);
            // Each round after the first replaces a version that the previous request has just
            // fetched.
            for (int round = 0; round < 5; ++round) {
                // The length stays the same only if the server watches and this save is one the
                // watch can see. In the watched mode, page.html keeps 12 characters while
                // link.html grows with each version.
                const std::string text = next_text(mode.watched && s.seen_by_watch);
                s.save(s.file, text);
                const auto r = get(s.target);
                EXPECT_EQ(r.result_int(), 200);
                EXPECT_EQ(r.body(), text);
            }
        }

        // Answered compressed: the compressed form of what was held before
        // is not what was saved either.
        for (int round = 0; round < 5; ++round) {
            // The same 100 dots are added in each round, so the rule about lengths still holds:
            // 112 characters every time when watched, and more with each version otherwise.
            const std::string text = next_text(mode.watched) + std::string(100, '.');
            in_place(root / "page.html", text);
            const auto r = get_gzip("/page.html");
            // get_gzip also passes on an uncompressed body, so without this check the compressed
            // form could go untested.
            EXPECT_EQ(r[http::field::content_encoding], "gzip");
            EXPECT_EQ(r.body(), text);
        }

        // Deleted, then made again.
        fs::remove(root / "page.html");
        // The content fetched earlier must not outlive the file, and the 404 must not outlive the
        // file's return below.
        EXPECT_EQ(get("/page.html").result_int(), 404);
        std::string text = next_text(mode.watched);
        in_place(root / "page.html", text);
        EXPECT_EQ(get("/page.html").body(), text);

        // A folder renamed, and another one made in its place.
        ASSERT_EQ(get("/f/in-folder.html").result_int(), 200);
        ASSERT_EQ(get("/f/in-folder.html").result_int(), 200);
        // The file itself is unchanged, but its path is new. The old path has to stop answering
        // and the new one has to start, although only the parent folder was renamed.
        fs::rename(root / "f", root / "g");
        EXPECT_EQ(get("/f/in-folder.html").result_int(), 404);
        EXPECT_EQ(get("/g/in-folder.html").body(), "in folder");
        text = next_text(mode.watched);
        // A new folder f now stands where the old one was. The answer must come from it, neither
        // from the text held earlier nor from the 404 just given.
        dir.write("site/f/in-folder.html", text);
        EXPECT_EQ(get("/f/in-folder.html").body(), text);
        EXPECT_EQ(q.stop(), 0);
    }
}

// A served folder's path comes to name another folder (a link re-pointed,
// as a release is put in place): what was held of the old one is not served.
TEST(Serving, AFolderPathThatNamesAnotherFolderIsServedFromIt) {
    namespace fs = std::filesystem;
    TempDir dir;
    dir.write("site/index.html", "site");
    dir.write("v1/page.html", "one");
    dir.write("v2/page.html", "two");
    // The route's folder is itself a link, resolved from site to v1.
    fs::create_directory_symlink("../v1", dir / "site" / "docs");
    RunningQuarlet q(dir / "site", "", "[[server.route]]\npath = \"/docs\"\nifs = \"docs\"\n");
    KeptConnection client(q.port());
    const auto get = [&] { return client.exchange(http::verb::get, "/docs/page.html").body(); };
    ASSERT_EQ(get(), "one");
    ASSERT_EQ(get(), "one");  // held in memory by now
    // The new link is made under another name and then renamed over docs. The rename replaces the
    // link itself, not the folder it leads to, so the path docs exists throughout.
    fs::create_directory_symlink("../v2", dir / "site" / "docs.new");
    fs::rename(dir / "site" / "docs.new", dir / "site" / "docs");
    // Both pages are three bytes long, so their length cannot tell them apart.
    EXPECT_EQ(get(), "two");
    EXPECT_EQ(q.stop(), 0);
}

}  // namespace
}  // namespace quarlet::testing
