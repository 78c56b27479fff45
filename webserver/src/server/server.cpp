#include "server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <vector>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <string>

#include "server/connection.hpp"
#include "net/limits.hpp"
#include "net/sockets.hpp"
#include "net/tasks.hpp"
#include "net/wakeup.hpp"
#include "platform/process.hpp"
#include "platform/files.hpp"
#include "support/log.hpp"

namespace quarlet {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// After a failed accept the loop waits before it tries again, longer each
// time the failure repeats (out of descriptors, say), so that it does not
// spin on an error that only time mends; the connections wait in the
// listening queue meanwhile and are taken as soon as a try succeeds.
constexpr auto first_pause = 10ms;
constexpr auto longest_pause = 250ms;

// What the connections still open get once the stop's time is up and they
// have been closed.
constexpr auto closing_time = 2s;

// Connections taken from the listening queue in one go before the
// accepting thread looks at its other work (the stop).
constexpr int accept_batch = 64;

// After a burst of connections has gone, the memory it used is given back
// once no connection has ended for this long...
constexpr auto quiet_before_trim = 1s;
// ...when at least this many have ended since the last time.
constexpr std::uint64_t ended_before_trim = 64;

// Accepted connections on their way to one worker: the accepting thread
// puts them in, the worker takes them out, woken once per batch.
class Inbox : public std::enable_shared_from_this<Inbox> {
public:
    Inbox(asio::io_context& worker, std::shared_ptr<const Service> service, std::shared_ptr<ConnectionRegistry> registry)
        : worker_(worker), service_(std::move(service)), registry_(std::move(registry)) {
        // The worker's event loop makes descriptors of its own for its first
        // socket. Made now, they cannot be missing when a connection comes
        // after the process has run out of them.
        tcp::socket first(worker_);
    }

    asio::io_context& worker() { return worker_; }

    // On the accepting thread.
    void deliver(tcp::socket socket) {
        {
            std::lock_guard lock(mutex_);
            sockets_.push_back(std::move(socket));
            if (posted_) return;
            posted_ = true;
        }
        asio::post(worker_, [self = shared_from_this()] { self->take(); });
    }

private:
    // On the worker.
    void take() {
        std::vector<tcp::socket> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(sockets_);
            posted_ = false;
        }
        for (auto& socket : batch) serve_connection(std::move(socket), service_, registry_->add());
    }

    asio::io_context& worker_;
    std::shared_ptr<const Service> service_;
    std::shared_ptr<ConnectionRegistry> registry_;
    std::mutex mutex_;
    std::vector<tcp::socket> sockets_;
    bool posted_ = false;
};

// Accepts on a thread of its own, which serves no connection, so that a
// burst never waits in the listening queue behind a busy worker; hands the
// connections to the workers in turn. (The socket's bookkeeping in the
// event loop that asio keeps for reuse is made here, packed together
// rather than between the connections' own memory, which can then go back
// to the system when they close.) The sockets are taken by the server's own
// accept, which makes them closed on exec (net/sockets.hpp).
asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, tcp protocol,
                                         std::vector<std::shared_ptr<Inbox>> inboxes) {
    const auto executor = acceptor.get_executor();
    std::size_t next = 0;
    std::chrono::milliseconds pause{0};
    bool queue_empty = true;
    for (;;) {
        if (queue_empty) {
            const auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, nothrow);
            if (!acceptor.is_open() || wait_ec == asio::error::operation_aborted) co_return;
        } else {
            // A full batch was taken: the stop may be waiting to run.
            co_await asio::post(executor, asio::use_awaitable);
            if (!acceptor.is_open()) co_return;
        }
        std::optional<std::string> failure;
        queue_empty = false;
        try {
            for (int taken = 0; taken < accept_batch; ++taken) {
                auto& inbox = *inboxes[next % inboxes.size()];
                auto accepted = accept_socket(acceptor, protocol, inbox.worker());
                if (!accepted) {
                    failure = accepted.error().message;
                    break;
                }
                if (!*accepted) {
                    queue_empty = true;
                    break;
                }
                ++next;
                pause = std::chrono::milliseconds(0);
                error_code ignored;
                (*accepted)->set_option(tcp::no_delay(true), ignored);
                inbox.deliver(std::move(**accepted));
            }
        } catch (const boost::system::system_error& e) {
            // asio throws where it cannot make the descriptors of its own
            // that a socket needs: a failed accept like any other.
            failure = e.code().message();
        }
        if (!failure) continue;
        queue_empty = true;
        // The first failure of a run is told; the tries after it are not.
        const bool first_failure = pause.count() == 0;
        pause = std::clamp(pause * 2, std::chrono::milliseconds(first_pause), std::chrono::milliseconds(longest_pause));
        log::event(first_failure ? log::Level::error : log::Level::debug, "webserver::serve",
                   "accepting a connection failed: {}; trying again", *failure);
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
    std::optional<std::string> last_error;
    for (const auto& entry : results) {
        tcp::acceptor acceptor(context);
        const tcp::endpoint endpoint = entry.endpoint();
        if (auto opened = open_socket(acceptor, endpoint.protocol()); !opened) {
            last_error = opened.error().message;
            continue;
        }
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
        last_error = tessel::files::error_text(ec);
    }
    if (last_error) return tessel::Error(*last_error);
    return tessel::Error("could not resolve to any address");
}

HttpServer::HttpServer(Runtime& runtime, tcp::acceptor acceptor, std::shared_ptr<const Service> service,
                       ShutdownSignal& shutdown)
    : runtime_(runtime), acceptor_(std::move(acceptor)), service_(std::move(service)), shutdown_(shutdown) {}

tessel::Status HttpServer::run() {
    auto& control_context = runtime_.context(0);
    asio::io_context accept_context{1};
    const auto protocol = acceptor_.local_endpoint().protocol();
    tcp::acceptor acceptor(accept_context, protocol, acceptor_.release());

    std::vector<std::shared_ptr<Inbox>> inboxes;
    for (std::size_t i = 0; i < runtime_.size(); ++i) {
        inboxes.push_back(std::make_shared<Inbox>(runtime_.context(i), service_, registry_));
    }
    // `acceptor` lives in this frame until the accepting task has ended.
    std::promise<void> accepting_done;
    asio::co_spawn(accept_context, accept_connections(acceptor, protocol, std::move(inboxes)),
                   [&accepting_done](std::exception_ptr failure) {
                       report_task_end("accepting connections", failure);
                       accepting_done.set_value();
                   });
    std::thread accepting([&accept_context] {
        for (;;) {
            try {
                accept_context.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "task failed: %s\n", e.what());
            }
        }
    });
    spawn_task(control_context.get_executor(), trim_after_bursts(registry_), "giving memory back");

    // The graceful-stop task: waits for the signal, closes the listener and
    // tells every connection to finish.
    std::promise<void> stop_announced;
    asio::co_spawn(
        control_context,
        [](ShutdownSignal& shutdown, tcp::acceptor& acceptor, std::shared_ptr<ConnectionRegistry> registry)
            -> asio::awaitable<void> {
            co_await shutdown.wait();
            log::event(log::Level::trace, "webserver::serve", "signal received, starting graceful shutdown");
            // The listener is closed on its own thread.
            asio::post(acceptor.get_executor(), [&acceptor] {
                error_code ignored;
                acceptor.close(ignored);
            });
            registry->stop_all();
        }(shutdown_, acceptor, registry_),
        [&stop_announced](std::exception_ptr failure) {
            report_task_end("graceful shutdown", failure);
            stop_announced.set_value();
        });

    accepting_done.get_future().wait();
    accepting.join();
    stop_announced.get_future().wait();
    // Exchanges in progress run to their end, however long; a peer that has
    // stopped taking or sending data is not waited for.
    if (!registry_->drain(limits::stop, closing_time)) {
        log::event(log::Level::debug, "webserver::serve", "connections left that did not close in time");
    }
    return tessel::success();
}

}  // namespace quarlet
