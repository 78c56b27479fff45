#include "platform/app_dirs.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/files.hpp"

namespace tessel::platform {

Result<std::filesystem::path> user_data_dir(const env::Lookup& lookup, const std::optional<std::string>& home) {
    // A relative value is not a usable base (the XDG rule), and neither is an
    // empty one.
    if (auto xdg = lookup("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        return std::filesystem::path(*xdg);
    }
    if (!home) return Error("could not determine the home folder");
    return std::filesystem::path(*home) / ".local" / "share";
}

Result<std::filesystem::path> executable_dir() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n < 0) return Error(files::error_text(errno));
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n))).parent_path();
}

}  // namespace tessel::platform
