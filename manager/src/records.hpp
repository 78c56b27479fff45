#pragma once

// The desktop application's two records and their JSON forms: the list of
// servers in servers.json and the settings in settings.json, read from text
// (the files) or from a JSON value (a command argument), and written back.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessel::manager {

// One managed web server. Texts are kept exactly as given; the empty text is
// a valid id, name or path.
struct ServerConfig {
    std::string id;           // identity; compared byte for byte
    std::string name;         // display name; also names the server's log folder
    std::string path;         // project folder, or a file in it; may hold environment references
    std::string config_path;  // configuration file relative to the folder; empty: "webconfig.toml"
    bool auto_start = false;  // start when the application starts
    bool verbose = false;     // start the web server with "-v"

    bool operator==(const ServerConfig&) const = default;
};

struct AppSettings {
    bool autostart = false;     // JSON key "autostart"
    bool start_hidden = false;  // JSON key "startHidden"
    // JSON key "lastModified": milliseconds since 1970 of the last save.
    std::optional<std::int64_t> last_modified;

    bool operator==(const AppSettings&) const = default;
};

// Reading text: one strict JSON value; errors carry " at line L column C".
// A record is an object (unknown keys skipped, a known key twice refused) or
// an array of its fields in order.
Result<std::vector<ServerConfig>> parse_server_list(std::string_view text);
Result<ServerConfig> parse_server_config(std::string_view text);
Result<AppSettings> parse_app_settings(std::string_view text);

// Reading a command argument, a value that has no places.
Result<ServerConfig> parse_server_config_value(const nlohmann::json& value);
Result<AppSettings> parse_app_settings_value(const nlohmann::json& value);

// The files' indented form: fields in declaration order, two spaces per
// level, no final line break; an absent lastModified is left out.
std::string write_server_list(const std::vector<ServerConfig>& servers);
std::string write_app_settings(const AppSettings& settings);
// The compact form of the settings (the answer to the front-end), and the
// same as a value that keeps the field order.
std::string app_settings_to_json(const AppSettings& settings);
nlohmann::ordered_json app_settings_to_value(const AppSettings& settings);

// The record as a generic object: its six keys in byte order.
nlohmann::json server_config_to_value(const ServerConfig& server);

// The first record whose id equals `id`, or nullptr.
const ServerConfig* find_server(const std::vector<ServerConfig>& servers, std::string_view id);

}  // namespace tessel::manager
