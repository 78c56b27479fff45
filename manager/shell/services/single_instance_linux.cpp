#include "services/single_instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <thread>

#include "platform/files.hpp"

namespace tessel::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* lock_name = "instance.lock";
constexpr const char* socket_name = "instance.sock";
constexpr std::size_t max_message = SingleInstance::max_message;
// The first copy's answer: "exit with code 0".
constexpr char exit_zero = '0';
// A peer that does not finish its message in this time is dropped.
constexpr guint peer_timeout_ms = 5000;

std::string system_error(std::string_view what, const std::filesystem::path& path, int error_number) {
    return std::string(what) + " " + path.string() + ": " + files::error_text(error_number);
}

// Makes the folder with mode 0700, and the missing folders above it (as a
// cache folder that does not exist yet).
int make_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return 0;
    if (errno != ENOENT || folder.parent_path() == folder || folder.parent_path().empty()) return errno;
    if (const int failed = make_folder(folder.parent_path()); failed != 0) return failed;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

// The folder as a descriptor, after it has been made or found private: a
// folder (not a link) owned by this user, with no access for others. One
// of ours that others may reach (made by hand, or under a loose umask) is
// closed to them.
Result<int> open_private_folder(const std::filesystem::path& folder) {
    if (const int failed = make_folder(folder); failed != 0) return Error(system_error("cannot create", folder, failed));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error(system_error("cannot open the folder", folder, errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int saved = errno;
        ::close(fd);
        return Error(system_error("cannot examine", folder, saved));
    }
    std::string refusal;
    if (info.st_uid != ::geteuid()) {
        refusal = "is not owned by this user";
    } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        refusal = "is open to other users and cannot be closed to them: " + files::error_text(errno);
    }
    if (!refusal.empty()) {
        ::close(fd);
        return Error("refusing the single-instance folder " + folder.string() + ": it " + refusal);
    }
    return fd;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return Error("the socket path is too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

void put_u32(std::string& out, std::uint32_t value) {
    const std::uint32_t net = htonl(value);
    out.append(reinterpret_cast<const char*>(&net), 4);
}

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t net = 0;
    std::memcpy(&net, bytes.data() + at, 4);
    return ntohl(net);
}

// Sends the whole message and waits for the one-byte answer. True when the
// first copy answered "exit with code 0".
bool hand_over(int fd, const std::string& message, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd writable{fd, POLLOUT, 0};
        (void)::poll(&writable, 1, static_cast<int>(left));
    }
    for (;;) {
        char answer = 0;
        const ssize_t n = ::recv(fd, &answer, 1, MSG_DONTWAIT);
        if (n == 1) return answer == exit_zero;
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd readable{fd, POLLIN, 0};
        (void)::poll(&readable, 1, static_cast<int>(left));
    }
}

// The lock file, this user's own: one that someone else put there while
// the folder was open to others is replaced.
int open_lock_file(int folder_fd) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::openat(folder_fd, lock_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno != ELOOP) return -1;
        } else {
            struct stat info {};
            if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && S_ISREG(info.st_mode)) return fd;
            ::close(fd);
        }
        if (::unlinkat(folder_fd, lock_name, 0) != 0 && errno != ENOENT) return -1;
    }
    errno = EPERM;
    return -1;
}

// The first copy's socket is this user's: the request goes to no one else.
bool served_by_this_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::geteuid();
}

// Asks the copy listening at the address to come forward; true once it has
// answered. A full queue (EAGAIN) or no listener yet: false, to be tried
// again.
bool ask_first_copy(const sockaddr_un& address, const std::string& message, Clock::time_point deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const bool done = connected && served_by_this_user(fd) && hand_over(fd, message, deadline);
    ::close(fd);
    return done;
}

// The lock file in the application's data folder, made with the folders
// above it when missing. The folder may be a link (a data folder moved
// elsewhere); the lock file may not.
Result<int> open_data_lock(const std::filesystem::path& data_folder) {
    if (const int failed = make_folder(data_folder); failed != 0) {
        return Error(system_error("cannot create", data_folder, failed));
    }
    const int folder_fd = ::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return Error(system_error("cannot open the folder", data_folder, errno));
    const int fd = open_lock_file(folder_fd);
    const int saved = errno;
    ::close(folder_fd);
    if (fd < 0) return Error(system_error("cannot open", data_folder / lock_name, saved));
    return fd;
}

// The first copy's socket, as it notes it in the data folder's lock file
// for copies whose runtime folder is another.
void note_socket(int lock_fd, const std::string& path) {
    if (::ftruncate(lock_fd, 0) != 0) return;
    (void)::pwrite(lock_fd, path.data(), path.size(), 0);
}

// What the first copy noted; empty while it has noted nothing yet.
std::string noted_socket(int lock_fd) {
    char buffer[sizeof(sockaddr_un::sun_path)];
    const ssize_t n = ::pread(lock_fd, buffer, sizeof buffer, 0);
    if (n <= 0 || buffer[0] != '/') return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::filesystem::path user_cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') return cache;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".cache";
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir) / ".cache";
    }
    return {};
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string host(name);
    for (char& c : host) {
        if (c == '/') c = '_';
    }
    return host;
}

}  // namespace

std::string encode_handover(const std::vector<std::string>& args, const std::string& cwd) {
    std::string payload;
    put_u32(payload, static_cast<std::uint32_t>(args.size()));
    for (const auto& arg : args) {
        put_u32(payload, static_cast<std::uint32_t>(arg.size()));
        payload += arg;
    }
    put_u32(payload, static_cast<std::uint32_t>(cwd.size()));
    payload += cwd;
    std::string message;
    put_u32(message, static_cast<std::uint32_t>(payload.size()));
    return message + payload;
}

Result<std::optional<Handover>> decode_handover(std::string_view bytes) {
    const std::optional<Handover> incomplete;
    if (bytes.size() < 4) return incomplete;
    const std::size_t size = get_u32(bytes, 0);
    if (size > max_message) return Error("the handover message is too long");
    if (bytes.size() < 4 + size) return incomplete;
    if (bytes.size() > 4 + size) return Error("bytes after the handover message");
    const std::string_view payload = bytes.substr(4, size);
    std::size_t at = 0;
    const auto text = [&]() -> std::optional<std::string> {
        if (payload.size() - at < 4) return std::nullopt;
        const std::size_t length = get_u32(payload, at);
        at += 4;
        if (payload.size() - at < length) return std::nullopt;
        std::string value(payload.substr(at, length));
        at += length;
        return value;
    };
    if (payload.size() < 4) return Error("a malformed handover message");
    const std::size_t count = get_u32(payload, 0);
    at = 4;
    // Each argument takes at least its 4-byte length.
    if (count > (payload.size() - at) / 4) return Error("a malformed handover message");
    std::vector<std::string> args;
    args.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto arg = text();
        if (!arg) return Error("a malformed handover message");
        args.push_back(std::move(*arg));
    }
    auto cwd = text();
    if (!cwd || at != payload.size()) return Error("a malformed handover message");
    return std::optional(Handover{std::move(args), std::move(*cwd)});
}

std::filesystem::path single_instance_folder(std::string_view app_id) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / app_id;
    const std::filesystem::path cache = user_cache_folder();
    if (!cache.empty()) return cache / (std::string(app_id) + "-" + host_name());
    // No home folder at all: a per-user name in /tmp, checked like the
    // others (one that someone else made there is refused).
    return std::filesystem::path("/tmp") / (std::string(app_id) + "-" + std::to_string(::geteuid()));
}

// The first copy's side: accepts later copies on the main context, reads
// their message and answers.
struct SingleInstance::Listener {
    struct Peer {
        Listener* owner = nullptr;
        int fd = -1;
        std::string received;
        GSource* readable = nullptr;
        GSource* timeout = nullptr;
    };

    Callback callback;
    int listen_fd = -1;
    GSource* accepting = nullptr;
    bool closing = false;
    std::map<Peer*, std::unique_ptr<Peer>> peers;

    ~Listener() {
        closing = true;
        while (!peers.empty()) drop(peers.begin()->first);
        stop_accepting();
    }

    void start_accepting() {
        if (accepting == nullptr && !closing) accepting = watch(listen_fd, on_incoming, this);
    }

    // With max_peers being read, the next wait in the socket's queue.
    void stop_accepting() {
        if (accepting == nullptr) return;
        g_source_destroy(accepting);
        g_source_unref(accepting);
        accepting = nullptr;
    }

    static GSource* watch(int fd, GUnixFDSourceFunc on_ready, gpointer data) {
        GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
        g_source_set_callback(source, G_SOURCE_FUNC(on_ready), data, nullptr);
        g_source_attach(source, g_main_context_get_thread_default());
        return source;
    }

    void drop(Peer* peer) {
        auto owned = std::move(peers.at(peer));
        peers.erase(peer);
        g_source_destroy(owned->readable);
        g_source_unref(owned->readable);
        g_source_destroy(owned->timeout);
        g_source_unref(owned->timeout);
        ::close(owned->fd);
        if (peers.size() < max_peers) start_accepting();
    }

    static gboolean on_incoming(gint, GIOCondition, gpointer data) {
        auto& self = *static_cast<Listener*>(data);
        for (;;) {
            if (self.peers.size() >= max_peers) {
                self.stop_accepting();
                return G_SOURCE_REMOVE;
            }
            const int fd = ::accept4(self.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;
            }
            // Only this user's own copies may hand over.
            ucred peer_credentials{};
            socklen_t length = sizeof peer_credentials;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer_credentials, &length) != 0 ||
                peer_credentials.uid != ::geteuid()) {
                ::close(fd);
                continue;
            }
            auto peer = std::make_unique<Peer>();
            peer->owner = &self;
            peer->fd = fd;
            peer->readable = watch(fd, on_peer_readable, peer.get());
            peer->timeout = g_timeout_source_new(peer_timeout_ms);
            g_source_set_callback(peer->timeout, on_peer_timeout, peer.get(), nullptr);
            g_source_attach(peer->timeout, g_main_context_get_thread_default());
            Peer* key = peer.get();
            self.peers.emplace(key, std::move(peer));
        }
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_peer_timeout(gpointer data) {
        auto* peer = static_cast<Peer*>(data);
        peer->owner->drop(peer);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_peer_readable(gint, GIOCondition, gpointer data) {
        auto* peer = static_cast<Peer*>(data);
        Listener& self = *peer->owner;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(peer->fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
            if (n <= 0) {
                // Gone before the message was complete.
                self.drop(peer);
                return G_SOURCE_REMOVE;
            }
            peer->received.append(buffer, static_cast<std::size_t>(n));
            auto decoded = decode_handover(peer->received);
            if (!decoded) {
                self.drop(peer);
                return G_SOURCE_REMOVE;
            }
            if (!*decoded) continue;
            // What the message holds is not used: the request is its coming.
            (void)::send(peer->fd, &exit_zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            self.drop(peer);
            // The callback is application code; no exception may cross GLib.
            try {
                if (self.callback) self.callback();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "second-instance handler failed: %s\n", e.what());
            }
            return G_SOURCE_REMOVE;
        }
    }
};

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(std::string_view app_id, SingleInstanceOptions options) {
    const std::filesystem::path folder =
        std::filesystem::absolute(options.folder ? *options.folder : single_instance_folder(app_id));
    auto folder_fd = open_private_folder(folder);
    if (!folder_fd) return std::move(folder_fd).error();
    const int lock_fd = open_lock_file(*folder_fd);
    const int lock_errno = errno;
    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    instance->socket_path_ = folder / socket_name;
    if (lock_fd < 0) {
        ::close(*folder_fd);
        return Error(system_error("cannot open", folder / lock_name, lock_errno));
    }
    instance->lock_fd_ = lock_fd;
    const auto fail = [&](std::string message) -> Result<std::unique_ptr<SingleInstance>> {
        ::close(*folder_fd);
        return Error(std::move(message));
    };
    auto address = socket_address(instance->socket_path_);
    if (!address) return fail(address.error().message);
    if (options.data_folder) {
        // A data folder that cannot take the lock (read-only, say) does not
        // stop the start: the runtime folder's lock still holds.
        if (auto data_lock = open_data_lock(*options.data_folder)) instance->data_lock_fd_ = *data_lock;
    }

    const std::string message = encode_handover({}, {});
    const auto deadline = Clock::now() + options.handover_timeout;
    bool runtime_locked = false;
    for (;;) {
        if (!runtime_locked) {
            if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
                runtime_locked = true;
            } else if (errno != EWOULDBLOCK && errno != EINTR) {
                return fail(system_error("cannot lock", folder / lock_name, errno));
            } else if (ask_first_copy(*address, message, deadline)) {
                // Another copy holds the lock and has taken the request. (Its
                // socket may not be listening yet, or it may have just
                // ended; then the lock is tried again.)
                ::close(*folder_fd);
                return instance;  // not the first: the caller exits with code 0
            }
        }
        if (runtime_locked) {
            const int data_lock_fd = instance->data_lock_fd_;
            if (data_lock_fd < 0 || ::flock(data_lock_fd, LOCK_EX | LOCK_NB) == 0) {
                // The first copy. A socket file left by a copy that crashed goes.
                (void)::unlinkat(*folder_fd, socket_name, 0);
                ::close(*folder_fd);
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (fd < 0) return Error(system_error("cannot make the socket", instance->socket_path_, errno));
                if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
                    ::listen(fd, 16) != 0) {
                    const int saved = errno;
                    ::close(fd);
                    return Error(system_error("cannot listen on", instance->socket_path_, saved));
                }
                instance->listen_fd_ = fd;
                if (data_lock_fd >= 0) note_socket(data_lock_fd, instance->socket_path_.string());
                return instance;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                return fail(system_error("cannot lock", *options.data_folder / lock_name, errno));
            }
            // A copy with another runtime folder supervises the same data:
            // its socket is the one noted in the data folder's lock file.
            if (const std::string noted = noted_socket(data_lock_fd); !noted.empty()) {
                const auto other = socket_address(noted);
                if (other && ask_first_copy(*other, message, deadline)) {
                    ::close(*folder_fd);
                    return instance;
                }
            }
        }
        if (Clock::now() >= deadline) return fail("another copy of the program runs but did not take over the start");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void SingleInstance::listen(Callback on_second_instance) {
    if (!is_first() || listener_) return;
    listener_ = std::make_unique<Listener>();
    listener_->callback = std::move(on_second_instance);
    listener_->listen_fd = listen_fd_;
    listener_->start_accepting();
}

SingleInstance::~SingleInstance() {
    listener_.reset();
    if (listen_fd_ >= 0) {
        // Still ours while the lock is held.
        (void)::unlink(socket_path_.c_str());
        ::close(listen_fd_);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
    if (data_lock_fd_ >= 0) ::close(data_lock_fd_);
}

}  // namespace tessel::shell
