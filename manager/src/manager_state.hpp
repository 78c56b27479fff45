#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessel::manager {

// A started quarlet child: its process handle and what can be done with it
// (poll, terminate, release). Defined by the process service.
class ServerChild;

// The application's one shared state, created by the desktop shell before
// any command runs and reached by every command through the host.
struct ManagerState {
    // The process map: server id (byte for byte) to its started child. An
    // entry stays after its child ends by itself, until the next start or
    // stop of that id. Never hold the lock while sending an event or
    // refreshing the tray menu (which takes it itself).
    std::mutex processes_mutex;
    std::unordered_map<std::string, std::shared_ptr<ServerChild>> processes;

    // Serialises every read-modify-write of servers.json, so that two saves
    // or deletes running at once cannot lose an update. Taken only around the
    // file's reading, changing and writing (see update_server_list).
    std::mutex server_list_mutex;
};

}  // namespace tessel::manager
