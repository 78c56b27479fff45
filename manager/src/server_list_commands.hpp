#pragma once

// The server list commands: the list with each server's state and address,
// saving a record and deleting one.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "host.hpp"
#include "manager_state.hpp"
#include "records.hpp"

namespace tessel::manager {

// "localhost:" and the integer port of the table `server` of the record's
// configuration file, or "—" when no such port can be read. Never fails.
std::string server_address(const ServerConfig& server);

// Drops every record with the id; the others keep their order.
void remove_server(std::vector<ServerConfig>& servers, std::string_view id);

// One ServerListEntry per record, in file order: the record as a generic
// object plus "running" (a child is registered under its id) and "address".
// No servers.json is the empty list; the error is the read error's text or
// the JSON reader's message.
CommandResult get_servers(Host& host, ManagerState& state);

// Makes the record's missing files, then replaces the first record with its
// id (or appends it) and writes servers.json. Answers null.
CommandResult save_server(Host& host, const ServerConfig& config);

// Removes every record with the id and writes servers.json, unless there is
// none. Answers null; the running child of a deleted record runs on.
CommandResult delete_server(Host& host, std::string_view id);

}  // namespace tessel::manager
