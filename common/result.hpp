#pragma once

// The one failure rule of both programs.
//
// An expected failure (a missing or malformed file, a refused request, a bad
// command line, an unset variable) is a value: a Result<T> holds either the
// value or an Error whose message is the exact text the user will see (its
// causes print under "Caused by:"); a Status is a Result with no value. No
// function reports one by an empty text, a flag beside an optional or a bare
// exit status.
//
// Exceptions are thrown or caught only at these boundaries:
//  - calls into libraries that report through exceptions (toml++ parsing,
//    CLI11's command line, std::thread creation, std::locale, a plugin's
//    method), caught around the call and turned into a Result there;
//  - std::bad_alloc, caught where one large buffer may be refused
//    (compression, the caches) and otherwise left to the boundaries below;
//  - the manager's fatal() (FatalError): a condition its command, task or
//    thread cannot go on from, caught by the command dispatcher and by the
//    body of every task and thread;
//  - the catch-alls at the top of a task, a thread, a request's service (a
//    500 answer) and each program's main().

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessel {

struct Error {
    std::string message;
    // Underlying causes, outermost first; printed under "Caused by:".
    std::vector<std::string> causes;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, std::vector<std::string> cause_chain)
        : message(std::move(msg)), causes(std::move(cause_chain)) {}
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

// Result of an operation that yields nothing on success.
struct Unit {};
using Status = Result<Unit>;
inline Status success() { return Unit{}; }

}  // namespace tessel
