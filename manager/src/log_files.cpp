#include "log_files.hpp"

#include <ctime>
#include <deque>

#include "app_folders.hpp"
#include "platform/files.hpp"
#include "common/utf8.hpp"
#include "data_files.hpp"
#include "platform/clock.hpp"

namespace tessel::manager {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string log_folder_name(std::string_view server_name) {
    if (server_name.empty()) return "%";
    if (server_name == ".") return "%2E";
    if (server_name == "..") return "%2E%2E";
    std::string out;
    out.reserve(server_name.size());
    for (const char c : server_name) {
        // "%" is escaped too, so that no remapped name meets a name that
        // already reads like one ("a/b" and "a%2Fb").
        if (c == '/') {
            out += "%2F";
        } else if (c == '\0') {
            out += "%00";
        } else if (c == '%') {
            out += "%25";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string local_date_text(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const std::tm local = platform::local_calendar(seconds);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
    return std::string(buffer, n);
}

std::filesystem::path log_file_path(Host& host, const ServerConfig& server) {
    return log_file_path(host, server, local_date_text());
}

std::filesystem::path log_file_path(Host& host, const ServerConfig& server, std::string_view date) {
    const auto day_folder = manager_folder(host) / log_folder_name(server.name) / date;
    if (!files::metadata_readable(day_folder)) (void)files::create_folders(day_folder);
    return day_folder / log_file_name;
}

std::string strip_terminal_escapes(std::string_view line) {
    // A sequence ends in a letter: at each letter kept, the text so far is
    // looked at from its end. What a removal brings together is looked at
    // again, so the result holds no sequence at all and cleaning it once
    // more (as the history does) changes nothing.
    // Output without an escape character, the usual case, stays as it is.
    if (line.find('\x1b') == std::string_view::npos) return std::string(line);
    std::string out;
    out.reserve(line.size());
    for (const char c : line) {
        out.push_back(c);
        if (!is_ascii_letter(c)) continue;
        std::size_t start = out.size() - 1;
        while (start > 0 && ((out[start - 1] >= '0' && out[start - 1] <= '9') || out[start - 1] == ';')) --start;
        if (start >= 2 && out[start - 1] == '[' && out[start - 2] == '\x1b') out.resize(start - 2);
    }
    return out;
}

void cut_line(std::string_view line, std::size_t max_bytes, const std::function<void(std::string_view)>& deliver) {
    while (line.size() > max_bytes) {
        const std::size_t cut = utf8::boundary_at_or_before(line, max_bytes);
        deliver(line.substr(0, cut));
        line.remove_prefix(cut);
    }
    deliver(line);
}

nlohmann::json log_lines_to_entries(const std::vector<std::string>& lines) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& line : lines) {
        entries.push_back({{"line", strip_terminal_escapes(line)}, {"stream", "stdout"}, {"time", ""}});
    }
    return entries;
}

Result<std::vector<std::string>> read_last_lines(const std::filesystem::path& file, std::size_t count,
                                                 std::size_t max_line_bytes) {
    // A FIFO in the file's place never waits for a writer; it is refused
    // like anything else that is not a plain file.
    auto opened = files::ReadableFile::open_regular(file);
    if (!opened) return std::move(opened).error();
    const files::ReadableFile& reader = *opened;
    std::uint64_t offset = 0;
    std::deque<std::string> kept;
    const auto keep_one = [&](std::string_view line) {
        kept.emplace_back(line);
        if (kept.size() > count) kept.pop_front();
    };
    // Keeps one line, cut as the capture cuts it; false when it is not
    // UTF-8, which ends the reading. The capture writes every line with a
    // line feed alone, so a carriage return before it belongs to the line.
    const auto keep = [&](std::string_view line) {
        if (!utf8::is_valid(line)) return false;
        cut_line(line, max_line_bytes, keep_one);
        return true;
    };
    std::string pending;
    char buffer[8192];
    bool reading = true;
    bool at_end = false;
    while (reading) {
        const auto n = reader.read_at(offset, buffer);
        if (!n || *n == 0) {
            // A read error ends the history like the end of the file, but
            // drops the unfinished line.
            at_end = n.ok();
            break;
        }
        offset += *n;
        pending.append(buffer, *n);
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (!keep(std::string_view(pending).substr(start, nl - start))) {
                reading = false;
                break;
            }
        }
        pending.erase(0, start);
        // A line without its end yet: whole pieces of it are kept as they
        // come, so that memory stays bounded. A piece is never the last of
        // its line, since more bytes follow.
        while (reading && pending.size() > 2 * max_line_bytes) {
            const std::size_t cut = utf8::boundary_at_or_before(pending, max_line_bytes);
            if (!keep(std::string_view(pending).substr(0, cut))) {
                reading = false;
                break;
            }
            pending.erase(0, cut);
        }
    }
    if (reading && at_end && !pending.empty()) keep(pending);
    return std::vector<std::string>(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

}  // namespace tessel::manager
