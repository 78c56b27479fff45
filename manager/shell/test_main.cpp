// The test build of tessel-manager: the same application with the test hook
// (test_hook.hpp) on standard input and output.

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
    return tessel::shell::run_application(std::vector<std::string>(argv, argv + argc), hooks);
}
