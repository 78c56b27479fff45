// webconfig.toml as quarlet reads it at start and as the manager reads its
// port: every refusal in the error layout, and the two readings agree.

#include <cstdint>
#include <string>

#include "config/web_config.hpp"
#include "config_commands.hpp"
#include "fuzz_check.hpp"

namespace {

bool starts_with_place(std::string_view message, std::string_view separator) {
    constexpr std::string_view head = "TOML parse error at line ";
    if (!message.starts_with(head)) return false;
    message.remove_prefix(head.size());
    const auto digits = message.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) return false;
    message.remove_prefix(digits);
    if (!message.starts_with(", column ")) return false;
    message.remove_prefix(9);
    const auto column_digits = message.find_first_not_of("0123456789");
    return column_digits != 0 && column_digits != std::string_view::npos &&
           message.substr(column_digits).starts_with(separator);
}

// "TOML parse error at line L, column C", the margin, the line, the carets
// under the place, the reason.
void check_layout(const std::string& message) {
    FUZZ_CHECK(starts_with_place(message, "\n"));
    std::string_view rest = message;
    const std::string_view head = tessel::fuzz::take_until(rest, '\n');
    const std::string_view margin = tessel::fuzz::take_until(rest, '\n');
    tessel::fuzz::take_until(rest, '\n');  // the line as it stands in the text
    const std::string_view carets = tessel::fuzz::take_until(rest, '\n');
    FUZZ_CHECK(!head.empty() && margin.ends_with('|') && margin.find_first_not_of(' ') == margin.size() - 1);
    FUZZ_CHECK(carets.starts_with(margin) && carets.ends_with('^'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tessel::fuzz::as_text(data, size);
    const auto config = quarlet::parse_web_config(text);
    if (!config) check_layout(config.error().message);

    const auto port = tessel::manager::read_configured_port(text);
    if (!port) {
        FUZZ_CHECK(starts_with_place(port.error().message, ": "));
        // The manager reads any document quarlet reads.
        FUZZ_CHECK(!config.ok());
    } else if (config && port->has_value()) {
        // (A server written as an array is quarlet's, but has no table
        // `server` for the manager to read a port from.)
        FUZZ_CHECK(**port == config->server.port);
    }
    return 0;
}
