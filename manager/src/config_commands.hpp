#pragma once

// A server's configuration file as text for the editor, its address opened
// in the browser and its folder opened in the file manager.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "host.hpp"

namespace tessel::manager {

// The integer `port` of the table `server` of a TOML document; nullopt when
// there is none (no such table or key, or a value that is not an integer).
// Any valid TOML document is read; the web server's own rules are not
// applied. The error is the TOML reader's text with its place.
Result<std::optional<std::int64_t>> read_configured_port(std::string_view toml_text);

std::string browser_url(std::int64_t port);
std::string toml_error_text(std::string_view reader_error);
std::string port_not_found_error();
std::string opener_error_text(const Error& error);

// read_config_file answers the configuration file's text; save_config_file
// replaces it (atomically, through a symbolic link to its target) and makes
// its folder; both answer "No servers found", "Server not found" or an I/O
// error's text, and read_config_file "Configuration file not found".
CommandResult read_config_file(Host& host, std::string_view id);
CommandResult save_config_file(Host& host, std::string_view id, std::string_view content);

// Opens "http://localhost:{port}" from the configuration file in the default
// browser. Unlike the others it answers the JSON reader's text for a
// servers.json that does not parse.
CommandResult open_server_browser(Host& host, std::string_view id);

// Opens the server's folder (the expanded path made absolute, or the parent
// of an existing file there) in the file manager.
CommandResult open_in_explorer(Host& host, std::string_view id);

}  // namespace tessel::manager
