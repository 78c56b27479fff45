#include "shell_fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace tessel::shell {

void shell_fatal(std::string_view message) {
    // Children started by this process die with it (they are bound to it),
    // so nothing is left behind.
    std::fprintf(stderr, "tessel-manager: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace tessel::shell
