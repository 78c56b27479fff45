#include "data_files.hpp"

#include <mutex>

#include "app_folders.hpp"
#include "common/file_util.hpp"

namespace tessel::manager {

Result<ServerListFile> read_server_list_file(const std::filesystem::path& file) {
    ServerListFile list;
    if (!files::metadata_readable(file)) return list;
    list.exists = true;
    auto text = files::read_utf8_file(file);
    if (!text) return std::move(text).error();
    auto parsed = parse_server_list(*text);
    if (parsed) {
        list.servers = std::move(*parsed);
    } else {
        list.parse_error = parsed.error().message;
    }
    return list;
}

Result<ServerLookup> look_up_server(Host& host, std::string_view id) {
    auto list = read_server_list_file(servers_file_path(host));
    if (!list) return std::move(list).error();
    ServerLookup lookup;
    lookup.list_exists = list->exists;
    if (const ServerConfig* found = find_server(list->servers, id)) lookup.server = *found;
    return lookup;
}

Result<bool> update_server_list(Host& host, WhenListMissing when_missing,
                                const std::function<void(std::vector<ServerConfig>&)>& change) {
    const auto file = servers_file_path(host);
    std::lock_guard lock(host.state().server_list_mutex);
    if (when_missing == WhenListMissing::start_empty) {
        if (auto made = files::create_folders(file.parent_path()); !made) return std::move(made).error();
    }
    auto list = read_server_list_file(file);
    if (!list) return std::move(list).error();
    if (!list->exists && when_missing == WhenListMissing::leave_alone) return false;
    if (list->parse_error) return Error(*list->parse_error);
    change(list->servers);
    if (auto written = files::write_file_atomically(file, write_server_list(list->servers)); !written) {
        return std::move(written).error();
    }
    return true;
}

Result<AppSettings> load_app_settings(Host& host) {
    const auto file = settings_file_path(host);
    // A failure shows as the failure of the write or read below.
    (void)files::create_folders(file.parent_path());
    if (!files::metadata_readable(file)) {
        const AppSettings defaults;
        if (auto written = files::write_file_atomically(file, write_app_settings(defaults)); !written) {
            return std::move(written).error();
        }
        return defaults;
    }
    auto text = files::read_utf8_file(file);
    if (!text) return std::move(text).error();
    return parse_app_settings(*text);
}

Status store_app_settings(Host& host, const AppSettings& settings) {
    const auto file = settings_file_path(host);
    (void)files::create_folders(file.parent_path());
    return files::write_file_atomically(file, write_app_settings(settings));
}

}  // namespace tessel::manager
