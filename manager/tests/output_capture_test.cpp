#include "output_capture.hpp"

#include <gtest/gtest.h>

#include "common/json_writer.hpp"

namespace tessel::manager {
namespace {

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
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{8192}}) {
            EXPECT_EQ(split(stream, chunk), expected) << stream << " in chunks of " << chunk;
        }
    }
}

TEST(Payloads, KeysComeInByteOrder) {
    EXPECT_EQ(json::write_compact(server_output_payload("a", "l", "stderr")),
              "{\"id\":\"a\",\"line\":\"l\",\"stream\":\"stderr\"}");
    EXPECT_EQ(json::write_compact(server_status_payload("a", "running")), "{\"id\":\"a\",\"status\":\"running\"}");
}

}  // namespace
}  // namespace tessel::manager
