/*
 * Checks the built-in front-end and picture tables against the files on disk, and the look-up,
 * decoding and content-type rules against small tables and case lists. The front-end tests read
 * the built folder afresh through expected_files and compare each file with what the table
 * decompresses, so both sides must come from the same build. The serving tests use hand-made
 * tables instead, stored as they are or compressed on the spot, so they do not depend on what the
 * front-end contains.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "asset_table.hpp"
#include "assets.hpp"

namespace tessel::shell {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged, in binary mode. A file that cannot be opened gives an empty string,
// not an error.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives a script's hash in the form a Content-Security-Policy takes: the raw SHA-256 digest in
// base64, within single quotes.
std::string sha256_source(const std::string& plain) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(plain.data(), plain.size(), digest, &size, EVP_sha256(), nullptr);
    // Base64 turns 32 bytes into 44 characters plus a closing NUL, so 45 of the 64 bytes are used
    // and the buffer can be read as a C string.
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

// The front-end as built into the program: every file of the folder, plus
// the drawn splash picture when the placeholder stands in.
std::map<std::string, std::string> expected_files() {
    // The map keeps its keys in byte order. The script hash test relies on this when it compares
    // by position.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(TESSEL_FRONTEND_DIST)) {
        if (!entry.is_regular_file()) continue;
        // Forward slashes on every platform, so that the key reads like the path of a request:
        // assets/a.js becomes /assets/a.js.
        const std::string relative = fs::relative(entry.path(), TESSEL_FRONTEND_DIST).generic_string();
        files["/" + relative] = read(entry.path());
    }
    return files;
}

TEST(FrontendAssets, HoldEveryFileOfTheBuiltFolderCompressed) {
    const AssetTable& table = frontend_assets();
    auto files = expected_files();
    const bool placeholder = fs::equivalent(TESSEL_FRONTEND_DIST, TESSEL_PLACEHOLDER_DIST);
    // With the placeholder the table holds one entry that is no file of the folder, the splash
    // picture looked up below.
    EXPECT_EQ(table.entries().size(), files.size() + (placeholder ? 1 : 0));
    for (const auto& [key, content] : files) {
        const AssetEntry* entry = table.find(key);
        ASSERT_NE(entry, nullptr) << key;
        // Reading the entry back would also succeed in a table of identity encoding, so only the
        // stored bytes show that it was compressed.
        EXPECT_NE(entry->stored, content) << key << " is stored as it is";
        EXPECT_EQ(entry->plain_size, content.size()) << key;
        EXPECT_EQ(table.get(key), content) << key;
    }
    if (placeholder) {
        const auto splash = table.get("/splash.png");
        ASSERT_TRUE(splash);
        EXPECT_EQ(splash->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    }
    // Two equal keys side by side would pass this check, but the count and the look-up of each
    // file above leave no room for a duplicate.
    EXPECT_TRUE(std::is_sorted(table.entries().begin(), table.entries().end(),
                               [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }));
}

TEST(FrontendAssets, CarryTheHashSourceOfEveryScript) {
    std::vector<std::string> expected;
    for (const auto& [key, content] : expected_files()) {
        if (key.ends_with(".js")) expected.push_back(sha256_source(content));
    }
    // The sources have to come in key order, since they are compared one by one with the sorted
    // files.
    const auto sources = frontend_assets().script_hash_sources();
    ASSERT_EQ(sources.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sources[i], expected[i]);
        // 8 characters for the opening quote and "sha256-", 44 of base64 and 1 for the closing
        // quote.
        EXPECT_EQ(sources[i].size(), 53u);
    }
}

TEST(ShellPictures, WindowIconIs32By32OpaqueRgba) {
    const auto icon = shell_pictures().get("/window-icon.rgba");
    ASSERT_TRUE(icon);
    ASSERT_EQ(icon->size(), 4096u);
    // 32 x 32 pixels of 4 bytes make the 4096; alpha is the last byte of each pixel, at 3, 7 and
    // so on to 4095. Without the cast a signed char would read 255 as -1.
    for (std::size_t alpha = 3; alpha < icon->size(); alpha += 4) ASSERT_EQ(static_cast<unsigned char>((*icon)[alpha]), 255);
    EXPECT_TRUE(shell_pictures().get("/tray-icon.png"));
}

// A small table stored as it is, for the look-up rule alone.
constexpr std::array<AssetEntry, 5> fixture_entries = {{
    {"/docs/index.html", "docs", 4},
    {"/index.html", "index", 5},
    {"/odd name.txt", "odd", 3},
    {"/splash.html", "splash", 6},
    {"/splash.png", "picture", 7},
}};
// Identity encoding makes the stored text the served text, so the sizes in the entries are simply
// the lengths of the texts.
constexpr AssetTable fixture(fixture_entries, {}, AssetEncoding::identity);

// A path is decoded and tried as a key, with ".html" added and as a folder with an index page;
// what matches nothing gets /index.html. So "/splash/" loses its slash and finds /splash.html,
// while the doubled slash of "//splash.png" is not folded and ends at the fallback.
TEST(ServeAsset, FollowsTheLookUpRule) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/splash", "/splash.html"},
        {"/splash/", "/splash.html"},
        {"/splash.png", "/splash.png"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/nothing/here", "/index.html"},
        {"/Index.html", "/index.html"},
        {"/odd%20name.txt", "/odd name.txt"},
        {"/splash%2Ehtml", "/splash.html"},
        {"//splash.png", "/index.html"},
    };
    for (const auto& [path, key] : cases) {
        const auto served = serve_asset(fixture, path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->key, key) << path;
        EXPECT_EQ(served->bytes, fixture.get(key)) << path;
    }
}

// The fallback is itself a look-up: without /index.html an unknown path gets nothing, but an exact
// match is still served.
TEST(ServeAsset, AnswersNothingWithoutAnIndexPage) {
    static constexpr std::array<AssetEntry, 1> entries = {{{"/a.css", "a", 1}}};
    static constexpr AssetTable table(entries, {}, AssetEncoding::identity);
    EXPECT_FALSE(serve_asset(table, "/b.css"));
    EXPECT_TRUE(serve_asset(table, "/a.css"));
}

TEST(AssetTable, DamagedStreamCountsAsMissing) {
    std::string hello(64, '\0');
    // Holds the room in the buffer going in and the length of the stream coming out, to which the
    // buffer is then cut.
    std::size_t size = hello.size();
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, 5,
                                      reinterpret_cast<const uint8_t*>("hello"), &size, reinterpret_cast<uint8_t*>(hello.data())));
    hello.resize(size);
    // Two kinds of damage: bytes that are no brotli stream, and a good stream of 5 bytes whose
    // entry claims 4. Both must read as missing, so a wrong size is never answered with cut or
    // padded content.
    const std::array<AssetEntry, 3> entries = {{{"/bad.js", "\x01\x02\x03 not brotli", 10},
                                                {"/index.html", hello, 5},
                                                {"/short.txt", hello, 4}}};
    const AssetTable table(entries, {}, AssetEncoding::brotli);
    EXPECT_FALSE(table.get("/short.txt"));
    EXPECT_FALSE(table.get("/bad.js"));
    EXPECT_EQ(table.get("/index.html"), "hello");
    // The fallback answers the damaged entry's request.
    EXPECT_EQ(serve_asset(table, "/bad.js")->key, "/index.html");
}

// An escape needs two hex digits, otherwise its characters stay as they are. Decoding runs once
// over the text, and an escaped slash becomes a real one.
TEST(PercentDecode, DecodesOnlyWholeEscapes) {
    EXPECT_EQ(percent_decode("%41%62c"), "Abc");
    EXPECT_EQ(percent_decode("a%2Fb"), "a/b");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("%"), "%");
    EXPECT_EQ(percent_decode("100%25"), "100%");
}

// Only the part after the last dot of the last path segment counts, in either case of letters: the
// dot in "/dir.d/file" belongs to the folder, and "/archive.tar.gz" is judged by "gz" alone. An
// unlisted extension gives the general binary type.
TEST(ContentType, ByExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html"},          {"/assets/index-CQmTXdbL.js", "text/javascript"},
        {"/assets/index.CSS", "text/css"},     {"/fonts/OpenSans-Variable.woff2", "font/woff2"},
        {"/tessel.svg", "image/svg+xml"},      {"/splash.png", "image/png"},
        {"/photo.jpeg", "image/jpeg"},         {"/data.json", "application/json"},
        {"/no-extension", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
        {"/archive.tar.gz", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

}  // namespace
}  // namespace tessel::shell
