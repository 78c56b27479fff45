#include "data_files.hpp"

#include <mutex>
#include <utility>

#include "app_folders.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"

namespace tessel::manager {
namespace {

// An advisory lock beside servers.json, held for one read-modify-write. The
// list itself is replaced by a rename, so the lock lives in a file of its
// own. When the folder does not exist (nothing to change), no lock is taken.
Result<std::optional<platform::FileLock>> lock_list_file(const std::filesystem::path& list_file) {
    std::string lock_name = ".";
    lock_name += list_file.filename().native();
    lock_name += ".lock";
    return platform::FileLock::take(list_file.parent_path() / lock_name);
}

}  // namespace

Result<ServerListFile> read_server_list_file(const std::filesystem::path& file) {
    ServerListFile list;
    // Only a list that is not there counts as empty: one that cannot be
    // looked at (a link to itself) is an error, so that no save replaces it.
    auto found = files::entry_exists(file);
    if (!found) return std::move(found).error();
    if (!*found) return list;
    list.exists = true;
    auto text = files::read_regular_utf8_file(file);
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
    // Another process (a second copy started by hand, a test) saving at the
    // same time must not lose an acknowledged change either.
    auto file_lock = lock_list_file(file);
    if (!file_lock) return std::move(file_lock).error();
    auto list = read_server_list_file(file);
    if (!list) return std::move(list).error();
    if (!list->exists && when_missing == WhenListMissing::leave_alone) return false;
    if (list->parse_error) return Error(*list->parse_error);
    change(list->servers);
    if (auto written = files::write_file_atomically(files::follow_links(file), write_server_list(list->servers)); !written) {
        return std::move(written).error();
    }
    return true;
}

Result<AppSettings> load_app_settings(Host& host) {
    const auto file = settings_file_path(host);
    // A failure shows as the failure of the write or read below.
    (void)files::create_folders(file.parent_path());
    if (!files::metadata_readable(file)) {
        // Made only where no file exists at that moment: a save that raced
        // ahead of this must not be replaced by the defaults.
        const AppSettings defaults;
        auto created = files::create_file_exclusively(file, write_app_settings(defaults));
        if (!created) return std::move(created).error();
        if (*created) return defaults;
    }
    auto text = files::read_regular_utf8_file(file);
    if (!text) return std::move(text).error();
    return parse_app_settings(*text);
}

Status store_app_settings(Host& host, const AppSettings& settings) {
    const auto file = settings_file_path(host);
    (void)files::create_folders(file.parent_path());
    // Through a link, so that a linked file is updated and the link stays;
    // what the link leads to is replaced only when it is a regular file.
    return files::write_file_atomically(files::follow_links(file), write_app_settings(settings));
}

}  // namespace tessel::manager

namespace tessel::manager {

void sweep_stale_temporaries(Host& host) { files::remove_stale_temporaries(manager_folder(host)); }

}  // namespace tessel::manager
