/*
 * Reads a whole file into memory and turns operating-system error numbers into the message texts
 * its errors carry.
 */
#include "common/file_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessel::files {

std::string error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

std::string error_text(const std::error_code& ec) {
    // The values of these two categories are errno numbers here; other categories have to word
    // their own.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return error_text(ec.value());
    }
    return ec.message();
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(error_text(errno));
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal arrived before any data was read, so trying again loses nothing.
            if (errno == EINTR) continue;
            // close() may overwrite errno, so it is saved first.
            const int saved = errno;
            ::close(fd);
            return Error(error_text(saved));
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace tessel::files
