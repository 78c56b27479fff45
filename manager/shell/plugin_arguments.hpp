#pragma once

// Reading the argument object of a plugin command, key by key, with the
// texts of the application's own commands: "invalid args `{key}` for
// command `{command}`: {reason}". A discarded value stands for one that no
// text can hold (a lone UTF-16 surrogate), as for the own commands.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessel::shell {

class PluginArguments {
public:
    // `command` is the part of the key after "|" ("listen").
    PluginArguments(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

    Result<std::string> text(std::string_view key) const;
    // Absent or null: nullopt.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    // A whole number from 0 to 2^53 - 1 (what a page's number holds exactly).
    Result<std::uint64_t> id(std::string_view key) const;
    Result<const nlohmann::json*> value(std::string_view key) const;

private:
    Error invalid(std::string_view key, const std::string& reason) const;

    std::string command_;
    const nlohmann::json& args_;
};

}  // namespace tessel::shell
