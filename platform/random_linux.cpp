#include "platform/random.hpp"

#include <sys/random.h>

namespace tessel::platform {

void fill_random_bytes(std::span<unsigned char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // An interrupted call is tried again; a large request may be cut short.
        const ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
}

}  // namespace tessel::platform
