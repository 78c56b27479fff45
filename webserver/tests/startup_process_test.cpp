// Runs the quarlet binary for its command line, its start-up failures and
// its first log line.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "test_support/child_process.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using tessel::testing::ChildProcess;
using tessel::testing::LaunchOptions;
using tessel::testing::run_to_exit;
using tessel::testing::TempDir;

// Each test builds a launch with quarlet() and takes one of two paths. Launches that end by
// themselves go through run_to_exit, and their exit status and both output streams are checked: 0
// for version and help, 2 for a bad command line, 1 for a failed start. Launches that keep serving
// go through first_stdout_line, which interrupts the process and hands back one log line with the
// error text. Files and folders come from a TempDir local to each test, so tests share no state on
// disk.
constexpr const char* valid_config = "[server]\naddress = \"\"\nport = 0\n";

LaunchOptions quarlet(std::vector<std::string> args, const std::filesystem::path& cwd = {}) {
    LaunchOptions options;
    options.argv.push_back(QUARLET_EXE);
    // The strings are moved out of this function's own copy of the list, so a caller's row stays
    // intact and can still be named in failure messages.
    for (auto& a : args) options.argv.push_back(std::move(a));
    options.cwd = cwd;
    return options;
}

// Starts quarlet and returns its first line of standard output, then stops it.
struct FirstLine {
    // Empty when no line was obtained, so callers must test it before dereferencing.
    std::optional<std::string> line;
    std::string err;
};
FirstLine first_stdout_line(LaunchOptions options) {
    ChildProcess child(options);
    FirstLine result;
    // The predicate accepts whatever comes, which makes the first line the match.
    result.line = child.wait_for_stdout_line([](const std::string&) { return true; });
    child.send_signal(SIGINT);
    child.wait_exit();
    // Taken after the exit, so that messages written during shutdown count too.
    result.err = child.stderr_text();
    return result;
}

TEST(CommandLine, VersionHelpAndUsageErrors) {
    auto version = run_to_exit(quarlet({"-V"}));
    EXPECT_EQ(version.status, 0);
    // Compared whole, so a version bump has to be made here as well.
    EXPECT_EQ(version.out, "webserver 0.1.1\n");

    auto help = run_to_exit(quarlet({"--help"}));
    EXPECT_EQ(help.status, 0);
    for (const char* expected : {"-r,--root ROOT", "Root folder of server", "-v,--verbose", "Verbose mode", "-V,--version"}) {
        EXPECT_NE(help.out.find(expected), std::string::npos) << expected << "\n" << help.out;
    }
    EXPECT_EQ(run_to_exit(quarlet({"-h"})).status, 0);

    // An unknown flag, a missing value, stray positionals, a root that is not UTF-8, values given
    // to flags that take none, and option-like words after -r: "-r -v" is an error, not a root
    // named "-v".
    const std::vector<std::vector<std::string>> usage_errors = {
        {"-x"}, {"-r"}, {"extra"}, {"--root", "a", "b"}, {"-r", "\xff\xfe"},
        {"--verbose=true"}, {"--verbose=false"}, {"-v=1"}, {"--help=x"}, {"-r", "-v"}, {"--root", "--verbose"},
    };
    for (const auto& args : usage_errors) {
        auto result = run_to_exit(quarlet(args));
        EXPECT_EQ(result.status, 2) << args.front();
        EXPECT_TRUE(result.out.empty()) << result.out;
        EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
    }
}

TEST(StartupFailures, EachRowHasItsTextAndStatus) {
    TempDir dir;
    dir.write("empty/.keep", "");
    dir.write("bad_toml/webconfig.toml", "[server\n");
    // The byte 0xFF never occurs in UTF-8, so this file is refused as text and no TOML message
    // appears.
    dir.write("bad_utf8/webconfig.toml", "[server]\naddress = \"\xff\"\nport = 1\n");
    // A folder bearing the configuration's name exists but cannot be read as a file.
    std::filesystem::create_directories(dir / "folder_config/webconfig.toml");
    // Sound TOML without a port: the error underlines the table header, eight carets for the eight
    // characters of "[server]".
    dir.write("bad_record/webconfig.toml", "[server]\naddress = \"\"\n");
    // U+FEF7, where toml++ 3.3.0's whitespace test has no answer.
    dir.write("flawed_whitespace/webconfig.toml", "\xEF\xBB\xB7");

    struct Case {
        std::vector<std::string> args;
        // A nullopt value takes the variable away from the child, so the result does not depend on
        // the tester's environment.
        std::map<std::string, std::optional<std::string>> env;
        std::string expected_err;
    };
    const std::string missing_toml = "Error: Toml not found mut be place in root of server\n";
    // The two reference styles fail differently when SITES is unset: the percent form ends as an
    // invalid path, the dollar form as a failed lookup with its cause.
    const std::vector<Case> cases = {
        {{"-r", (dir / "nowhere").string()}, {}, "Error: Invalid path\n"},
        {{"-r", (dir / "empty").string()}, {}, missing_toml},
        {{"-r", "%SITES%"}, {{"SITES", std::nullopt}}, "Error: Invalid path\n"},
        {{"-r", "$SITES/a"},
         {{"SITES", std::nullopt}},
         "Error: error looking key 'SITES' up: environment variable not found\n\nCaused by:\n    environment variable not found\n"},
        {{"-r", (dir / "bad_utf8").string()}, {}, "Error: stream did not contain valid UTF-8\n"},
        {{"-r", (dir / "folder_config").string()}, {}, "Error: Is a directory\n"},
        {{"-r", (dir / "bad_record").string()},
         {},
         "Error: TOML parse error at line 1, column 1\n  |\n1 | [server]\n  | ^^^^^^^^\nmissing field `port`\n"},
        {{"-r", (dir / "flawed_whitespace").string()},
         {},
         "Error: TOML parse error at line 1, column 1\n  |\n1 | \xEF\xBB\xB7\n  | ^\n"
         "Error while parsing root table: expected keys, tables, whitespace or comments, saw '\xEF\xBB\xB7'\n"},
    };
    for (const auto& c : cases) {
        // Running inside the temporary folder keeps a root that stays relative from matching
        // something in the tester's own directory.
        auto options = quarlet(c.args, dir.path());
        options.env = c.env;
        auto result = run_to_exit(options);
        EXPECT_EQ(result.status, 1) << c.args.back();
        EXPECT_EQ(result.err, c.expected_err) << c.args.back();
        EXPECT_EQ(result.out, "") << c.args.back();
    }

    // Kept out of the table because only the start of the message is fixed; the column and parser
    // wording may vary. It also shows that -v prints nothing on standard output when the start
    // fails.
    auto syntax = run_to_exit(quarlet({"-r", (dir / "bad_toml").string(), "-v"}));
    EXPECT_EQ(syntax.status, 1);
    EXPECT_TRUE(syntax.err.starts_with("Error: TOML parse error at line 1, column ")) << syntax.err;
    EXPECT_EQ(syntax.out, "");
}

TEST(StartupLog, FirstVerboseLineNamesTheCanonicalRoot) {
    TempDir dir;
    dir.write("site/webconfig.toml", valid_config);
    dir.write("other/site.toml", valid_config);
    std::filesystem::create_directory_symlink(dir / "site", dir / "link");

    // A failed ASSERT leaves only this lambda, so the remaining launches are still checked.
    const auto expect_root_line = [](const FirstLine& result, const std::filesystem::path& root) {
        ASSERT_TRUE(result.line.has_value()) << result.err;
        // The match must cover the whole line, so colour codes would break it; that is why each
        // launch here sets NO_COLOR. Two spaces precede INFO.
        const std::regex layout(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO webserver::api: Server Root: (.*))");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*result.line, m, layout)) << *result.line;
        // Paths are compared as text, so the temporary folder's own path must already be
        // canonical.
        EXPECT_EQ(m[1].str(), root.string());
    };

    // Through a link: the canonical folder is shown.
    auto options = quarlet({"-v", "-r", (dir / "link").string()});
    options.env["NO_COLOR"] = "1";
    expect_root_line(first_stdout_line(options), dir / "site");

    // A named file of any name is the configuration; its folder is the root.
    options = quarlet({"-v", "--root", (dir / "other/site.toml").string()});
    options.env["NO_COLOR"] = "1";
    expect_root_line(first_stdout_line(options), dir / "other");

    // Without -r the working directory is the root.
    options = quarlet({"--verbose"}, dir / "site");
    options.env["NO_COLOR"] = "1";
    expect_root_line(first_stdout_line(options), dir / "site");

    // The tilde, a dollar default and a percent reference.
    options = quarlet({"-v", "-r", "~/site"});
    // HOME points at the temporary folder, so "~/site" becomes its "site" folder.
    options.env = {{"NO_COLOR", "1"}, {"HOME", dir.path().string()}};
    expect_root_line(first_stdout_line(options), dir / "site");
    options = quarlet({"-v", "-r", "${NOT_SET_HERE:-" + dir.path().string() + "}/site"});
    // The variable must be absent for the text after ":-" to be used.
    options.env = {{"NO_COLOR", "1"}, {"NOT_SET_HERE", std::nullopt}};
    expect_root_line(first_stdout_line(options), dir / "site");
    options = quarlet({"-v", "-r", "%SITE_ROOT%/other/site.toml"});
    options.env = {{"NO_COLOR", "1"}, {"SITE_ROOT", dir.path().string()}};
    expect_root_line(first_stdout_line(options), dir / "other");
}

TEST(StartupLog, ColoursAndTheFilterVariable) {
    TempDir dir;
    dir.write("webconfig.toml", valid_config);
    const auto run = [&](std::map<std::string, std::optional<std::string>> env) {
        auto options = quarlet({"-v", "-r", dir.path().string()});
        options.env = std::move(env);
        return first_stdout_line(options);
    };

    auto coloured = run({});
    ASSERT_TRUE(coloured.line.has_value());
    EXPECT_NE(coloured.line->find("\x1b["), std::string::npos);
    // An empty NO_COLOR counts as not set, so the escape sequences stay.
    auto empty_no_colour = run({{"NO_COLOR", ""}});
    ASSERT_TRUE(empty_no_colour.line.has_value());
    EXPECT_NE(empty_no_colour.line->find("\x1b["), std::string::npos);

    // The more specific directive wins: webserver::api still logs at info although everything else
    // starts at warn.
    auto filtered = run({{"NO_COLOR", "1"}, {"QUARLET_LOG", "warn,webserver::api=info"}});
    ASSERT_TRUE(filtered.line.has_value());
    EXPECT_NE(filtered.line->find("Server Root: "), std::string::npos);

    auto quiet = run({{"NO_COLOR", "1"}, {"QUARLET_LOG", "warn"}});
    // With the root line filtered out there may be no output at all, so a missing line is accepted
    // too.
    if (quiet.line) {
        EXPECT_EQ(quiet.line->find("Server Root: "), std::string::npos) << *quiet.line;
    }

    // A malformed filter: one warning on standard error and no event at all.
    auto malformed = run({{"NO_COLOR", "1"}, {"QUARLET_LOG", "loud"}});
    if (malformed.line) {
        EXPECT_EQ(malformed.line->find(" INFO "), std::string::npos) << *malformed.line;
    }
    EXPECT_NE(malformed.err.find("QUARLET_LOG"), std::string::npos) << malformed.err;
    // Counting newlines over the whole error text also catches a warning that is repeated.
    EXPECT_EQ(std::count(malformed.err.begin(), malformed.err.end(), '\n'), 1) << malformed.err;
}

}  // namespace
