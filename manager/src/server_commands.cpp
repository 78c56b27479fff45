#include "server_commands.hpp"

#include "server_process.hpp"

namespace tessel::manager {

CommandResult start_server(Host& host, ManagerState& state, std::string_view id) {
    if (auto started = start_server_process(host, state, id); !started) return std::move(started).error();
    return CommandValue(nullptr);
}

CommandResult stop_server(Host& host, ManagerState& state, std::string_view id) {
    if (auto stopped = stop_server_process(host, state, id); !stopped) return std::move(stopped).error();
    return CommandValue(nullptr);
}

CommandResult take_startup_failures(ManagerState& state) {
    CommandValue list = CommandValue::array();
    for (auto& failure : state.startup_report.take(startup_failures_wait)) {
        // A generic object: its keys in byte order, written so.
        CommandValue entry = CommandValue::object();
        entry["id"] = std::move(failure.id);
        entry["message"] = std::move(failure.message);
        entry["name"] = std::move(failure.name);
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace tessel::manager
