/*
 * Turns the command line into Args, a Printout for help or version, or a usage error. The
 * arguments pass three stages in order: a UTF-8 check, misplaced_value for forms the option
 * library would accept, then CLI11 itself, whose exceptions are turned into return values.
 * report_usage_error prints such an error and gives the exit status.
 */
#include "config/args.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "config/version.hpp"

namespace quarlet {
namespace {

constexpr const char* usage_hint = "Usage: webserver [OPTIONS]\n\nFor more information, try '--help'.\n";

// What the option library would let through: a value given to a flag
// ("--verbose=false" would quietly turn verbose mode off), and an option
// taken as the value of --root ("-r -v"). Both are usage errors.
std::optional<std::string> misplaced_value(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        for (std::string_view flag : {"--verbose", "--help", "--version", "-v", "-h", "-V"}) {
            // The flag must be followed directly by '=', so "--verbose=false" is reported with the
            // value 'false', while "-v" alone, or a longer name that merely starts with it,
            // passes.
            if (arg.size() > flag.size() && arg.substr(0, flag.size()) == flag && arg[flag.size()] == '=') {
                return fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                   arg.substr(flag.size() + 1), flag);
            }
        }
        if ((arg == "-r" || arg == "--root") && i + 1 < argc) {
            const std::string_view value = argv[i + 1];
            // A lone "-" is let through as a root; "-v" or "--" after -r is an error.
            if (value.size() > 1 && value[0] == '-') return "a value is required for '--root <ROOT>' but none was supplied";
            ++i;
        }
    }
    return std::nullopt;
}

}  // namespace

int report_usage_error(const tessel::Error& error) {
    std::fprintf(stderr, "error: %s\n\n%s", error.message.c_str(), usage_hint);
    return 2;
}

tessel::Result<std::variant<Args, Printout>> parse_args(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (!tessel::utf8::is_valid(argv[i])) {
            return tessel::Error("invalid UTF-8 was detected in one or more arguments");
        }
    }

    if (auto misplaced = misplaced_value(argc, argv)) return tessel::Error(std::move(*misplaced));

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
        // Help and version arrive as exceptions derived from ParseError, so their handlers must
        // stand before the general one.
        return {Printout{app.help()}};
    } catch (const CLI::CallForVersion& e) {
        return {Printout{std::string(e.what()) + "\n"}};
    } catch (const CLI::ParseError& e) {
        // The option library reports through exceptions; they end here.
        return tessel::Error(e.what());
    }
    // The count tells an option that was given from one left out, so args.root stays unset when -r
    // is absent.
    if (root_option->count() > 0) args.root = root;
    return {std::move(args)};
}

}  // namespace quarlet
