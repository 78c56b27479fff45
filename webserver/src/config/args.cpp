#include "config/args.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "common/utf8.hpp"
#include "config/version.hpp"

namespace quarlet {
namespace {

constexpr const char* usage_hint = "Usage: webserver [OPTIONS]\n\nFor more information, try '--help'.\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "error: %s\n\n%s", message.c_str(), usage_hint);
    return 2;
}

}  // namespace

std::variant<Args, int> parse_args(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (!tessel::utf8::is_valid(argv[i])) {
            return usage_error("invalid UTF-8 was detected in one or more arguments");
        }
    }

    CLI::App app{"", command_name};
    app.set_version_flag("-V,--version", fmt::format("{} {}", command_name, version), "Print version");
    app.set_help_flag("-h,--help", "Print help");
    Args args;
    std::string root;
    auto* root_option = app.add_option("-r,--root", root, "Root folder of server")->type_name("ROOT");
    app.add_flag("-v,--verbose", args.verbose, "Verbose mode");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::fprintf(stdout, "%s\n", e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
    if (root_option->count() > 0) args.root = root;
    return args;
}

}  // namespace quarlet
