#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/utf8.hpp"

namespace tessel::files {

std::string error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

std::string error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return error_text(ec.value());
    }
    return ec.message();
}

namespace {

Status os_failure(int error_number) { return Error(error_text(error_number)); }

// The one place that retries interrupted calls: every read and write of a
// file goes through these two.
ssize_t read_some(int fd, char* data, std::size_t size, std::optional<std::uint64_t> offset) {
    for (;;) {
        const ssize_t n = offset ? ::pread(fd, data, size, static_cast<off_t>(*offset)) : ::read(fd, data, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Writes everything, retrying short writes; 0 or the error number.
int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

FileStamp::Kind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return FileStamp::Kind::regular;
    if (S_ISDIR(mode)) return FileStamp::Kind::folder;
    return FileStamp::Kind::other;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    auto file = ReadableFile::open(path);
    if (!file) return std::move(file).error();
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read_some(file->native_handle(), buffer, sizeof buffer, std::nullopt);
        if (n < 0) return Error(error_text(errno));
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    FileStamp stamp;
    stamp.kind = kind_of(info.st_mode);
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.serial = static_cast<std::uint64_t>(info.st_ino);
    return stamp;
}

Result<ReadableFile> ReadableFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(error_text(errno));
    return ReadableFile(fd);
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(handle_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

ReadableFile::~ReadableFile() {
    if (handle_ >= 0) ::close(handle_);
}

Result<std::size_t> ReadableFile::read_at(std::uint64_t offset, std::span<char> buffer) const {
    const ssize_t n = read_some(handle_, buffer.data(), buffer.size(), offset);
    if (n < 0) return Error(error_text(errno));
    return static_cast<std::size_t>(n);
}

Status ReadableFile::read_exact_at(std::uint64_t offset, std::span<char> buffer) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = read_at(offset + done, buffer.subspan(done));
        if (!n) return std::move(n).error();
        if (*n == 0) return Error("unexpected end of file");
        done += *n;
    }
    return success();
}

Status write_standard_output(std::string_view text) {
    if (const int e = write_all(STDOUT_FILENO, text); e != 0) return os_failure(e);
    return success();
}

namespace {

bool is_folder(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool metadata_readable(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto data = read_file(path);
    if (data && !utf8::is_valid(*data)) return Error("stream did not contain valid UTF-8");
    return data;
}

Status write_whole_file(const std::filesystem::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return os_failure(errno);
    const int write_error = write_all(fd, content);
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    if (write_error != 0) return os_failure(write_error);
    if (close_error != 0) return os_failure(close_error);
    return success();
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // A name of our own beside the target: rename() is atomic only within
    // one file system.
    std::filesystem::path temporary;
    int fd = -1;
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = folder / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                              std::to_string(counter.fetch_add(1)));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return os_failure(errno);
    }
    if (fd < 0) return os_failure(EEXIST);

    const auto abandon = [&](int error_number) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return os_failure(error_number);
    };
    // A replaced file keeps its permissions.
    struct stat old_info {};
    if (::stat(path.c_str(), &old_info) == 0) (void)::fchmod(fd, old_info.st_mode & 07777);
    if (const int e = write_all(fd, content); e != 0) return abandon(e);
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        return os_failure(saved);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        return os_failure(saved);
    }
    // Makes the rename itself durable; a failure here changes nothing that
    // a reader could see.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return success();
}

Status create_folders(const std::filesystem::path& path) {
    if (path.empty()) return success();
    if (::mkdir(path.c_str(), 0777) == 0) return success();
    if (errno != ENOENT) {
        const int saved = errno;
        if (is_folder(path)) return success();
        return os_failure(saved);
    }
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty() || parent == path) return os_failure(ENOENT);
    if (auto made = create_folders(parent); !made) return made;
    if (::mkdir(path.c_str(), 0777) == 0) return success();
    const int saved = errno;
    if (is_folder(path)) return success();
    return os_failure(saved);
}

Status remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return os_failure(errno);
    return success();
}

}  // namespace tessel::files
