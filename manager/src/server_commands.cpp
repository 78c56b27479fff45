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

}  // namespace tessel::manager
