/*
 * Hands what a child's two output readers see to the thread that waits for its start, through
 * flags and last lines kept under one mutex. The readers' calls to saw_lines and ended wake
 * wait_until; after decide, saw_lines records nothing and answers false.
 */
#include "start_settle.hpp"

#include "common/utf8.hpp"

namespace tessel::manager {
namespace {

std::string_view trim_blanks(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = line.find_last_not_of(" \t");
    return line.substr(first, last - first + 1);
}

// A line for a message: a long one is cut at a character's boundary.
std::string message_line(std::string_view line) {
    if (line.size() <= max_settle_line_bytes) return std::string(line);
    // The cut may fall below 512 bytes, and the ellipsis then adds three bytes on top of the
    // limit.
    std::string cut(line.substr(0, utf8::boundary_at_or_before(line, max_settle_line_bytes)));
    cut += "\xE2\x80\xA6";  // …
    return cut;
}

}  // namespace

bool StartSettle::saw_lines(bool standard_output, const std::vector<std::string>& lines) {
    // Looked at before the lock: a read of a chatty child holds many lines.
    bool serving = false;
    std::string_view last;
    for (const auto& line : lines) {
        if (standard_output && std::string_view(line).starts_with(serving_line_prefix)) serving = true;
        // Blank lines are passed over, so "Error: x" followed by "" still leaves "Error: x".
        if (const auto trimmed = trim_blanks(line); !trimmed.empty()) last = trimmed;
    }
    std::lock_guard lock(mutex_);
    if (decided_) return false;
    if (!last.empty()) (standard_output ? last_out_ : last_err_) = message_line(last);
    if (serving && !serving_) {
        serving_ = true;
        changed_.notify_all();
    }
    return true;
}

void StartSettle::ended(bool standard_output) {
    std::lock_guard lock(mutex_);
    (standard_output ? out_ended_ : err_ended_) = true;
    changed_.notify_all();
}

StartSettle::Seen StartSettle::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so an event reported before this call returns at
    // once.
    changed_.wait_until(lock, deadline, [this] { return serving_ || (out_ended_ && err_ended_); });
    // Standard error wins even when standard output spoke later.
    return Seen{serving_, out_ended_ && err_ended_, last_err_.empty() ? last_out_ : last_err_};
}

void StartSettle::decide() {
    std::lock_guard lock(mutex_);
    decided_ = true;
}

}  // namespace tessel::manager
