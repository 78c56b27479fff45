/*
 * Builds a server record for tests, so that a test names only the fields it cares about.
 */
#pragma once

#include <string>

#include "records.hpp"

namespace tessel::manager::testing {

inline ServerConfig server_record(std::string id, std::string name, std::string path, std::string config_path = "",
                                  bool auto_start = false, bool verbose = false) {
    // Values are passed by position and must follow ServerConfig's order.
    return ServerConfig{std::move(id), std::move(name), std::move(path), std::move(config_path), auto_start, verbose};
}

}  // namespace tessel::manager::testing
