/*
 * Works out the application's folders and the paths of its files. The two default folders hand a
 * failure on as a Result, while the paths that start from a Host throw FatalError through fatal,
 * so their callers get a plain path but need a boundary that catches it.
 */
#include "app_folders.hpp"

#include "platform/app_dirs.hpp"

namespace tessel::manager {

Result<std::filesystem::path> default_app_data_dir(const env::Lookup& lookup, const std::optional<std::string>& home) {
    auto base = platform::user_data_dir(lookup, home);
    if (!base) return std::move(base).error();
    return *base / app_identifier;
}

Result<std::filesystem::path> default_resource_dir() { return platform::executable_dir(); }

std::filesystem::path manager_folder(Host& host) {
    auto data = host.app_data_dir();
    // fatal does not return, so the dereference below is reached only with a value.
    if (!data) fatal("the application data folder cannot be resolved: " + data.error().message);
    return *data / "TesselManager";
}

std::filesystem::path servers_file_path(Host& host) { return manager_folder(host) / "servers.json"; }

std::filesystem::path settings_file_path(Host& host) { return manager_folder(host) / "settings.json"; }

std::filesystem::path bin_dir(Host& host) {
    auto resources = host.resource_dir();
    if (!resources) fatal("the resource folder cannot be resolved: " + resources.error().message);
    return *resources / "bin";
}

void fatal(std::string_view message) { throw FatalError(std::string(message)); }

}  // namespace tessel::manager
