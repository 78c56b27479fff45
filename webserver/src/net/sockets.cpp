/*
 * Gets native handles from the platform layer and hands them to asio socket objects, with both
 * opening and accepting ending in take_over, which settles who owns the handle.
 */
#include "net/sockets.hpp"

#include "platform/files.hpp"
#include "platform/sockets.hpp"

namespace quarlet {
namespace {

using tcp = boost::asio::ip::tcp;

template <class Socket>
tessel::Status take_over(Socket& socket, const tcp& protocol, tessel::platform::NativeSocket native) {
    boost::system::error_code ec;
    socket.assign(protocol, native, ec);
    if (ec) {
        // A failed assign leaves the handle with us, so it is closed here or it would leak;
        // callers must not close it again after an error.
        tessel::platform::close_socket(native);
        return tessel::Error(tessel::files::error_text(ec));
    }
    return tessel::success();
}

template <class Socket>
tessel::Status open_any(Socket& socket, const tcp& protocol) {
    auto native = tessel::platform::open_socket(protocol.family(), protocol.type(), protocol.protocol());
    if (!native) return std::move(native).error();
    return take_over(socket, protocol, *native);
}

}  // namespace

tessel::Status open_socket(tcp::acceptor& socket, const tcp& protocol) { return open_any(socket, protocol); }

tessel::Status open_socket(tcp::socket& socket, const tcp& protocol) { return open_any(socket, protocol); }

tessel::Result<std::optional<tcp::socket>> accept_socket(tcp::acceptor& listener, const tcp& protocol,
                                                         boost::asio::io_context& context) {
    auto native = tessel::platform::accept_connection(listener.native_handle());
    if (!native) return std::move(native).error();
    // Three outcomes: an error, success holding an empty optional when no connection waits, and
    // success holding a socket. Callers must check both layers before using the socket.
    if (!*native) return std::optional<tcp::socket>();
    tcp::socket socket(context);
    if (auto taken = take_over(socket, protocol, **native); !taken) return std::move(taken).error();
    return std::optional<tcp::socket>(std::move(socket));
}

}  // namespace quarlet
