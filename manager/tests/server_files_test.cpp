#include "server_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "platform/files.hpp"
#include "fake_host.hpp"
#include "test_support/temp_dir.hpp"
#include "config/web_config.hpp"

namespace tessel::manager {
namespace {

using tessel::testing::TempDir;

// The returned lookup owns the map, so it stays usable after the argument is gone. It keeps a
// variable that is set to empty text apart from one that is not set: E gives "", B gives nothing.
env::Lookup fake_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

const std::optional<std::string> home = "/home/u";

// Expansion has two stages, and inserted text is seen by the later stage but not by its own. "%D%"
// becomes "$C" in the first and "c" in the second, while "$D" stops at "$C"; likewise "%T%/x"
// reaches the home folder and "$T/x" stays "~/x". An unset percent name becomes empty text. An
// unset dollar name without a default undoes the whole second stage, so "$C/%A%/$B" keeps its
// "$C".
TEST(ExpandPath, PercentFirstThenDollarAndTilde) {
    const auto lookup = fake_env({{"A", "alpha"}, {"C", "c"}, {"E", ""}, {"T", "~"}, {"D", "$C"}, {"OFF", "X"}});
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"%A%/site", "alpha/site"},
        {"%UNSET%/site", "/site"},
        {"/srv/50%off%/x", "/srv/50/x"},  // names are case-sensitive here
        {"%A%%C%", "alphac"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"$", "$"},
        {"$-x", "$-x"},
        {"a$/b", "a$/b"},
        {"$$x", "$x"},
        {"${B:-/www}/x", "/www/x"},
        {"${E:-d}", ""},
        {"${B", "${B"},
        {"${B$C", "${Bc"},
        {"~", "/home/u"},
        {"~/x", "/home/u/x"},
        {"~x", "~x"},
        {"x/~", "x/~"},
        {"%T%/x", "/home/u/x"},
        {"$T/x", "~/x"},
        {"%D%", "c"},
        {"$D", "$C"},
        // An unset name without default: the percent stage's text, nothing else.
        {"$B/x", "$B/x"},
        {"${B}/x", "${B}/x"},
        {"~/$B", "~/$B"},
        {"%A%/$B", "alpha/$B"},
        {"$C/%A%/$B", "$C/alpha/$B"},
        {"$a/x", "$a/x"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(expand_path(text, lookup, home), expected) << text;
    // With no home folder known, the tilde stays as written and the path is not refused.
    EXPECT_EQ(expand_path("~/x", lookup, std::nullopt), "~/x");
}

// The working folder of a test, put back when it ends.
class InFolder {
public:
    // The old folder is stored before the body changes to the new one. If that change throws, the
    // destructor does not run, and there is nothing to put back.
    explicit InFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(previous_); }
    // A copy would switch the working folder a second time when it is destroyed, so copying is
    // ruled out.
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::filesystem::path previous_;
};

// What is on disk decides, never the name: the web server takes a folder
// named "example.com" as its root, so the manager does too.
TEST(ServerFolder, AFolderIsItselfAFileStandsForItsFolderAndWhatIsMissingIsMade) {
    TempDir dir;
    std::filesystem::create_directories(dir / "www/example.com");
    std::filesystem::create_directories(dir / "www/.config");
    dir.write("www/site/index.html", "");
    dir.write("www/site/site.toml", "");
    dir.write("page.html", "");
    // A pipe exists but is neither a folder nor a regular file. It checks that whatever exists and
    // is not a folder stands for the folder it lies in.
    ASSERT_EQ(::mkfifo((dir / "www/pipe").c_str(), 0600), 0);
    // A link's target is resolved from the folder that holds the link, so "example.com" means
    // www/example.com, and "nowhere" leads to nothing.
    std::filesystem::create_directory_symlink("example.com", dir / "www/linked.site");
    std::filesystem::create_symlink("site/index.html", dir / "www/linked.html");
    std::filesystem::create_symlink("nowhere", dir / "www/dangling.com");
    // Declared after dir and so destroyed before it: the process has left the temporary folder by
    // the time dir goes away.
    const InFolder in_dir(dir.path());
    // Existing folders, also through a link, stand for themselves, and other existing entries for
    // their parent. A missing path counts as a folder unless its last name is one like index.html
    // or webconfig.toml. A bare file name has no parent part, so its folder is given as ".".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"www/example.com", "www/example.com"},
        {"www/example.com/", "www/example.com/"},
        {"www//example.com", "www//example.com"},
        {"www/linked.site", "www/linked.site"},
        {"www/.config", "www/.config"},
        {"www/site", "www/site"},
        {"www/site/index.html", "www/site"},
        {"www/site/site.toml", "www/site"},
        {"www//site/index.html", "www//site"},
        {"www/linked.html", "www"},  // the link's folder, not its target's
        {"www/pipe", "www"},
        {"page.html", "."},
        {"www/new.site", "www/new.site"},
        {"www/missing/name.", "www/missing/name."},
        {"www/dangling.com", "www/dangling.com"},  // making it fails: "File exists"
        // The page or the configuration of a record, deleted since: its
        // folder still, never a folder of that name.
        {"www/other/index.html", "www/other"},
        {"www/other/webconfig.toml", "www/other"},
        {"index.html", "."},
        {"www/site/index.html/", "www/site/index.html/"},  // making it fails: not a folder
        {"www/site/index.html/x", "www/site/index.html/x"},
        {"..", ".."},
        {"www/example.com/..", "www/example.com/.."},
        {"", ""},
        {"/", "/"},
    };
    // Compared as strings, because path equality goes by elements and would take "www//site" and
    // "www/site" for the same. The table asks that the spelling of the record is kept.
    for (const auto& [expanded, folder] : cases) EXPECT_EQ(server_folder(expanded).string(), folder) << expanded;
    // An absolute path is treated alike.
    EXPECT_EQ(server_folder((dir / "www/site/index.html").string()), dir / "www/site");
    EXPECT_EQ(server_folder((dir / "www/example.com").string()), dir / "www/example.com");
}

TEST(ConfigFilePath, JoinsTheServerFolderWithTheConfigName) {
    TempDir dir;
    std::filesystem::create_directories(dir / "www/example.com");
    dir.write("www/site/site.toml", "");
    const auto lookup = fake_env({{"W", (dir / "www").string()}});
    // An empty configuration name falls back to webconfig.toml, and an absolute one replaces the
    // server folder altogether. "%UNSET%" expands to empty text, which leaves a bare name relative
    // to the working folder.
    const std::pair<ServerConfig, std::filesystem::path> cases[] = {
        {{"1", "n", "$W/example.com", ""}, dir / "www/example.com/webconfig.toml"},
        {{"1", "n", "$W/new.example.com", ""}, dir / "www/new.example.com/webconfig.toml"},
        {{"1", "n", "$W/site/site.toml", "webconfig.toml"}, dir / "www/site/webconfig.toml"},
        {{"1", "n", "$W/site", "conf/web.toml"}, dir / "www/site/conf/web.toml"},
        {{"1", "n", "$W/site", "/etc/quarlet.toml"}, "/etc/quarlet.toml"},
        {{"1", "n", "%UNSET%", ""}, "webconfig.toml"},
    };
    for (const auto& [server, expected] : cases) {
        EXPECT_EQ(config_file_path(server, lookup, home), expected) << server.path;
    }
}

// The text is gone through once, and inserted names are not searched again; otherwise a site named
// "{{name}}" would be replaced without end. The placeholder has to match exactly, so one with
// spaces inside stays.
TEST(FillNamePlaceholder, ReplacesEveryPlaceholderOnce) {
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {"{{name}} and {{name}}", "Site", "Site and Site"},
        {"<{{name}}>", "{{name}}", "<{{name}}>"},
        {"{{nam{{name}}e}}", "X", "{{namXe}}"},
        {"{{ name }}", "X", "{{ name }}"},
        {"no placeholder", "X", "no placeholder"},
        {"\"{{name}}\"", "a\"b", "\"a\"b\""},
    };
    for (const auto& [text, name, expected] : cases) EXPECT_EQ(fill_name_placeholder(text, name), expected) << text;
}

class PrepareServerFiles : public ::testing::Test {
protected:
    PrepareServerFiles() : host(dir / "data", dir / "resources") {
        // The page and the configuration get different short texts, so a test can tell which
        // template a file came from and whether an existing file was left alone.
        dir.write("resources/bin/default.html", "<h1>{{name}}</h1>");
        dir.write("resources/bin/default.toml", "# {{name}}\n");
    }

    // The result is dereferenced without a check, so use this for files that must exist at that
    // point, and std::filesystem::exists for those that must not.
    std::string read(std::string_view relative) { return *files::read_utf8_file(dir / relative); }

    // ROOT is the one variable set here. Paths in the tests start with it to land in the temporary
    // folder, and any other name counts as unset.
    Status prepare(const std::string& path, const std::string& config_path = "") {
        return prepare_server_files(host, {"1", "Site", path, config_path}, fake_env({{"ROOT", dir.path().string()}}), home);
    }

    // Has to stay above host: members are initialised in the order of declaration, and host is
    // built from paths below dir.
    TempDir dir;
    testing::FakeHost host;
};

// Neither www nor site exists beforehand, so the missing folders above the server folder have to
// be made as well.
TEST_F(PrepareServerFiles, AFolderPathGetsBothFilesInside) {
    ASSERT_TRUE(prepare("$ROOT/www/site").ok());
    EXPECT_EQ(read("www/site/index.html"), "<h1>Site</h1>");
    EXPECT_EQ(read("www/site/webconfig.toml"), "# Site\n");
}

// A folder with a dot in its name, existing or new, gets both files, and the
// folder above is left alone, also when it is a site of its own.
TEST_F(PrepareServerFiles, ADottedFolderGetsBothFilesAndNothingGoesAbove) {
    dir.write("www/webconfig.toml", "[server]\nport = 1\n");
    std::filesystem::create_directories(dir / "www/example.com");
    for (const char* name : {"example.com", "new.example.com", "my.site"}) {
        ASSERT_TRUE(prepare(std::string("$ROOT/www/") + name).ok()) << name;
        EXPECT_EQ(read(std::string("www/") + name + "/index.html"), "<h1>Site</h1>") << name;
        EXPECT_EQ(read(std::string("www/") + name + "/webconfig.toml"), "# Site\n") << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "www/index.html"));
    EXPECT_EQ(read("www/webconfig.toml"), "[server]\nport = 1\n");
}

// A record that names a file keeps its folder: the files go beside it.
TEST_F(PrepareServerFiles, APathNamingAFileStandsForItsFolder) {
    dir.write("www/site/site.toml", "x");
    dir.write("www/page/index.html", "mine");
    ASSERT_TRUE(prepare("$ROOT/www/site/site.toml", "webconfig.toml").ok());
    EXPECT_EQ(read("www/site/index.html"), "<h1>Site</h1>");
    EXPECT_EQ(read("www/site/webconfig.toml"), "# Site\n");
    EXPECT_EQ(read("www/site/site.toml"), "x");
    ASSERT_TRUE(prepare("$ROOT/www/page/index.html").ok());
    EXPECT_EQ(read("www/page/index.html"), "mine");
    EXPECT_EQ(read("www/page/webconfig.toml"), "# Site\n");
    // The page it names deleted: made again beside the configuration.
    std::filesystem::remove(dir / "www/page/index.html");
    ASSERT_TRUE(prepare("$ROOT/www/page/index.html").ok());
    EXPECT_EQ(read("www/page/index.html"), "<h1>Site</h1>");
    EXPECT_EQ(read("www/page/webconfig.toml"), "# Site\n");
}

TEST_F(PrepareServerFiles, AFolderThatCannotBeMadeFailsWithTheSystemsText) {
    dir.write("www/site/site.toml", "x");
    std::filesystem::create_symlink("nowhere", dir / "www/dangling.com");
    // The first path runs through a regular file. The second ends in a slash and so asks for a
    // folder where a file already has the name. The third is a link whose target is missing, yet
    // the link itself takes the name.
    const std::pair<std::string, std::string> cases[] = {
        {"$ROOT/www/site/site.toml/x", "Not a directory"},
        {"$ROOT/www/site/site.toml/", "File exists"},
        {"$ROOT/www/dangling.com", "File exists"},
    };
    for (const auto& [path, message] : cases) {
        const auto prepared = prepare(path);
        ASSERT_FALSE(prepared.ok()) << path;
        EXPECT_EQ(prepared.error().message, message) << path;
    }
    // A failure at the folder must come before any file is written, and must not create the target
    // of the dangling link either.
    EXPECT_FALSE(std::filesystem::exists(dir / "www/site/index.html"));
    EXPECT_FALSE(std::filesystem::exists(dir / "www/nowhere"));
}

// The server folder is made on demand, but a folder inside config_path is not, so writing
// conf/web.toml fails with the system's text for a missing path.
TEST_F(PrepareServerFiles, AConfigFolderThatDoesNotExistIsNotCreated) {
    const auto prepared = prepare("$ROOT/site", "conf/web.toml");
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().message, "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir / "site/conf"));
}

// Existence alone decides: the content differs from both templates and is still kept, which makes
// it possible to prepare the same server again.
TEST_F(PrepareServerFiles, ExistingFilesStayUnchanged) {
    dir.write("site/index.html", "mine");
    dir.write("site/webconfig.toml", "mine too");
    ASSERT_TRUE(prepare("$ROOT/site").ok());
    EXPECT_EQ(read("site/index.html"), "mine");
    EXPECT_EQ(read("site/webconfig.toml"), "mine too");
}

// The page is made before the configuration, and a failure at the second step does not take back
// the first. A later call keeps the page and has just the configuration left to make.
TEST_F(PrepareServerFiles, AMissingTemplateFailsAndKeepsWhatWasMade) {
    std::filesystem::remove(dir / "resources/bin/default.toml");
    const auto prepared = prepare("$ROOT/site");
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().message, "No such file or directory");
    EXPECT_EQ(read("site/index.html"), "<h1>Site</h1>");
    EXPECT_FALSE(std::filesystem::exists(dir / "site/webconfig.toml"));
}

TEST_F(PrepareServerFiles, AnEmptyPathMeansTheWorkingFolder) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::create_directories(dir / "cwd");
    std::filesystem::current_path(dir / "cwd");
    const auto prepared = prepare("%UNSET%");
    // Put back before the assertions, because ASSERT_TRUE returns from the test when it fails and
    // would leave the tests after it in the temporary folder.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(prepared.ok());
    EXPECT_EQ(read("cwd/index.html"), "<h1>Site</h1>");
    EXPECT_EQ(read("cwd/webconfig.toml"), "# Site\n");
}

// Ties the templates to the code that uses them: the configuration must pass the web server's own
// parser once the name is filled in, with an empty address and port 8080. Changing those defaults
// in the template means changing them here too.
TEST(ShippedTemplates, MakeAConfigurationQuarletAcceptsAndANamedPage) {
    const std::filesystem::path bin = TESSEL_MANAGER_BIN_DIR;
    const auto toml = files::read_utf8_file(bin / "default.toml");
    ASSERT_TRUE(toml.ok());
    // Without a placeholder, filling in the name would change nothing and the parser could still
    // accept the text, so its presence is checked separately.
    EXPECT_NE(toml->find("{{name}}"), std::string::npos);
    const auto config = quarlet::parse_web_config(fill_name_placeholder(*toml, "My Site"));
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_EQ(config->server.address, "");
    EXPECT_EQ(config->server.port, 8080);

    const auto html = files::read_utf8_file(bin / "default.html");
    ASSERT_TRUE(html.ok());
    EXPECT_NE(fill_name_placeholder(*html, "My Site").find("<title>My Site</title>"), std::string::npos);
}

}  // namespace
}  // namespace tessel::manager
