#include "net/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <future>
#include <string>

#include "net/connection.hpp"
#include "net/limits.hpp"
#include "net/tasks.hpp"
#include "platform/files.hpp"
#include "support/log.hpp"

namespace quarlet {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// After a failed accept the loop waits before it tries again, longer each
// time the failure repeats (out of descriptors, say), so that it does not
// spin on an error that only time mends.
constexpr auto first_pause = 10ms;
constexpr auto longest_pause = 1s;

// What the connections still open get once the stop's time is up and they
// have been closed.
constexpr auto closing_time = 2s;

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, Runtime& runtime,
                                         std::shared_ptr<const Service> service,
                                         std::shared_ptr<ConnectionRegistry> registry) {
    std::chrono::milliseconds pause{0};
    for (;;) {
        auto& worker = runtime.next_context();
        auto [ec, socket] = co_await acceptor.async_accept(worker, nothrow);
        if (ec) {
            if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
            pause = std::clamp(pause * 2, std::chrono::milliseconds(first_pause), std::chrono::milliseconds(longest_pause));
            log::event(log::Level::debug, "webserver::serve", "accepting failed: {}; trying again in {} ms",
                       ec.message(), pause.count());
            asio::steady_timer wait(acceptor.get_executor(), pause);
            co_await wait.async_wait(nothrow);
            continue;
        }
        pause = std::chrono::milliseconds(0);
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto ticket = registry->add();
        spawn_task(worker.get_executor(), serve_connection(std::move(socket), service, std::move(ticket)), "connection");
    }
}

}  // namespace

tessel::Result<tcp::acceptor> bind_localhost(asio::io_context& context, std::int32_t port) {
    if (port < 0 || port > 65535) return tessel::Error("invalid port value");
    tcp::resolver resolver(context);
    error_code ec;
    // The plain resolver's answer, in its order: no address is left out for
    // want of a configured interface of its family.
    const auto results = resolver.resolve("localhost", std::to_string(port), tcp::resolver::numeric_service, ec);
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

    // Both tasks refer to `acceptor`, which lives in this frame until they
    // have ended.
    std::promise<void> accepting_done;
    asio::co_spawn(accept_context, accept_connections(acceptor, runtime_, service_, registry_),
                   [&accepting_done](std::exception_ptr failure) {
                       report_task_end("accepting connections", failure);
                       accepting_done.set_value();
                   });

    // The graceful-stop task: waits for the signal, closes the listener and
    // tells every connection to finish.
    std::promise<void> stop_announced;
    asio::co_spawn(
        accept_context,
        [](ShutdownSignal& shutdown, tcp::acceptor& acceptor,
           std::shared_ptr<ConnectionRegistry> registry) -> asio::awaitable<void> {
            co_await shutdown.wait();
            log::event(log::Level::trace, "webserver::serve", "signal received, starting graceful shutdown");
            error_code ignored;
            acceptor.close(ignored);
            registry->stop_all();
        }(shutdown_, acceptor, registry_),
        [&stop_announced](std::exception_ptr failure) {
            report_task_end("graceful shutdown", failure);
            stop_announced.set_value();
        });

    accepting_done.get_future().wait();
    stop_announced.get_future().wait();
    if (!registry_->wait_until_empty(limits::stop)) {
        log::event(log::Level::debug, "webserver::serve", "closing the connections left after {} s",
                   std::chrono::duration_cast<std::chrono::seconds>(limits::stop).count());
        registry_->close_all();
        (void)registry_->wait_until_empty(closing_time);
    }
    return tessel::success();
}

}  // namespace quarlet
