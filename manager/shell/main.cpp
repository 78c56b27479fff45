// tessel-manager: the desktop application.

#include <string>
#include <vector>

#include "application.hpp"

// Turns the arguments, program name included, into strings; run_application's result becomes the
// exit status.
int main(int argc, char** argv) { return tessel::shell::run_application(std::vector<std::string>(argv, argv + argc)); }
