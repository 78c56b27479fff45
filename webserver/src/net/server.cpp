#include "net/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <vector>
#include <future>
#include <string>

#include "net/connection.hpp"
#include "net/limits.hpp"
#include "net/tasks.hpp"
#include "net/wakeup.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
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

// Connections taken from the listening queue in one go before the worker
// turns to its other work: a burst is shared by the workers that are free.
constexpr int accept_batch = 32;

// After a burst of connections has gone, the memory it used is given back
// once no connection has ended for this long...
constexpr auto quiet_before_trim = 1s;
// ...when at least this many have ended since the last time.
constexpr std::uint64_t ended_before_trim = 64;

// One worker's accepting: its own descriptor of the shared listening
// socket, watched by its own event loop, so that a connection goes to a
// worker that is free to take it and stays there. A busy worker takes no
// new connections meanwhile; the others do.
asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<const Service> service,
                                         std::shared_ptr<ConnectionRegistry> registry) {
    const auto executor = acceptor.get_executor();
    std::chrono::milliseconds pause{0};
    error_code ec;
    acceptor.non_blocking(true, ec);
    for (;;) {
        auto [accept_ec, socket] = co_await acceptor.async_accept(nothrow);
        for (int taken = 0; !accept_ec; ++taken) {
            pause = std::chrono::milliseconds(0);
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto ticket = registry->add();
            spawn_task(executor, serve_connection(std::move(socket), service, std::move(ticket)), "connection");
            if (taken + 1 >= accept_batch) break;
            socket = tcp::socket(executor);
            acceptor.accept(socket, accept_ec);
            if (accept_ec == asio::error::would_block || accept_ec == asio::error::try_again) break;
        }
        if (!accept_ec || accept_ec == asio::error::would_block || accept_ec == asio::error::try_again) continue;
        if (!acceptor.is_open() || accept_ec == asio::error::operation_aborted) co_return;
        pause = std::clamp(pause * 2, std::chrono::milliseconds(first_pause), std::chrono::milliseconds(longest_pause));
        log::event(log::Level::debug, "webserver::serve", "accepting failed: {}; trying again in {} ms",
                   accept_ec.message(), pause.count());
        asio::steady_timer wait(executor, pause);
        co_await wait.async_wait(nothrow);
    }
}

// Gives memory back to the system when a burst of connections is over.
asio::awaitable<void> trim_after_bursts(std::shared_ptr<ConnectionRegistry> registry) {
    const auto executor = co_await asio::this_coro::executor;
    Wakeup ended(executor);
    std::uint64_t at_last_trim = registry->ended();
    for (;;) {
        registry->on_next_end([ended] { ended.notify(); });
        co_await ended.wait();
        // Wait for a quiet moment: trimming in the middle of a burst would
        // only hand back what is taken again at once.
        std::uint64_t seen = registry->ended();
        asio::steady_timer timer(executor);
        for (;;) {
            timer.expires_after(quiet_before_trim);
            const auto [ec] = co_await timer.async_wait(nothrow);
            if (ec) co_return;
            const std::uint64_t now = registry->ended();
            if (now == seen) break;
            seen = now;
        }
        if (seen - at_last_trim >= ended_before_trim) {
            tessel::platform::release_free_memory();
            at_last_trim = seen;
        }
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
    auto& control_context = runtime_.context(0);
    const auto protocol = acceptor_.local_endpoint().protocol();
    const auto listening = acceptor_.native_handle();

    // One acceptor per worker, each on a descriptor of its own for the one
    // listening socket. They live in this frame until their tasks have ended.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    for (std::size_t i = 0; i < runtime_.size(); ++i) {
        auto descriptor = i == 0 ? tessel::Result<tessel::platform::NativeSocket>(acceptor_.release())
                                 : tessel::platform::duplicate_socket(listening);
        if (!descriptor) {
            // Fewer acceptors only means fewer workers take new connections.
            log::event(log::Level::debug, "webserver::serve", "no acceptor for worker {}: {}", i,
                       descriptor.error().message);
            continue;
        }
        acceptors.push_back(std::make_unique<tcp::acceptor>(runtime_.context(i), protocol, *descriptor));
    }

    std::atomic<std::size_t> accepting{acceptors.size()};
    std::promise<void> accepting_done;
    for (auto& acceptor : acceptors) {
        asio::co_spawn(acceptor->get_executor(), accept_connections(*acceptor, service_, registry_),
                       [&accepting, &accepting_done](std::exception_ptr failure) {
                           report_task_end("accepting connections", failure);
                           if (accepting.fetch_sub(1) == 1) accepting_done.set_value();
                       });
    }
    spawn_task(control_context.get_executor(), trim_after_bursts(registry_), "giving memory back");

    // The graceful-stop task: waits for the signal, closes the listeners and
    // tells every connection to finish.
    std::promise<void> stop_announced;
    asio::co_spawn(
        control_context,
        [](ShutdownSignal& shutdown, std::vector<std::unique_ptr<tcp::acceptor>>& acceptors,
           std::shared_ptr<ConnectionRegistry> registry) -> asio::awaitable<void> {
            co_await shutdown.wait();
            log::event(log::Level::trace, "webserver::serve", "signal received, starting graceful shutdown");
            // Each acceptor is closed on its own worker.
            for (auto& acceptor : acceptors) {
                asio::post(acceptor->get_executor(), [a = acceptor.get()] {
                    error_code ignored;
                    a->close(ignored);
                });
            }
            registry->stop_all();
        }(shutdown_, acceptors, registry_),
        [&stop_announced](std::exception_ptr failure) {
            report_task_end("graceful shutdown", failure);
            stop_announced.set_value();
        });

    if (!acceptors.empty()) accepting_done.get_future().wait();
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
