#pragma once

// The two reader threads of a started quarlet child: each turns its output
// stream into lines, appends every line to the server's log file of the day
// on which it was started and sends it to every window as "server-output".

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host.hpp"
#include "log_files.hpp"
#include "platform/child_process.hpp"
#include "start_settle.hpp"

namespace tessel::manager {

// Splits a byte stream into lines: a line ends at a line feed, which is
// removed together with one carriage return directly in front of it (any
// other carriage return stays). At the end of the stream the bytes after the
// last line feed form a last line; an empty remainder forms none. Lines are
// handed on as raw bytes.
// A line longer than the limit is delivered in pieces of at most the limit
// (cut at a UTF-8 boundary), each as a line of its own, so that output
// without line ends never grows without bound.
class LineSplitter {
public:
    using Deliver = std::function<void(std::string_view line)>;

    explicit LineSplitter(std::size_t max_line_bytes = max_log_line_bytes) : max_line_bytes_(max_line_bytes) {}

    void feed(std::string_view bytes, const Deliver& deliver);
    void finish(const Deliver& deliver);

private:
    void deliver_capped(const Deliver& deliver, bool line_ended);

    std::size_t max_line_bytes_;
    std::string pending_;
};

// A line of the splitter as it is captured: made valid UTF-8 (a byte
// sequence that is not becomes U+FFFD), cleaned of terminal escapes and cut
// again into lines of at most the limit, each handed to `deliver`. These
// are the lines the log file and the live view get.
void clean_line(std::string_view raw, const LineSplitter::Deliver& deliver,
                std::size_t max_line_bytes = max_log_line_bytes);

// What start_server_process hands to each reader thread; the thread owns it.
struct ReaderInput {
    Host& host;
    std::filesystem::path log_file;  // fixed at the start: later lines go to the start day's file
    std::string id;
    platform::OutputPipe pipe;
    // What the start of the server waits for; null when nothing waits.
    std::shared_ptr<StartSettle> settle;
};

// "server-output" and "server-status" payloads, generic objects.
nlohmann::json server_output_payload(std::string_view id, std::string_view line, std::string_view stream);
nlohmann::json server_status_payload(std::string_view id, std::string_view status);

// Thread bodies; each returns when its stream has ended. Every line, as
// clean_line makes it, is appended with a line feed to the log file (when
// the file could be opened) and sent as "server-output" (Host::emit_output_lines):
// the lines completed by one read of the pipe go to the file in one write
// and to the host in one call, before the next read. A
// stream ends at the latest a moment after its child has ended, even when a
// process that left the child's group holds the pipe open
// (platform::OutputPipe). Until the start is decided each reader also tells
// the settle what it captured and, at its end, that it has ended. At the end
// the standard-output reader waits for the child's end, ends what is left of
// its process group and reaps it (no zombie stays behind), then sends
// "server-status" "stopped" and refreshes the tray menu.
void forward_stdout_lines(ReaderInput input, std::shared_ptr<platform::ChildProcess> child);
void forward_stderr_lines(ReaderInput input);

}  // namespace tessel::manager
