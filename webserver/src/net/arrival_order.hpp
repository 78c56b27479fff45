#pragma once

// Orders the arrival of requests against looks at the folders' change
// watches, so that a client that saved a file and then asked for it gets
// what it saved. A request is marked once bytes of it have been read; a look
// at a watch takes a number. A look numbered above a request's mark began
// after those bytes were read, so after the client sent them, so after the
// save: the save's change was in the watch's queue (or already handled) by
// then, and the look sees it. One look thereby serves every request marked
// before it, on every worker.
//
// (A mark is a plain load of the count and a look an atomic increment: a
// load that reads a count below the look's number ran before the increment.)

#include <atomic>
#include <cstdint>

namespace quarlet::arrival_order {

inline std::atomic<std::uint64_t> looks{1};

// Taken after a read that brought bytes of a request; never 0.
inline std::uint64_t mark() { return looks.load(std::memory_order_seq_cst); }

// The number of a look that begins now: above every mark taken before.
inline std::uint64_t begin_look() { return looks.fetch_add(1, std::memory_order_seq_cst) + 1; }

}  // namespace quarlet::arrival_order
