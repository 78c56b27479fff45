#pragma once

// servers.json and settings.json on disk. Both are read whole and replaced
// whole; a replacement is atomic (a crash or a full disk leaves the old
// file), and the read-modify-write of servers.json is serialised.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "host.hpp"
#include "records.hpp"

namespace tessel::manager {

// servers.json as found on disk.
struct ServerListFile {
    bool exists = false;
    std::vector<ServerConfig> servers;       // empty unless the text parsed
    std::optional<std::string> parse_error;  // the JSON reader's message
};

// The error is an I/O error's text (text that is not UTF-8 included); a
// file that cannot be looked at (a link to itself) is such an error, not a
// missing list.
Result<ServerListFile> read_server_list_file(const std::filesystem::path& file);

// The record a command names by id: the first one in file order. A list that
// does not parse counts as empty.
struct ServerLookup {
    bool list_exists = false;
    std::optional<ServerConfig> server;
};
Result<ServerLookup> look_up_server(Host& host, std::string_view id);

enum class WhenListMissing {
    start_empty,  // create the folder and start from the empty list
    leave_alone,  // change and write nothing
};

// Reads servers.json, lets `change` edit the list and writes it back in the
// indented form, all under the server-list lock of the managed state, so
// that concurrent saves and deletes never lose an update. The result tells
// whether the file was written. The read-modify-write also holds an
// advisory lock on a file beside servers.json, so that a second process
// cannot lose an acknowledged change either. A file that does not parse is never
// overwritten: its message is the error. `change` runs under the lock and
// must not call the host; refresh the tray menu after this returns.
Result<bool> update_server_list(Host& host, WhenListMissing when_missing,
                                const std::function<void(std::vector<ServerConfig>&)>& change);

// settings.json, or the defaults written to a new file when it is missing.
// The error is the I/O error's text or the JSON reader's message; an
// existing file is never rewritten here, also when it is invalid.
Result<AppSettings> load_app_settings(Host& host);

// Replaces settings.json (creating its folder when needed), through a link
// to a regular file; any other target is refused as reading it is ("Not a
// regular file") and stays.
Status store_app_settings(Host& host, const AppSettings& settings);

// Removes what interrupted writes left in the data folder (temporaries of
// writers that no longer run). Called once at the application's start.
void sweep_stale_temporaries(Host& host);

}  // namespace tessel::manager
