#include "net/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <string>

#include "platform/files.hpp"
#include "http/http1.hpp"
#include "support/log.hpp"

namespace quarlet {
namespace {

using tcp = asio::ip::tcp;
using asio::use_awaitable;

bool transient_accept_error(const error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == errc::too_many_files_open_in_system || ec == errc::protocol_error ||
           ec == errc::operation_not_permitted;
}

}  // namespace

tessel::Result<tcp::acceptor> bind_localhost(asio::io_context& context, std::int32_t port) {
    if (port < 0 || port > 65535) return tessel::Error("invalid port value");
    tcp::resolver resolver(context);
    error_code ec;
    const auto results = resolver.resolve("localhost", std::to_string(port),
                                          tcp::resolver::numeric_service | tcp::resolver::address_configured, ec);
    if (ec) return tessel::Error(ec.message());
    std::optional<error_code> last_error;
    for (const auto& entry : results) {
        tcp::acceptor acceptor(context);
        const tcp::endpoint endpoint = entry.endpoint();
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
        last_error = ec;
    }
    if (last_error) return tessel::Error(tessel::files::error_text(*last_error));
    return tessel::Error("could not resolve to any address");
}

HttpServer::HttpServer(Runtime& runtime, tcp::acceptor acceptor, std::shared_ptr<const Service> service,
                       ShutdownSignal& shutdown)
    : runtime_(runtime), acceptor_(std::move(acceptor)), service_(std::move(service)), shutdown_(shutdown) {}

tessel::Status HttpServer::run() {
    auto& accept_context = runtime_.context(0);
    // The acceptor was opened on the start-up context; serve it from worker 0.
    const auto protocol = acceptor_.local_endpoint().protocol();
    tcp::acceptor acceptor(accept_context, protocol, acceptor_.release());

    std::promise<void> accepting_done;
    auto accept_loop = [](tcp::acceptor& acceptor, Runtime& runtime, std::shared_ptr<const Service> service,
                          ConnectionRegistry& registry) -> asio::awaitable<void> {
        for (;;) {
            auto& worker = runtime.next_context();
            auto [ec, socket] = co_await acceptor.async_accept(worker, asio::as_tuple(use_awaitable));
            if (ec) {
                if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
                if (transient_accept_error(ec)) {
                    // Out of descriptors or a connection gone before accept:
                    // wait a moment and go on accepting.
                    asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(20));
                    co_await pause.async_wait(asio::as_tuple(use_awaitable));
                }
                continue;
            }
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto ticket = registry.add();
            asio::co_spawn(worker, serve_http1(std::move(socket), beast::flat_buffer(), service, std::move(ticket)),
                           asio::detached);
        }
    };
    asio::co_spawn(accept_context, accept_loop(acceptor, runtime_, service_, registry_),
                   [&accepting_done](std::exception_ptr) { accepting_done.set_value(); });

    // The graceful-stop task: waits for the signal, closes the listener and
    // tells every connection to finish.
    std::promise<void> stop_announced;
    asio::co_spawn(
        accept_context,
        [](ShutdownSignal& shutdown, tcp::acceptor& acceptor, ConnectionRegistry& registry) -> asio::awaitable<void> {
            co_await shutdown.wait();
            log::event(log::Level::trace, "webserver::serve", "signal received, starting graceful shutdown");
            error_code ignored;
            acceptor.close(ignored);
            registry.stop_all();
        }(shutdown_, acceptor, registry_),
        [&stop_announced](std::exception_ptr) { stop_announced.set_value(); });

    // Everything the two tasks refer to lives in this frame until both ended.
    accepting_done.get_future().wait();
    stop_announced.get_future().wait();
    registry_.wait_until_empty();
    return tessel::success();
}

}  // namespace quarlet
