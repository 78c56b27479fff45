#include "log_commands.hpp"

#include "platform/files.hpp"
#include "data_files.hpp"
#include "log_files.hpp"

namespace tessel::manager {

CommandResult get_log_history(Host& host, std::string_view id) { return get_log_history(host, id, local_date_text()); }

CommandResult get_log_history(Host& host, std::string_view id, std::string_view date) {
    auto lookup = look_up_server(host, id);
    if (!lookup) return std::move(lookup).error();
    if (!lookup->list_exists) return CommandValue::array();
    if (!lookup->server) return Error("Server not found");
    const auto file = log_file_path(host, *lookup->server, date);
    if (!files::metadata_readable(file)) return CommandValue::array();
    auto lines = read_last_lines(file, log_history_lines);
    if (!lines) return std::move(lines).error();
    return CommandValue(log_lines_to_entries(*lines));
}

CommandResult clear_logs(Host& host, std::string_view id) { return clear_logs(host, id, local_date_text()); }

CommandResult clear_logs(Host& host, std::string_view id, std::string_view date) {
    auto lookup = look_up_server(host, id);
    if (!lookup) return std::move(lookup).error();
    if (!lookup->list_exists) return Error("No servers found");
    if (!lookup->server) return Error("Server not found");
    const auto file = log_file_path(host, *lookup->server, date);
    // Emptied, not deleted: the reader threads of a running server hold it
    // open for appending, and what they write after the clear must land in
    // the day's file, not in a deleted one. Through a link as the capture
    // writes and the history reads, but only a regular file is emptied.
    if (files::metadata_readable(file)) {
        if (auto emptied = files::empty_file(file); !emptied) return std::move(emptied).error();
    }
    return CommandValue(nullptr);
}

}  // namespace tessel::manager
