/*
 * Starts detached coroutines and turns the exception that ended one, if there was one, into a log
 * line.
 */
#include "net/tasks.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "support/log.hpp"

namespace quarlet {

void spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task, std::string_view name) {
    // The name is copied into the handler, since the caller's view may be gone by the time the
    // task ends.
    boost::asio::co_spawn(executor, std::move(task),
                          [name = std::string(name)](std::exception_ptr failure) { report_task_end(name, failure); });
}

void report_task_end(std::string_view name, std::exception_ptr failure) {
    if (!failure) return;
    try {
        // Rethrown to learn its type; system_error comes before its base std::exception, or the
        // cancellation check would never be reached.
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) return;
        log::event(log::Level::error, "webserver::task", "{} failed: {}", name, e.what());
    } catch (const std::exception& e) {
        log::event(log::Level::error, "webserver::task", "{} failed: {}", name, e.what());
    } catch (...) {
        log::event(log::Level::error, "webserver::task", "{} failed", name);
    }
}

}  // namespace quarlet
