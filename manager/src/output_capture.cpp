#include "output_capture.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "log_files.hpp"
#include "platform/files.hpp"

namespace tessel::manager {
namespace {

constexpr std::size_t read_buffer_size = 8192;

// The day's log file, opened for appending; none when it cannot be opened,
// and then no log is kept.
std::optional<files::AppendingFile> open_log_file(const std::filesystem::path& file) {
    auto opened = files::AppendingFile::open(file);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

// Appends the lines of one read, each with its line feed, in one write: a
// write to a file opened for appending lands whole at its end, so the lines
// of the two readers lie whole in the file. Nothing is held back for a later
// read, so the history finds every line captured so far. A failed write is
// dropped; the next read's lines are written as usual.
void append_lines(std::optional<files::AppendingFile>& log, std::string_view record) {
    if (log) (void)log->append(record);
}

void forward_lines(ReaderInput& input, std::string_view stream) {
    auto log_file = open_log_file(input.log_file);
    // The lines of the read at hand: for the log file, and for the pages.
    std::string record;
    std::vector<std::string> lines;
    const auto deliver = [&](std::string_view raw) {
        clean_line(raw, [&](std::string_view line) {
            record.append(line);
            record.push_back('\n');
            lines.emplace_back(line);
        });
    };
    const bool standard_output = stream == "stdout";
    const auto hand_on = [&] {
        if (lines.empty()) return;
        append_lines(log_file, record);
        record.clear();
        if (!input.settle) {
            (void)input.host.emit_output_lines(input.id, stream, std::exchange(lines, {}));
            return;
        }
        // Told after the lines have gone on, so that a start decided by them
        // comes after them; a copy only while the start settles.
        std::vector<std::string> seen = lines;
        (void)input.host.emit_output_lines(input.id, stream, std::exchange(lines, {}));
        if (!input.settle->saw_lines(standard_output, seen)) input.settle.reset();
    };
    LineSplitter splitter;
    std::array<char, read_buffer_size> buffer;
    for (;;) {
        // A read error ends the stream like its end.
        const auto n = input.pipe.read(buffer);
        if (!n || *n == 0) break;
        splitter.feed(std::string_view(buffer.data(), *n), deliver);
        hand_on();
    }
    splitter.finish(deliver);
    hand_on();
    input.pipe.close();
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, const Deliver& deliver) {
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        if (pending_.empty() && nl != std::string_view::npos && piece.size() <= max_line_bytes_) {
            // The usual case: a whole line in the buffer, delivered in place.
            deliver(piece.ends_with('\r') ? piece.substr(0, piece.size() - 1) : piece);
        } else {
            pending_.append(piece);
            if (nl != std::string_view::npos) {
                if (pending_.ends_with('\r')) pending_.pop_back();
                deliver_capped(deliver, true);
            } else {
                deliver_capped(deliver, false);
            }
        }
        if (nl == std::string_view::npos) break;
        bytes.remove_prefix(nl + 1);
    }
}

void LineSplitter::deliver_capped(const Deliver& deliver, bool line_ended) {
    // What is cut off goes on as the next line. A final carriage return
    // may still turn out to end the line, so it never forces a cut.
    while (pending_.size() > max_line_bytes_ + (!line_ended && pending_.ends_with('\r') ? 1 : 0)) {
        const std::size_t cut = utf8::boundary_at_or_before(pending_, max_line_bytes_);
        deliver(std::string_view(pending_).substr(0, cut));
        pending_.erase(0, cut);
    }
    if (line_ended) {
        deliver(pending_);
        pending_.clear();
    }
}

void LineSplitter::finish(const Deliver& deliver) {
    // The end of the stream ends the line; a final carriage return is part
    // of it, and it is cut like any other.
    if (!pending_.empty()) deliver_capped(deliver, true);
}

void clean_line(std::string_view raw, const LineSplitter::Deliver& deliver, std::size_t max_line_bytes) {
    // Output that is not UTF-8 is shown with replacement characters instead
    // of ending the capture: ending it would lose every later line and
    // announce a stop while the server still runs. A replacement character
    // takes three bytes for one, so the cleaned line is cut again. A line
    // that needs neither (the usual case) is handed on in place.
    std::string valid_copy;
    std::string_view valid = raw;
    if (!utf8::is_valid(raw)) valid = valid_copy = utf8::to_lossy(raw);
    std::string stripped_copy;
    std::string_view stripped = valid;
    if (valid.find('\x1b') != std::string_view::npos) stripped = stripped_copy = strip_terminal_escapes(valid);
    cut_line(stripped, max_line_bytes, deliver);
}

nlohmann::json server_output_payload(std::string_view id, std::string_view line, std::string_view stream) {
    return {{"id", id}, {"line", line}, {"stream", stream}};
}

Status Host::emit_output_lines(std::string_view id, std::string_view stream, std::vector<std::string> lines) {
    Status outcome = success();
    for (const auto& line : lines) {
        if (auto sent = emit("server-output", server_output_payload(id, line, stream)); !sent) outcome = std::move(sent);
    }
    return outcome;
}

nlohmann::json server_status_payload(std::string_view id, std::string_view status) {
    return {{"id", id}, {"status", status}};
}

void forward_stdout_lines(ReaderInput input, std::shared_ptr<platform::ChildProcess> child) {
    forward_lines(input, "stdout");
    // The stream usually ends because the child has ended; if the child
    // closed it and runs on, this waits for its end (a stop kills it). Only
    // then is "stopped" sent, so that the list and the tray menu it makes
    // reload see the child ended.
    if (child) child->wait();
    if (input.settle) input.settle->ended(true);
    (void)input.host.emit("server-status", server_status_payload(input.id, "stopped"));
    input.host.refresh_tray_menu();
}

void forward_stderr_lines(ReaderInput input) {
    forward_lines(input, "stderr");
    if (input.settle) input.settle->ended(false);
}

}  // namespace tessel::manager
