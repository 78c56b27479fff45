/*
 * Reads typed values out of a call's argument object and turns a failed reading into one uniform
 * error text. value finds the key and text, texts and id check the type on top of it;
 * optional_text does its own lookup, because there a missing key is no error. The readers stop at
 * the first problem and convert nothing silently, so a number is never taken for a text.
 */
#include "arguments.hpp"

#include <algorithm>
#include <cmath>

#include "common/json_reader.hpp"

namespace tessel::manager {

Error Arguments::invalid(std::string_view key, std::string_view reason) const {
    return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " +
                 std::string(reason));
}

Result<const nlohmann::json*> Arguments::value(std::string_view key) const {
    if (args_.is_object()) {
        if (const auto it = args_.find(key); it != args_.end()) {
            if (it->is_discarded()) return invalid(key, json::lone_surrogate_error);
            // The pointer leads into the caller's JSON, so it is good only as long as that object
            // lives unchanged.
            return &*it;
        }
    }
    // For the key "id" of start_server the whole text is: invalid args `id` for command
    // `start_server`: command start_server missing required key id.
    return invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
}

Result<std::string> Arguments::text(std::string_view key) const {
    auto found = value(key);
    if (!found) return std::move(found).error();
    if (!(*found)->is_string()) return invalid(key, "invalid type: " + json::describe(**found) + ", expected a string");
    return (*found)->get<std::string>();
}

Result<std::optional<std::string>> Arguments::optional_text(std::string_view key) const {
    if (!args_.is_object()) return std::optional<std::string>();
    const auto it = args_.find(key);
    // Null counts as absent here, whereas text answers a null with a type error.
    if (it == args_.end() || it->is_null()) return std::optional<std::string>();
    if (it->is_discarded()) return invalid(key, json::lone_surrogate_error);
    if (!it->is_string()) return invalid(key, "invalid type: " + json::describe(*it) + ", expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::vector<std::string>> Arguments::texts(std::string_view key) const {
    auto found = value(key);
    if (!found) return std::move(found).error();
    const nlohmann::json& list = **found;
    // An empty list passes, since all_of holds for no items, and gives an empty vector.
    const bool all_text =
        list.is_array() && std::all_of(list.begin(), list.end(), [](const auto& item) { return item.is_string(); });
    if (!all_text) return invalid(key, "invalid type: " + json::describe(list) + ", expected a sequence of strings");
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.get<std::string>());
    return out;
}

Result<std::uint64_t> Arguments::id(std::string_view key) const {
    auto found = value(key);
    if (!found) return std::move(found).error();
    const nlohmann::json& number = **found;
    // 9007199254740991, the largest whole number below which a double skips none.
    constexpr std::uint64_t largest = (std::uint64_t{1} << 53) - 1;
    // Asked before is_number_integer, which is also true for unsigned values; one above the signed
    // range would turn negative in the branch below.
    if (number.is_number_unsigned()) {
        if (number.get<std::uint64_t>() <= largest) return number.get<std::uint64_t>();
    } else if (number.is_number_integer()) {
        const std::int64_t n = number.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= largest) return static_cast<std::uint64_t>(n);
    } else if (number.is_number_float()) {
        const double d = number.get<double>();
        // 3.0 is taken as 3, while 2.5 and -1.0 are refused. NaN fails the comparisons, so the
        // cast sees only values that fit.
        if (d >= 0 && d <= static_cast<double>(largest) && std::floor(d) == d) return static_cast<std::uint64_t>(d);
    }
    return invalid(key, "invalid type: " + json::describe(number) + ", expected an id (a whole number from 0)");
}

}  // namespace tessel::manager
