#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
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

// What a file must be to be replaced or emptied: a folder fails as reading
// it would, anything else that is not a regular file as its read fails.
Status regular_file_only(mode_t mode) {
    if (S_ISDIR(mode)) return os_failure(EISDIR);
    if (!S_ISREG(mode)) return Error("Not a regular file");
    return success();
}

}  // namespace

namespace {

// What is left of an open file, from where it stands.
Result<std::string> read_rest(const ReadableFile& file) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read_some(file.native_handle(), buffer, sizeof buffer, std::nullopt);
        if (n < 0) return Error(error_text(errno));
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    auto file = ReadableFile::open(path);
    if (!file) return std::move(file).error();
    return read_rest(*file);
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) { return stamp_of(path.c_str()); }

std::optional<FileStamp> stamp_of(const char* native_path) {
    struct stat info {};
    if (::stat(native_path, &info) != 0) return std::nullopt;
    FileStamp stamp;
    stamp.kind = kind_of(info.st_mode);
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.serial = static_cast<std::uint64_t>(info.st_ino);
    stamp.links = static_cast<std::uint64_t>(info.st_nlink);
    return stamp;
}

std::optional<std::uint64_t> mount_of(const std::filesystem::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) != 0) return std::nullopt;
    if ((info.stx_mask & STATX_MNT_ID) != 0) return info.stx_mnt_id;
    return static_cast<std::uint64_t>(makedev(info.stx_dev_major, info.stx_dev_minor));
}

OwnedFileHandle::OwnedFileHandle(OwnedFileHandle&& other) noexcept : native_(std::exchange(other.native_, none)) {}

OwnedFileHandle& OwnedFileHandle::operator=(OwnedFileHandle&& other) noexcept {
    if (this != &other) {
        if (native_ >= 0) ::close(native_);
        native_ = std::exchange(other.native_, none);
    }
    return *this;
}

OwnedFileHandle::~OwnedFileHandle() {
    if (native_ >= 0) ::close(native_);
}

Result<ReadableFile> ReadableFile::open(const std::filesystem::path& path) {
    OpenFailure ignored{};
    return open(path, ignored);
}

Result<ReadableFile> ReadableFile::open(const std::filesystem::path& path, OpenFailure& failure) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        switch (e) {
            case ENOENT:
            case ENOTDIR: failure = OpenFailure::missing; break;
            case EMFILE:
            case ENFILE:
            case ENOMEM: failure = OpenFailure::no_resources; break;
            default: failure = OpenFailure::other; break;
        }
        return Error(error_text(e));
    }
    return ReadableFile(OwnedFileHandle(fd));
}

Result<ReadableFile> ReadableFile::open_regular(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO never waits for a writer; reads
    // of a regular file are not affected by it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Error(error_text(errno));
    ReadableFile file{OwnedFileHandle(fd)};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Error("Not a regular file");
    if (auto regular = regular_file_only(info.st_mode); !regular) return std::move(regular).error();
    return file;
}

Result<std::size_t> ReadableFile::read_at(std::uint64_t offset, std::span<char> buffer) const {
    const ssize_t n = read_some(handle_.get(), buffer.data(), buffer.size(), offset);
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

Result<AppendingFile> AppendingFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Error(error_text(errno));
    return AppendingFile(OwnedFileHandle(fd));
}

Status AppendingFile::append(std::string_view text) {
    if (const int e = write_all(handle_.get(), text); e != 0) return os_failure(e);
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

Result<bool> entry_exists(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Error(error_text(errno));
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

namespace {

constexpr const char* temporary_marker = ".tmp-";
constexpr std::size_t temporary_marker_size = 5;

// A new file of our own beside the target, named ".<name>.tmp-<pid>-<n>":
// rename() and link() are atomic only within one file system. The pid lets
// a later start tell an abandoned one from a live writer's.
struct Temporary {
    std::filesystem::path path;
    int fd = -1;
};

Result<Temporary> create_temporary_beside(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    static std::atomic<unsigned> counter{0};
    Temporary temporary;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".";
        name += target.filename().native();
        name += temporary_marker;
        name += std::to_string(::getpid());
        name += '-';
        name += std::to_string(counter.fetch_add(1));
        temporary.path = folder / name;
        temporary.fd = ::open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (temporary.fd >= 0) return temporary;
        if (errno != EEXIST) return Error(error_text(errno));
    }
    return Error(error_text(EEXIST));
}

// Writes and flushes the content; the file is closed either way, and
// removed on failure.
Status fill_temporary(Temporary& temporary, std::string_view content, const struct stat* mode_of) {
    const auto abandon = [&](int error_number) {
        if (temporary.fd >= 0) ::close(temporary.fd);
        temporary.fd = -1;
        ::unlink(temporary.path.c_str());
        return os_failure(error_number);
    };
    if (mode_of != nullptr) {
        // The group first: changing it may clear the set-group-id bit.
        (void)::fchown(temporary.fd, static_cast<uid_t>(-1), mode_of->st_gid);
        (void)::fchmod(temporary.fd, mode_of->st_mode & 07777);
    }
    if (const int e = write_all(temporary.fd, content); e != 0) return abandon(e);
    if (::fsync(temporary.fd) != 0) return abandon(errno);
    const int fd = std::exchange(temporary.fd, -1);
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temporary.path.c_str());
        return os_failure(saved);
    }
    return success();
}

// Makes a rename or link itself durable; a failure here changes nothing
// that a reader could see.
void sync_folder_of(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

// Renames the filled temporary over the target, atomically.
Status move_into_place(const Temporary& temporary, const std::filesystem::path& path) {
    if (::rename(temporary.path.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.path.c_str());
        return os_failure(saved);
    }
    sync_folder_of(path);
    return success();
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    // A rename would put a regular file in the place of a FIFO or a device
    // (as root, of anything), or of a link that loops; such a target stays.
    struct stat old_info {};
    const bool replacing = ::stat(path.c_str(), &old_info) == 0;
    if (replacing) {
        if (auto regular = regular_file_only(old_info.st_mode); !regular) return regular;
    } else if (errno != ENOENT) {
        return os_failure(errno);
    }
    auto temporary = create_temporary_beside(path);
    if (!temporary) return std::move(temporary).error();
    // A replaced file keeps its permissions.
    if (auto filled = fill_temporary(*temporary, content, replacing ? &old_info : nullptr); !filled) return filled;
    return move_into_place(*temporary, path);
}

Result<bool> create_file_exclusively(const std::filesystem::path& path, std::string_view content) {
    auto temporary = create_temporary_beside(path);
    if (!temporary) return std::move(temporary).error();
    if (auto filled = fill_temporary(*temporary, content, nullptr); !filled) return std::move(filled).error();
    // link() never replaces: a file made meanwhile by someone else stays.
    const int linked = ::link(temporary->path.c_str(), path.c_str());
    const int saved = errno;
    ::unlink(temporary->path.c_str());
    if (linked != 0) {
        if (saved == EEXIST) return false;
        return Error(error_text(saved));
    }
    sync_folder_of(path);
    return true;
}

Status replace_file_contents(const std::filesystem::path& path, std::string_view content) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) return os_failure(errno);
        // A new file: made whole or not at all, where a plain create would.
        return write_file_atomically(path, content);
    }
    if (!S_ISREG(info.st_mode)) return Error("Not a regular file");
    // The file's own permissions decide, as for a plain write: a read-only
    // file is refused even where its folder would allow a replacement.
    const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return os_failure(errno);
    ::close(probe);
    // A replacement would split hard links and give the file our owner;
    // such a file is written in place, as a plain write would.
    const bool in_place = info.st_nlink > 1 || info.st_uid != ::geteuid();
    if (!in_place) {
        auto temporary = create_temporary_beside(path);
        if (temporary) {
            if (auto filled = fill_temporary(*temporary, content, &info); !filled) return filled;
            return move_into_place(*temporary, path);
        }
        // The folder allows no file beside it: the file itself is writable,
        // so it is written in place.
    }
    return write_whole_file(path, content);
}

std::filesystem::path follow_links(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
        if (n < 0) return path;
        const std::filesystem::path target(std::string(buffer, static_cast<std::size_t>(n)));
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

Result<std::string> read_regular_utf8_file(const std::filesystem::path& path) {
    auto file = ReadableFile::open_regular(path);
    if (!file) return std::move(file).error();
    auto data = read_rest(*file);
    if (data && !utf8::is_valid(*data)) return Error("stream did not contain valid UTF-8");
    return data;
}

void remove_stale_temporaries(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        const std::size_t marker = name.rfind(temporary_marker);
        if (name.empty() || name[0] != '.' || marker == std::string::npos) continue;
        const std::string rest = name.substr(marker + temporary_marker_size);
        const std::size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos) continue;
        pid_t pid = 0;
        const auto parsed = std::from_chars(rest.data(), rest.data() + dash, pid);
        if (parsed.ec != std::errc() || parsed.ptr != rest.data() + dash || pid <= 0) continue;
        // A writer that still runs keeps its file; ours are never stale.
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM) continue;
        ::unlink(entry.path().c_str());
    }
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

Status empty_file(const std::filesystem::path& path) {
    // Looked at before it is opened, so that no device is opened for
    // writing; opened without waiting (a FIFO) and looked at once more, so
    // that what took the file's place meanwhile is not cut either.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return os_failure(errno);
    if (auto regular = regular_file_only(info.st_mode); !regular) return regular;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return os_failure(errno);
    const OwnedFileHandle file(fd);
    if (::fstat(fd, &info) != 0) return os_failure(errno);
    if (auto regular = regular_file_only(info.st_mode); !regular) return regular;
    while (::ftruncate(fd, 0) != 0) {
        if (errno != EINTR) return os_failure(errno);
    }
    return success();
}

}  // namespace tessel::files
