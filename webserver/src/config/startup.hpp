#pragma once

#include <filesystem>
#include <string>

#include "config/args.hpp"
#include "common/result.hpp"
#include "config/web_config.hpp"

namespace quarlet {

// What the first start-up steps hand on to the router assembly.
struct StartupConfig {
    std::filesystem::path root;         // absolute and canonical; the working directory
    std::filesystem::path config_file;  // absolute
    Server server;
    bool verbose = false;
};

// Expands the root text of a command line or configuration: the percent form
// when it begins with "%", otherwise the dollar forms and the tilde.
tessel::Result<std::string> expand_root_text(const std::string& text);

// Start-up up to the parsed configuration: expands and resolves the root,
// finds the configuration file, makes the root the working directory and
// reads and parses the file. Nothing is logged here.
tessel::Result<StartupConfig> load_startup_config(const Args& args);

}  // namespace quarlet
