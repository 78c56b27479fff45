#pragma once

// Tasks that nobody awaits. Each is started with a name; a failure that ends
// it (an exception that escaped it) is logged as an ERROR line with that
// name, so none ends silently. A task ended by its cancellation has not
// failed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>
#include <string_view>

namespace quarlet {

// Logs how a task ended: nothing for a normal end or a cancellation.
void report_task_end(std::string_view name, std::exception_ptr failure);

void spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task, std::string_view name);

// The same, cancelled through `slot` (the emitting signal must outlive the
// task: `keep` is held until the task has ended).
template <class Keep>
void spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task, std::string_view name,
                boost::asio::cancellation_slot slot, Keep keep) {
    boost::asio::co_spawn(executor, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              slot, [name = std::string(name), keep = std::move(keep)](std::exception_ptr failure) {
                                  report_task_end(name, failure);
                              }));
}

}  // namespace quarlet
