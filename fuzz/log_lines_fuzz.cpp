// The captured output of a server child: the line cutter on a stream in
// chunks, the cleaning of each line, the history read back from the log
// file, escape stripping, and the name of a server's log folder.
//
// Input: one byte, then the stream. The byte picks the size of the reads
// and the longest line (small ones, so that short inputs reach the cuts).

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "log_files.hpp"
#include "output_capture.hpp"

namespace {

using namespace tessel;
using namespace tessel::manager;

std::string log_file;

// The lines of the whole stream at once: at each line feed, without one
// carriage return before it; what follows the last one is a line when it is
// not empty; each cut to the limit.
std::vector<std::string> expected_raw_lines(std::string_view stream, std::size_t cap) {
    std::vector<std::string> lines;
    const auto keep = [&](std::string_view piece) { lines.emplace_back(piece); };
    while (!stream.empty()) {
        const auto nl = stream.find('\n');
        if (nl == std::string_view::npos) {
            cut_line(stream, cap, keep);
            break;
        }
        std::string_view line = stream.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        cut_line(line, cap, keep);
        stream.remove_prefix(nl + 1);
    }
    return lines;
}

void write_file(const std::string& content) {
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    for (std::string_view rest = content; !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        FUZZ_CHECK(n > 0);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

void check_capture(std::string_view stream, std::size_t chunk, std::size_t cap) {
    std::vector<std::string> raw;
    std::vector<std::string> captured;
    std::string file;
    const auto deliver = [&](std::string_view line) {
        raw.emplace_back(line);
        clean_line(
            line,
            [&](std::string_view clean) {
                captured.emplace_back(clean);
                file.append(clean).push_back('\n');
            },
            cap);
    };
    LineSplitter splitter(cap);
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) splitter.feed(stream.substr(pos, chunk), deliver);
    splitter.finish(deliver);

    // However the reads fall, the lines are those of the whole stream.
    FUZZ_CHECK(raw == expected_raw_lines(stream, cap));
    for (const auto& line : captured) {
        FUZZ_CHECK(line.size() <= cap);
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        FUZZ_CHECK(utf8::is_valid(line));
        FUZZ_CHECK(strip_terminal_escapes(line) == line);
    }

    // What the history reads back is what the live view was sent.
    write_file(file);
    const auto stored = read_last_lines(log_file, captured.size() + 1, cap);
    FUZZ_CHECK(stored.ok());
    const auto entries = log_lines_to_entries(*stored);
    FUZZ_CHECK(entries.size() == captured.size());
    for (std::size_t i = 0; i < captured.size(); ++i) FUZZ_CHECK(entries[i]["line"] == captured[i]);
}

void check_stripping(std::string_view text) {
    const std::string once = strip_terminal_escapes(text);
    FUZZ_CHECK(once.size() <= text.size());
    FUZZ_CHECK(strip_terminal_escapes(once) == once);
    if (utf8::is_valid(text)) FUZZ_CHECK(utf8::is_valid(once));
}

bool plain_element(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/%\0", 3)) == std::string_view::npos;
}

// One path element of its own, one name to one element, and plain names as
// they are.
void check_folder_names(std::string_view text) {
    const std::size_t split = text.empty() ? 0 : static_cast<unsigned char>(text.front()) % text.size();
    const std::string_view names[] = {text.substr(0, split), text.substr(split)};
    std::string elements[2];
    for (int i = 0; i < 2; ++i) {
        elements[i] = log_folder_name(names[i]);
        FUZZ_CHECK(!elements[i].empty() && elements[i] != "." && elements[i] != "..");
        FUZZ_CHECK(elements[i].find('/') == std::string::npos && elements[i].find('\0') == std::string::npos);
        if (plain_element(names[i])) FUZZ_CHECK(elements[i] == names[i]);
    }
    FUZZ_CHECK((names[0] == names[1]) == (elements[0] == elements[1]));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char name[] = "/tmp/tessel-fuzz-log-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    log_file = name;
    std::atexit([] { ::unlink(log_file.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned control = data[0];
    const std::string_view stream = tessel::fuzz::as_text(data + 1, size - 1);
    const std::size_t chunks[] = {1, 3, 61, 4096};
    // At least 4: U+FFFD, which invalid bytes become, takes 3.
    const std::size_t caps[] = {4, 5, 16, 4096};
    check_capture(stream, chunks[control & 3], caps[(control >> 2) & 3]);
    check_stripping(stream);
    check_folder_names(stream);
    return 0;
}
