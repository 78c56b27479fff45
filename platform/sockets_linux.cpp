/*
 * Wraps the Linux socket calls a server needs, turning errno into error text or a state the caller
 * can act on. Calls interrupted by a signal are retried in place, while a socket that is not ready
 * is reported back, so waiting is left to the caller. A file goes out in steps: the caller adds
 * each step's sent bytes to its offset before the next call, since no position is kept here
 * between calls.
 */
#include "platform/sockets.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

namespace tessel::platform {

Result<NativeSocket> open_socket(int family, int type, int protocol) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return Error(files::error_text(errno));
    return fd;
}

Result<std::optional<NativeSocket>> accept_connection(NativeSocket listener) {
    for (;;) {
        // The accepted socket does not take close-on-exec from the listener, so the flag is given
        // again.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::optional<NativeSocket>(fd);
        switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            // Compiled only where the values differ, as two equal case labels are an error.
            case EWOULDBLOCK:
#endif
                return std::optional<NativeSocket>();
            // Interrupted, or the connection failed before it was taken:
            // Linux reports the latter on accept, as the next one's error.
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case ENETUNREACH:
                continue;
            default:
                return Error(files::error_text(errno));
        }
    }
}

void close_socket(NativeSocket socket) { ::close(socket); }

Result<FileSendStep> send_file_part(NativeSocket socket, const files::ReadableFile& file, std::uint64_t offset,
                                    std::size_t count) {
    off_t position = static_cast<off_t>(offset);
    for (;;) {
        // `count` must be above zero, or the 0 returned would read as the end of the file. This
        // call has no counterpart to MSG_NOSIGNAL, so a vanished peer raises SIGPIPE unless the
        // process handles it.
        const ssize_t n = ::sendfile(socket, file.native_handle(), &position, count);
        if (n > 0) return FileSendStep{static_cast<std::size_t>(n), false};
        if (n == 0) return Error("unexpected end of file");
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return FileSendStep{0, true};
        if (errno == EINVAL || errno == ENOSYS) break;  // no sendfile for this file: copy it
        return Error(files::error_text(errno));
    }
    std::array<char, 64 * 1024> buffer;
    const std::size_t wanted = std::min(count, buffer.size());
    auto got = file.read_at(offset, std::span(buffer.data(), wanted));
    if (!got) return std::move(got).error();
    if (*got == 0) return Error("unexpected end of file");
    for (;;) {
        // The socket may take less than was read: of 65,536 bytes it may take 20,000, and the next
        // step reads the rest again from `offset` + 20,000.
        const ssize_t n = ::send(socket, buffer.data(), *got, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return FileSendStep{static_cast<std::size_t>(n), false};
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return FileSendStep{0, true};
        return Error(files::error_text(errno));
    }
}

PeerState peek_peer(NativeSocket socket) {
    char byte = 0;
    for (;;) {
        const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // Unread bytes come before the end of the stream, so a peer that sent data and then closed
        // still counts as sent_data.
        if (n > 0) return PeerState::sent_data;
        if (n == 0) return PeerState::closed;
        if (errno == EINTR) continue;
        return errno == EAGAIN ? PeerState::quiet : PeerState::closed;
    }
}

std::optional<std::uint64_t> transfer_progress(NativeSocket socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    // Kernels older than 4.2 fill in less than these counters.
    if (size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
    return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

}  // namespace tessel::platform
