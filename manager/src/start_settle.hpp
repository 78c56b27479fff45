#pragma once

// What a server's start waits for before it counts: the child's first
// moments, as its two output readers see them. A quarlet that cannot start
// (its port taken, its configuration refused) prints "Error: ..." on
// standard error and ends at once; one that can prints its serving line.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::manager {

// The beginning of the line quarlet prints once it listens.
inline constexpr std::string_view serving_line_prefix = "Serving at http://localhost:";

// The most of a child's last line that a failed start's message carries.
inline constexpr std::size_t max_settle_line_bytes = 512;

// Shared by one start and the two reader threads of its child. The readers
// report the lines they capture and the ends of their streams until the
// start is decided; the start waits for the first of: the serving line, the
// end of both streams (the child has ended), its bound.
class StartSettle {
public:
    // A reader: the lines of one read of its stream, as captured. False
    // once the start is decided: nothing more needs to be reported.
    bool saw_lines(bool standard_output, const std::vector<std::string>& lines);
    // The standard-error reader at the end of its stream; the
    // standard-output reader once its stream and the child have ended.
    void ended(bool standard_output);

    struct Seen {
        bool serving = false;  // the serving line came
        bool ended = false;    // both streams have ended: so has the child
        // The child's last word: its last non-empty line on standard error,
        // else on standard output, without the blanks around it; empty when
        // it printed nothing.
        std::string last_line;
    };
    // Waits until the serving line has come or both streams have ended, or
    // else until `deadline`; what was seen by then.
    Seen wait_until(std::chrono::steady_clock::time_point deadline);
    // The start is decided; the readers report no more.
    void decide();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool decided_ = false;
    bool serving_ = false;
    bool out_ended_ = false;
    bool err_ended_ = false;
    std::string last_out_;
    std::string last_err_;
};

}  // namespace tessel::manager
