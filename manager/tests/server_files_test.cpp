#include "server_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "platform/files.hpp"
#include "fake_host.hpp"
#include "test_support/temp_dir.hpp"
#include "config/web_config.hpp"

namespace tessel::manager {
namespace {

using tessel::testing::TempDir;

env::Lookup fake_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

const std::optional<std::string> home = "/home/u";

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
    EXPECT_EQ(expand_path("~/x", lookup, std::nullopt), "~/x");
}

TEST(ServerFolder, ALastElementWithAnExtensionNamesAFile) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/www/example.com", "/www"},
        {"/www/site/site.toml", "/www/site"},
        {"/www/b.html/", "/www"},
        {"/www//b.html", "/www"},
        {"/www/site", "/www/site"},
        {"/www/site/", "/www/site/"},
        {"page.html", ""},
        {"my.site", ""},
        {"name.", ""},
        {"..a", ""},
        {"/b.html", "/"},
        {".config", ".config"},
        {"www/.config", "www/.config"},
        {"..", ".."},
        {"a/..", "a/.."},
        {"a/b.c/.", "a"},
        {"", ""},
        {"/", "/"},
    };
    for (const auto& [expanded, folder] : cases) EXPECT_EQ(server_folder(expanded).string(), folder) << expanded;
}

TEST(ConfigFilePath, JoinsTheServerFolderWithTheConfigName) {
    const auto lookup = fake_env({{"W", "/www"}});
    const std::pair<ServerConfig, std::string_view> cases[] = {
        {{"1", "n", "/www/example.com", ""}, "/www/webconfig.toml"},
        {{"1", "n", "/www/site/site.toml", "webconfig.toml"}, "/www/site/webconfig.toml"},
        {{"1", "n", "$W/site", "conf/web.toml"}, "/www/site/conf/web.toml"},
        {{"1", "n", "/www/site", "/etc/quarlet.toml"}, "/etc/quarlet.toml"},
        {{"1", "n", "%UNSET%", ""}, "webconfig.toml"},
    };
    for (const auto& [server, expected] : cases) {
        EXPECT_EQ(config_file_path(server, lookup, home).string(), expected) << server.path;
    }
}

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
        dir.write("resources/bin/default.html", "<h1>{{name}}</h1>");
        dir.write("resources/bin/default.toml", "# {{name}}\n");
    }

    std::string read(std::string_view relative) { return *files::read_utf8_file(dir / relative); }

    Status prepare(const std::string& path, const std::string& config_path = "") {
        return prepare_server_files(host, {"1", "Site", path, config_path}, fake_env({{"ROOT", dir.path().string()}}), home);
    }

    TempDir dir;
    testing::FakeHost host;
};

TEST_F(PrepareServerFiles, AFolderPathGetsBothFilesInside) {
    ASSERT_TRUE(prepare("$ROOT/www/site").ok());
    EXPECT_EQ(read("www/site/index.html"), "<h1>Site</h1>");
    EXPECT_EQ(read("www/site/webconfig.toml"), "# Site\n");
}

TEST_F(PrepareServerFiles, AnExtensionSplitsIndexAndConfiguration) {
    std::filesystem::create_directories(dir / "www/example.com");
    ASSERT_TRUE(prepare("$ROOT/www/example.com").ok());
    EXPECT_EQ(read("www/index.html"), "<h1>Site</h1>");
    EXPECT_EQ(read("www/example.com/webconfig.toml"), "# Site\n");
}

TEST_F(PrepareServerFiles, AConfigurationBelowAFileFailsAfterTheIndex) {
    dir.write("www/site/site.toml", "x");
    const auto prepared = prepare("$ROOT/www/site/site.toml", "webconfig.toml");
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().message, "Not a directory");
    EXPECT_EQ(read("www/site/index.html"), "<h1>Site</h1>");
}

TEST_F(PrepareServerFiles, AConfigFolderThatDoesNotExistIsNotCreated) {
    const auto prepared = prepare("$ROOT/site", "conf/web.toml");
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().message, "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir / "site/conf"));
}

TEST_F(PrepareServerFiles, ExistingFilesStayUnchanged) {
    dir.write("site/index.html", "mine");
    dir.write("site/webconfig.toml", "mine too");
    ASSERT_TRUE(prepare("$ROOT/site").ok());
    EXPECT_EQ(read("site/index.html"), "mine");
    EXPECT_EQ(read("site/webconfig.toml"), "mine too");
}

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
    std::filesystem::current_path(previous);
    ASSERT_TRUE(prepared.ok());
    EXPECT_EQ(read("cwd/index.html"), "<h1>Site</h1>");
    EXPECT_EQ(read("cwd/webconfig.toml"), "# Site\n");
}

TEST(ShippedTemplates, MakeAConfigurationQuarletAcceptsAndANamedPage) {
    const std::filesystem::path bin = TESSEL_MANAGER_BIN_DIR;
    const auto toml = files::read_utf8_file(bin / "default.toml");
    ASSERT_TRUE(toml.ok());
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
