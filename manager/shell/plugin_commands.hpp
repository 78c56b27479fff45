#pragma once

// The shell's own plugin commands that a page may call (once the access
// table has allowed the call): event subscription, logon start, the
// application's identity, the opener, and the read-only window queries. An
// allowed key that the shell does not provide answers "Command {} not
// found".

#include <nlohmann/json.hpp>

#include <span>
#include <string_view>

#include "app_config.hpp"
#include "dispatcher.hpp"

namespace tessel::shell {

class WindowSet;
namespace services {
class LogonStart;
}

// What the plugin commands work on; each outlives every call.
struct PluginContext {
    const AppConfig& config;
    WindowSet& windows;
    const services::LogonStart& logon_start;
};

// Main thread: what an allowed call comes to. Arguments are read here; what
// touches files or other programs is work for the worker pool.
CallOutcome run_plugin_command(const PluginContext& plugins, const PageCall& call, std::string_view key,
                               const nlohmann::json& args);

// The keys this shell provides.
std::span<const std::string_view> provided_plugin_commands();

}  // namespace tessel::shell
