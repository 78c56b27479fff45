// The test build of tessel-manager: the same application with the test hook
// (test_hook.hpp) on standard input and output.

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "application.hpp"
#include "test_hook.hpp"

int main(int argc, char** argv) {
    tessel::shell::AppHooks hooks;
    hooks.in_context_thread = [] {
        // Lets a test see the program end when its configuration fails.
        if (std::getenv("TESSEL_TEST_FAIL_CONTEXT") != nullptr) throw std::runtime_error("failure requested by the test");
    };
    hooks.on_ready = [](tessel::shell::Application& app) { tessel::shell::install_test_hook(app); };
    // A test may give starting children longer than the shipped bound.
    if (const char* bound = std::getenv("TESSEL_TEST_SETTLE_MS")) {
        hooks.settle_bound = std::chrono::milliseconds(std::atoi(bound));
    }
    return tessel::shell::run_application(std::vector<std::string>(argv, argv + argc), hooks);
}
