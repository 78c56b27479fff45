#pragma once

// What a server needs of its sockets beyond what the networking library
// offers: sockets that programs the server starts do not inherit, sending a
// file without copying it through the program, and a look at whether the
// peer has gone.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace tessel::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// The networking library makes its sockets without close-on-exec, so that a
// program started meanwhile (by a plugin, say) would inherit them: the
// listening socket would keep the port after the server has gone, and a
// client's connection would stay open. These make them closed on exec from
// the start; the networking library then takes them over.

// A new socket of the given family, type and protocol (the values of the
// networking library's protocol object); fails with the system's text.
Result<NativeSocket> open_socket(int family, int type, int protocol);

// The next connection waiting on a listening socket, or nullopt when none
// waits. A connection that failed while it waited is passed over; other
// failures (out of descriptors, say) carry the system's text.
Result<std::optional<NativeSocket>> accept_connection(NativeSocket listener);

// For a socket that nothing else owns yet.
void close_socket(NativeSocket socket);

// One step of a file send on a non-blocking socket.
struct FileSendStep {
    std::size_t sent = 0;      // bytes the socket took
    bool would_block = false;  // the socket is full: wait until it is writable
};

// Sends up to `count` bytes of the file from `offset`, through the system's
// file-to-socket call where it can and by reading and writing where it
// cannot (a file system without it). A file that ends before `offset +
// count` fails with "unexpected end of file"; other errors carry the
// system's text.
Result<FileSendStep> send_file_part(NativeSocket socket, const files::ReadableFile& file, std::uint64_t offset,
                                    std::size_t count);

// What a socket with nothing expected from the peer holds, without taking it.
enum class PeerState {
    quiet,      // nothing to read
    sent_data,  // bytes are waiting
    closed,     // the peer closed its side, reset the connection, or it failed
};
PeerState peek_peer(NativeSocket socket);

// A count that grows while data moves on the connection in either direction
// (bytes the peer has acknowledged plus bytes received); nullopt when the
// system cannot tell.
std::optional<std::uint64_t> transfer_progress(NativeSocket socket);

}  // namespace tessel::platform
