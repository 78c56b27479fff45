#pragma once

// The records of webconfig.toml, plain values read once at start-up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quarlet {

struct ServerHeader {
    std::string key;
    std::string value;
};

struct WebRoute {
    std::string path;
    std::optional<std::string> ifs;  // present: static folder; absent: proxied
    std::optional<std::string> address;
    std::optional<bool> https;  // not set follows Server.https
    std::optional<bool> strip;
    std::optional<bool> watch;
};

struct Server {
    std::string address;
    std::int32_t port = 0;
    std::optional<std::vector<WebRoute>> route;
    std::optional<std::vector<ServerHeader>> headers;
    std::optional<bool> https;
};

struct WebConfig {
    Server server;
};

// Reads the whole text of a configuration file. The error message is laid out
// as "TOML parse error at line L, column C", the offending line with a caret
// row under the offending place, and the reason.
tessel::Result<WebConfig> parse_web_config(std::string_view text);

// The keys the reader takes, from the tables that drive it: one section per
// record, named by its path in the file ("" for the file itself, "server",
// "server.route", ...), with its keys in declared order. The configuration
// editor's own key list is checked against it.
enum class ConfigValue { text, integer, boolean, table, tables };
struct ConfigKey {
    std::string_view name;
    ConfigValue value;
};
struct ConfigSection {
    std::string path;
    std::vector<ConfigKey> keys;
};
std::vector<ConfigSection> web_config_keys();

}  // namespace quarlet
