#pragma once

// What this library needs of the desktop shell, which owns the windows, the
// tray, the opener and the application's folders. The shell implements Host
// once; tests use a fake that records every call.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "manager_state.hpp"

namespace tessel::manager {

// A command's answer: a JSON value (null when there is none), or the one
// error text the front-end shows. The value keeps its members in the order
// they were added, so a record keeps its field order, and a generic object
// made as nlohmann::json (keys in byte order) keeps that order.
using CommandValue = nlohmann::ordered_json;
using CommandResult = Result<CommandValue>;

// One window of the shell. Each request is carried out on the shell's main
// thread; the result says whether it was delivered.
class Window {
public:
    virtual ~Window() = default;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;
    virtual Status close() = 0;
};

class Host {
public:
    virtual ~Host() = default;

    // Sends an event with a JSON payload to every window. Called from any
    // thread: it queues the event for the main thread and never waits for
    // it, so a chatty server never stalls on its own output pipe. After the
    // event loop has ended it drops the event and returns at once.
    virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;

    // Sends the output lines of one read of a server's stream, in order: to
    // the pages each is a "server-output" event ({id, line, stream}), as if
    // emitted one by one. Called by the reader threads like emit; a shell
    // may queue the lines as they are, without a payload per line.
    virtual Status emit_output_lines(std::string_view id, std::string_view stream, std::vector<std::string> lines);

    // Rebuilds the tray menu from servers.json and the process map. It takes
    // the process-map lock itself and may wait for the main thread, so the
    // caller must hold no lock of this library. Never called on the main
    // thread; after the event loop has ended it returns at once.
    virtual void refresh_tray_menu() = 0;

    // The window with this label ("main", "splashscreen"), or nullptr when
    // there is none, which is a normal outcome.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;

    // The system's default handler opens a URL (the browser) or a path (the
    // file manager for a folder). The error is the opener's own text.
    virtual Status open_url(std::string_view url) = 0;
    virtual Status open_path(std::string_view path) = 0;

    // The application's data folder (it holds "TesselManager") and its
    // resource folder (it holds "bin"). An error here is fatal to the caller.
    // Both are called under the process-map lock, so they never wait for the
    // main thread.
    virtual Result<std::filesystem::path> app_data_dir() = 0;
    virtual Result<std::filesystem::path> resource_dir() = 0;

    // The managed state, the same instance for every caller.
    virtual ManagerState& state() = 0;
};

}  // namespace tessel::manager
