#pragma once

// The argument object of one call from the page, read key by key: the one
// reader of the application's commands and of the shell's plugin commands,
// so that both answer with the same words. A failed reading is
// "invalid args `{key}` for command `{command}`: {reason}"; the reason of a
// key that is not there is "command {command} missing required key {key}".
// A discarded value stands for one the page sent that no text can hold (a
// lone UTF-16 surrogate); reading it fails with the JSON reader's words for
// that. An argument that is no object has no keys.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessel::manager {

class Arguments {
public:
    // `command` names the command in the texts: an application command's
    // name, or the part of a plugin key after "|" ("listen"). Both are
    // borrowed for the life of the reader.
    Arguments(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

    Result<const nlohmann::json*> value(std::string_view key) const;
    Result<std::string> text(std::string_view key) const;
    // Absent or null: nullopt.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    // A list of texts.
    Result<std::vector<std::string>> texts(std::string_view key) const;
    // A whole number from 0 to 2^53 - 1 (what a page's number holds exactly).
    Result<std::uint64_t> id(std::string_view key) const;

    // A record, read by its own parser, whose message becomes the reason.
    template <class T>
    Result<T> record(std::string_view key, Result<T> (*parse)(const nlohmann::json&)) const {
        auto found = value(key);
        if (!found) return std::move(found).error();
        auto parsed = parse(**found);
        if (!parsed) return invalid(key, parsed.error().message);
        return parsed;
    }

private:
    Error invalid(std::string_view key, std::string_view reason) const;

    std::string_view command_;
    const nlohmann::json& args_;
};

}  // namespace tessel::manager
