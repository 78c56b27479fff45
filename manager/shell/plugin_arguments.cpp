/*
 * Reads single members of a command's argument object, giving either a typed value or an error
 * that names the key and the command. text() and id() fetch the member through value(), which
 * deals with absent and discarded members, and then check the type themselves. optional_text()
 * does its own lookup, because absence is no error there. Failures are returned, so a caller must
 * test each result before using it.
 */
#include "plugin_arguments.hpp"

#include <cmath>

#include "common/json_reader.hpp"

namespace tessel::shell {

Error PluginArguments::invalid(std::string_view key, const std::string& reason) const {
    return Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

Result<const nlohmann::json*> PluginArguments::value(std::string_view key) const {
    if (args_.is_object()) {
        if (const auto it = args_.find(key); it != args_.end()) {
            if (it->is_discarded()) return invalid(key, std::string(json::lone_surrogate_error));
            // The pointer leads into args_, so it is good only while that JSON object lives
            // unchanged. A null member is found here and refused by the type checks of text() and
            // id().
            return &*it;
        }
    }
    return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

Result<std::string> PluginArguments::text(std::string_view key) const {
    auto found = value(key);
    if (!found) return std::move(found).error();
    if (!(*found)->is_string()) return invalid(key, "invalid type: " + json::describe(**found) + ", expected a string");
    return (*found)->get<std::string>();
}

Result<std::optional<std::string>> PluginArguments::optional_text(std::string_view key) const {
    if (!args_.is_object()) return std::optional<std::string>();
    const auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::optional<std::string>();
    if (it->is_discarded()) return invalid(key, std::string(json::lone_surrogate_error));
    if (!it->is_string()) return invalid(key, "invalid type: " + json::describe(*it) + ", expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::uint64_t> PluginArguments::id(std::string_view key) const {
    auto found = value(key);
    if (!found) return std::move(found).error();
    const nlohmann::json& number = **found;
    constexpr std::uint64_t largest = (std::uint64_t{1} << 53) - 1;
    // Unsigned comes first because is_number_integer() is true for unsigned values too.
    if (number.is_number_unsigned()) {
        if (number.get<std::uint64_t>() <= largest) return number.get<std::uint64_t>();
    } else if (number.is_number_integer()) {
        const std::int64_t n = number.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= largest) return static_cast<std::uint64_t>(n);
    } else if (number.is_number_float()) {
        const double d = number.get<double>();
        // 5.0 is taken as 5, while 5.5 fails the floor test and ends in the error below.
        if (d >= 0 && d <= static_cast<double>(largest) && std::floor(d) == d) return static_cast<std::uint64_t>(d);
    }
    return invalid(key, "invalid type: " + json::describe(number) + ", expected an id (a whole number from 0)");
}

}  // namespace tessel::shell
