// tessel-manager: the desktop application.

#include "application.hpp"

int main() { return tessel::shell::run_application(); }
