#pragma once

// Expected failures travel as values: a Result holds either the value or an
// Error with the exact message the user will see. Exceptions are reserved for
// task and program boundaries.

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

inline Error make_error(std::string message) { return Error(std::move(message)); }

}  // namespace tessel
