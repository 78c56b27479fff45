#pragma once

// The file services are operating-system services and live in the platform
// layer; this name stays for the code that includes it.
#include "platform/files.hpp"
