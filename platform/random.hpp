#pragma once

// Random bytes from the system's cryptographic source, for secrets.

#include <span>

namespace tessel::platform {

// Fills the buffer; waits, once after boot, until the source is seeded.
void fill_random_bytes(std::span<unsigned char> buffer);

}  // namespace tessel::platform
