/*
 * Reads and saves a server's configuration file and opens its page or folder through the host. The
 * four commands start alike: find_record turns the id into a checked record, and the file or
 * folder is derived from it. The first failing step ends a command with its error. The port for
 * the browser is read from the file at the time of the call, so a saved change counts at once.
 */
#include "config_commands.hpp"

#include <filesystem>
#include <system_error>

#include "app_folders.hpp"
#include "platform/files.hpp"
#include "common/found_value.hpp"
#include "common/toml_document.hpp"
#include "data_files.hpp"
#include "server_files.hpp"

namespace tessel::manager {
namespace {

// What a servers.json that does not parse means to a command: as_empty ends in "Server not found",
// as_error shows the parse error itself.
enum class BadList { as_empty, as_error };

// The first record with the id. A servers.json that does not parse counts
// as an empty list, or answers its reader's text.
Result<ServerConfig> find_record(Host& host, std::string_view id, BadList bad_list) {
    auto list = read_server_list_file(servers_file_path(host));
    if (!list) return std::move(list).error();
    // A missing file has its own text, apart from a list that lacks the id.
    if (!list->exists) return Error("No servers found");
    if (list->parse_error && bad_list == BadList::as_error) return Error(*list->parse_error);
    const ServerConfig* found = find_server(list->servers, id);
    if (!found) return Error("Server not found");
    // Checked before the record leaves, so the callers build their paths only from a record that
    // passed.
    if (auto usable = check_record_paths(*found); !usable) return std::move(usable).error();
    // Returned as a copy, because the list that was searched ends with this function.
    return *found;
}

}  // namespace

// Three outcomes: an error when the text is not TOML, nullopt when it is but gives no usable port,
// else the number. A text such as port = "8080" is no integer and so gives nullopt, as does a
// missing [server] table.
Result<std::optional<std::int64_t>> read_configured_port(std::string_view toml_text) {
    auto parsed = toml_document::parse(toml_text);
    if (const auto* error = std::get_if<toml_document::SyntaxError>(&parsed)) {
        return Error("TOML parse error at line " + std::to_string(error->line) + ", column " +
                     std::to_string(error->column) + ": " + error->description);
    }
    const toml::table& document = std::get<toml::table>(parsed);
    // Null both when the key is missing and when it holds something other than a table, such as
    // server = 1.
    const toml::table* server = document["server"].as_table();
    if (server == nullptr) return std::optional<std::int64_t>();
    const toml::value<std::int64_t>* port = (*server)["port"].as_integer();
    if (port == nullptr) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(port->get());
}

std::string browser_url(std::int64_t port) { return "http://localhost:" + std::to_string(port); }

std::string toml_error_text(std::string_view reader_error) {
    return "Failed to parse TOML: " + std::string(reader_error);
}

std::string port_not_found_error() { return "Port not found in [server] section of config file"; }

std::string opener_error_text(const Error& error) { return error.message; }

CommandResult read_config_file(Host& host, std::string_view id) {
    auto server = find_record(host, id, BadList::as_empty);
    if (!server) return std::move(server).error();
    const std::filesystem::path file = config_file_path(*server);
    // Asked first so that a missing file gets this fixed text; what the read itself reports is
    // passed on unchanged.
    if (!files::metadata_readable(file)) return Error("Configuration file not found");
    auto text = files::read_regular_utf8_file(file);
    if (!text) return std::move(text).error();
    return CommandValue(std::move(*text));
}

CommandResult save_config_file(Host& host, std::string_view id, std::string_view content) {
    auto server = find_record(host, id, BadList::as_empty);
    if (!server) return std::move(server).error();
    const std::filesystem::path file = config_file_path(*server);
    // The folder may not exist yet at the first save, and the file could not be written without
    // it.
    if (auto made = files::create_folders(file.parent_path()); !made) return std::move(made).error();
    // Replaced whole or not at all where a plain write would allow it, so
    // that a failed save never leaves the web server a truncated file.
    if (auto written = files::replace_file_contents(files::follow_links(file), content); !written) {
        return std::move(written).error();
    }
    return CommandValue(nullptr);
}

CommandResult open_server_browser(Host& host, std::string_view id) {
    auto server = find_record(host, id, BadList::as_error);
    if (!server) return std::move(server).error();
    const std::filesystem::path file = config_file_path(*server);
    if (!files::metadata_readable(file)) return Error("Config file not found at " + debug_quoted(file.string()));
    auto text = files::read_regular_utf8_file(file);
    if (!text) return std::move(text).error();
    auto port = read_configured_port(*text);
    // The Result fails for bad TOML and the optional inside is empty for a missing port, so the
    // two get different texts. The double dereference below needs both checks.
    if (!port) return Error(toml_error_text(port.error().message));
    if (!*port) return Error(port_not_found_error());
    if (auto opened = host.open_url(browser_url(**port)); !opened) return Error(opener_error_text(opened.error()));
    return CommandValue(nullptr);
}

CommandResult open_in_explorer(Host& host, std::string_view id) {
    auto server = find_record(host, id, BadList::as_empty);
    if (!server) return std::move(server).error();
    // The path is expanded first, since only the expanded form shows whether it is absolute. A
    // relative one is joined to the working folder: servers/a under /opt/x becomes
    // /opt/x/servers/a, which the error text below then shows in full.
    std::filesystem::path path = expand_path(server->path);
    if (!path.is_absolute()) {
        std::error_code ec;
        const std::filesystem::path working = std::filesystem::current_path(ec);
        // Without a working folder the path stays relative, and the check below still decides
        // whether it can be reached.
        if (!ec) path = working / path;
    }
    if (!files::metadata_readable(path)) return Error("Path does not exist: " + path.string());
    // The folder the other commands use: the path's own when it is one.
    const std::filesystem::path folder = server_folder(path.string());
    if (auto opened = host.open_path(folder.string()); !opened) return Error(opener_error_text(opened.error()));
    return CommandValue(nullptr);
}

}  // namespace tessel::manager
