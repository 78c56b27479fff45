#pragma once

// The per-server, per-day log files of the web server children:
// <data>/TesselManager/<name>/<local date %Y-%m-%d>/tessel_sever.log, plain
// UTF-8 text, one cleaned output line per line.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "host.hpp"
#include "records.hpp"

namespace tessel::manager {

// The log file's name, spelled as it has always been.
inline constexpr std::string_view log_file_name = "tessel_sever.log";

// How many lines the history answers at most.
inline constexpr std::size_t log_history_lines = 200;

// The longest line kept whole, in bytes. A longer one (output without line
// ends) is cut into lines of at most this size, at a UTF-8 boundary, so that
// neither the capture nor the history holds an unbounded line.
inline constexpr std::size_t max_log_line_bytes = 64 * 1024;

// The one path element under which a server's logs lie. A name is outside
// input: one that is not a single safe element is mapped to one, so that no
// name can lead the log files, or their deletion, out of the data folder.
// Safe names (the usual case) map to themselves. Otherwise every "%"
// becomes "%25", every "/" "%2F" and every NUL "%00", and the whole names
// "", "." and ".." become "%", "%2E" and "%2E%2E"; so the mapping is
// one-to-one. A name with "%" counts as not safe.
std::string log_folder_name(std::string_view server_name);

// The local date as the name of a day's log folder, e.g. "2026-12-17".
std::string local_date_text(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// The server's log file for the day; the day's folder is created when it is
// missing (a failure is ignored: the file then cannot be opened, and no log
// is kept). The file itself is neither created nor opened.
std::filesystem::path log_file_path(Host& host, const ServerConfig& server);
std::filesystem::path log_file_path(Host& host, const ServerConfig& server, std::string_view date);

// Removes every ESC '[' {digits and ';'} letter sequence (colours, cursor
// moves), also one that only a removal brings together ("\x1b[1\x1b[0mm"),
// so that cleaning twice gives what cleaning once gives; anything else,
// other escape sequences included, stays.
std::string strip_terminal_escapes(std::string_view line);

// Hands `line` on in pieces of at most `max_bytes`, cut where no UTF-8 code
// point is split (text that is not UTF-8 there is cut at `max_bytes`); a
// line within the limit, the empty one included, is one piece.
void cut_line(std::string_view line, std::size_t max_bytes, const std::function<void(std::string_view)>& deliver);

// Log entries {"line", "stream": "stdout", "time": ""}, one per stored line,
// each line cleaned once more.
nlohmann::json log_lines_to_entries(const std::vector<std::string>& lines);

// The last `count` lines of a log file, oldest first, lines longer than
// `max_line_bytes` cut as the capture cuts them. A line ends at a line
// feed (the capture's own line end), so a carriage return before it stays
// in the line as it was captured. Reading ends without an error at the
// first line that is not UTF-8; the error is the I/O error's text of
// opening or reading.
Result<std::vector<std::string>> read_last_lines(const std::filesystem::path& file, std::size_t count,
                                                 std::size_t max_line_bytes = max_log_line_bytes);

}  // namespace tessel::manager
