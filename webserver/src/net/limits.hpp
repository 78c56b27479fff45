#pragma once

// How long the server waits for a peer, in one place.

#include <chrono>

namespace quarlet::limits {

using namespace std::chrono_literals;

// A connection with no exchange in progress (HTTP/1 between requests,
// HTTP/2 without open streams) is closed after this long.
inline constexpr auto idle = 60s;

// A peer that has stopped moving: the rest of a request body that does not
// come, a client that takes no more of its answer, an upstream that sends
// no more of its answer.
inline constexpr auto inactivity = 60s;

// After the stop signal a connection that moves no data for this long is
// closed; one that still moves data finishes its exchange.
inline constexpr auto stop = 10s;

// A connection closed with input still unread goes on reading and dropping
// it for this long after its answer, so that the client sees the answer
// rather than a reset.
inline constexpr auto linger = 2s;

}  // namespace quarlet::limits
