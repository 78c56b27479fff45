// The small parsers of quarlet's settings and requests: upstream addresses,
// the log filter, the command line and the query of a plugin call.
//
// Input: one byte picks the parser ('0' upstream, '1' log filter, '2'
// command line with its arguments separated by NUL bytes, '3' plugin
// query), the rest is its text.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "config/args.hpp"
#include "fuzz_check.hpp"
#include "services/plugins.hpp"
#include "services/upstream.hpp"
#include "support/log.hpp"

namespace {

using namespace quarlet;

void check_upstream(std::string_view text) {
    for (const bool https : {false, true}) {
        const auto upstream = parse_upstream(text, https);
        if (!upstream) continue;
        FUZZ_CHECK(!upstream->host.empty() && upstream->authority == text && upstream->https == https);
        // Its own authority reads back as itself.
        const auto again = parse_upstream(upstream->authority, https);
        FUZZ_CHECK(again.ok() && again->host == upstream->host && again->port == upstream->port);
    }
}

void check_filter(std::string_view text) {
    const auto parsed = log::parse_filter(text);
    FUZZ_CHECK(parsed.ok() || !parsed.error().message.empty());
    if (parsed) {
        for (const auto& directive : parsed->directives) (void)parsed->enabled(directive.level, directive.target);
        (void)parsed->enabled(log::Level::info, log::api_target);
    }
}

void check_command_line(std::string_view text) {
    std::vector<std::string> args = {"quarlet"};
    for (std::string_view rest = text; !rest.empty() && args.size() < 16;) {
        args.emplace_back(tessel::fuzz::take_until(rest, '\0'));
    }
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    const auto parsed = parse_args(static_cast<int>(argv.size()), argv.data());
    if (!parsed) FUZZ_CHECK(!parsed.error().message.empty());
}

void check_plugin_query(std::string_view text) {
    const nlohmann::json object = plugin_query_object(text);
    FUZZ_CHECK(object.is_object());
    for (const auto& [key, value] : object.items()) {
        FUZZ_CHECK(value.is_number_integer() || value.is_boolean() || value.is_string());
    }
    // What the plugin is handed is always JSON text.
    FUZZ_CHECK(tessel::json::parse(tessel::json::write_compact(object)).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text = tessel::fuzz::as_text(data + 1, size - 1);
    switch (static_cast<unsigned char>(data[0] - '0') % 4) {
        case 0: check_upstream(text); break;
        case 1: check_filter(text); break;
        case 2: check_command_line(text); break;
        case 3: check_plugin_query(text); break;
    }
    return 0;
}
