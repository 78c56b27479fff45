/*
 * Finds the user's home and data folders and the folder of the running program on Linux. The
 * environment comes first, then the user database for the home folder; /proc gives the program's
 * path. Nothing here creates a folder or checks that one exists.
 */
#include "platform/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "common/utf8.hpp"
#include "platform/files.hpp"

namespace tessel::platform {

std::optional<std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        // A HOME that is set but not valid UTF-8 ends the search, without trying the user
        // database.
        if (utf8::is_valid(home)) return std::string(home);
        return std::nullopt;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 when it has no limit to suggest.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user gives return value 0 with a null result, so both are checked.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || !utf8::is_valid(found->pw_dir)) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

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
    // readlink() adds no terminating zero, so the length n bounds the text.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n < 0) return Error(files::error_text(errno));
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n))).parent_path();
}

}  // namespace tessel::platform
