/*
 * Follows server output from raw bytes to the text that is reported: the stream is cut into lines
 * at line feeds, a captured line is cleaned into valid UTF-8, and the payloads are written as
 * compact JSON. The splitter keeps state between calls to feed, so the tests replay one stream in
 * several chunk sizes and expect the same lines each time. An unterminated last line is known to
 * be complete only at finish, which therefore has to follow the last feed.
 */
#include "output_capture.hpp"

#include <gtest/gtest.h>

#include "common/json_writer.hpp"

namespace tessel::manager {
namespace {

// Feeds the stream through one splitter with its default limit. substr shortens the last chunk to
// what is left: "abc" in chunks of 2 is fed as "ab" and "c". An empty stream goes straight to
// finish, which must then deliver nothing. chunk must not be zero, or the loop would not advance.
std::vector<std::string> split(std::string_view stream, std::size_t chunk) {
    std::vector<std::string> lines;
    const auto deliver = [&](std::string_view line) { lines.emplace_back(line); };
    LineSplitter splitter;
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) splitter.feed(stream.substr(pos, chunk), deliver);
    splitter.finish(deliver);
    return lines;
}

TEST(LineSplitter, SplitsAtLineFeedsWhateverTheChunks) {
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"a\r\nb\n", {"a", "b"}},
        {"a\rb\n", {"a\rb"}},
        {"x\r\r\n", {"x\r"}},
        {"abc", {"abc"}},
        {"abc\n", {"abc"}},
        {"\n", {""}},
        {"\n\n", {"", ""}},
        {"", {}},
        {"end\r", {"end\r"}},
        {"\r\n", {""}},
    };
    for (const auto& [stream, expected] : cases) {
        // Chunks of 1 put the two bytes of "\r\n" into separate feeds, so a carriage return has to
        // be held back until the next byte shows whether it belongs to the line ending.
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{8192}}) {
            EXPECT_EQ(split(stream, chunk), expected) << stream << " in chunks of " << chunk;
        }
    }
}

TEST(LineSplitter, CutsALongLineIntoPiecesAtCodePointBoundaries) {
    // Pieces of at most 4 bytes; "\xC3\xA9" is one code point of two.
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"abcdefghij\n", {"abcd", "efgh", "ij"}},
        {"abcd\n", {"abcd"}},
        {"abcd\r\n", {"abcd"}},
        {"abcdefgh", {"abcd", "efgh"}},
        {"abc\xC3\xA9xy\n", {"abc", "\xC3\xA9xy"}},
        {"\xFF\xFF\xFF\xFF\xFF\n", {"\xFF\xFF\xFF\xFF", "\xFF"}},
        // The end of the stream ends the line, a final carriage return with it.
        {"abcd\r", {"abcd", "\r"}},
        {"abc\r", {"abc\r"}},
        {"abcdefgh\r", {"abcd", "efgh", "\r"}},
    };
    for (const auto& [stream, expected] : cases) {
        // Chunks of 1 also part the two bytes of "\xC3\xA9". The piece before it stays at "abc",
        // since three bytes and two would pass the limit of 4.
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{8192}}) {
            std::vector<std::string> lines;
            const auto deliver = [&](std::string_view line) { lines.emplace_back(line); };
            LineSplitter splitter(4);
            for (std::size_t pos = 0; pos < stream.size(); pos += chunk) splitter.feed(stream.substr(pos, chunk), deliver);
            splitter.finish(deliver);
            EXPECT_EQ(lines, expected) << stream << " in chunks of " << chunk;
        }
    }
}

TEST(CleanLine, LinesAsCapturedAreUtf8WithoutEscapesWithinTheLimit) {
    // Pieces of at most 4 bytes; U+FFFD takes three.
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"", {""}},
        {"abcd", {"abcd"}},
        {"\x1b[31mabcd\x1b[0m", {"abcd"}},
        {"\xFF", {"\xEF\xBF\xBD"}},
        {"\xFF\xFF", {"\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
        {"a\xFF" "b", {"a\xEF\xBF\xBD", "b"}},
        {"\x1b[3\xFFm", {"\x1b[3", "\xEF\xBF\xBDm"}},
    };
    for (const auto& [raw, expected] : cases) {
        std::vector<std::string> lines;
        // The limit applies after escapes are removed: the coloured "abcd" is 13 bytes raw and
        // still comes out as one piece.
        clean_line(raw, [&](std::string_view line) { lines.emplace_back(line); }, 4);
        EXPECT_EQ(lines, expected) << raw;
    }
    // 64 KiB of bytes that are not UTF-8 are 192 KiB of U+FFFD: four lines.
    std::vector<std::size_t> sizes;
    // A piece holds whole code points, so it ends at 65535 bytes, which is 21845 times three;
    // three such pieces leave 3 of the 196608 bytes.
    clean_line(std::string(max_log_line_bytes, '\xFF'), [&](std::string_view line) { sizes.push_back(line.size()); });
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65535, 65535, 65535, 3}));
}

TEST(Payloads, KeysComeInByteOrder) {
    EXPECT_EQ(json::write_compact(server_output_payload("a", "l", "stderr")),
              "{\"id\":\"a\",\"line\":\"l\",\"stream\":\"stderr\"}");
    EXPECT_EQ(json::write_compact(server_status_payload("a", "running")), "{\"id\":\"a\",\"status\":\"running\"}");
}

}  // namespace
}  // namespace tessel::manager
