// Environment references in path texts: the percent form, the dollar forms
// and the tilde as the manager expands a server's path and as quarlet
// expands its root and route folders.
//
// Input: the text. Variables: A is "a/b", EMPTY is empty, BAD is not UTF-8,
// REF holds references of its own ("$A%A%~"), every other name is unset;
// the home folder is "/home/u".

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/env_expand.hpp"
#include "common/utf8.hpp"
#include "config/startup.hpp"
#include "fuzz_check.hpp"
#include "server_files.hpp"

namespace {

using namespace tessel;

std::optional<std::string> lookup(const std::string& name) {
    if (name == "A") return "a/b";
    if (name == "EMPTY") return "";
    if (name == "BAD") return "\xFF\xFE";
    if (name == "REF") return "$A%A%~";
    return std::nullopt;
}

const std::optional<std::string> home = "/home/u";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // quarlet reads the process environment.
    ::setenv("A", "a/b", 1);
    ::setenv("EMPTY", "", 1);
    ::setenv("BAD", "\xFF\xFE", 1);
    ::setenv("REF", "$A%A%~", 1);
    ::setenv("HOME", "/home/u", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tessel::fuzz::as_text(data, size);

    const std::string percent = env::expand_percent(text, lookup);
    if (text.find('%') == std::string_view::npos) FUZZ_CHECK(percent == text);

    const auto dollar = env::expand_dollar(text, lookup);
    if (const auto* expanded = dollar.ok() ? &*dollar : nullptr) {
        if (text.find('$') == std::string_view::npos) FUZZ_CHECK(*expanded == text);
        const std::string tilde = env::expand_tilde(text, *expanded, home);
        if (!text.starts_with('~')) FUZZ_CHECK(tilde == *expanded);
    } else {
        // Only a name of the text (perhaps empty) that is unset (or not
        // UTF-8) fails, and it is named. The reason is the cause and ends
        // the message, so the name is what lies between them, whatever
        // quotes it holds.
        const auto& failure = dollar.error();
        FUZZ_CHECK(failure.causes.size() == 1 && !failure.causes.front().empty());
        const std::string& reason = failure.causes.front();
        const std::string_view message = failure.message;
        const std::string_view before = "error looking key '";
        const std::string after = "' up: " + reason;
        FUZZ_CHECK(message.size() >= before.size() + after.size() && message.starts_with(before) &&
                   message.ends_with(after));
        const std::string name(message.substr(before.size(), message.size() - before.size() - after.size()));
        FUZZ_CHECK(text.find(name) != std::string_view::npos);
        const auto value = lookup(name);
        if (value) {
            FUZZ_CHECK(!utf8::is_valid(*value) && reason.starts_with("environment variable was not valid unicode"));
        } else {
            FUZZ_CHECK(reason == "environment variable not found");
        }
    }

    // The manager's path never fails; quarlet's root fails as the dollar
    // form does.
    (void)manager::expand_path(text, lookup, home);
    const auto root = quarlet::expand_root_text(std::string(text));
    if (!text.starts_with('%')) {
        FUZZ_CHECK(root.ok() == env::expand_dollar(text).ok());
    } else {
        FUZZ_CHECK(root.ok() && *root == env::expand_percent(text));
    }
    return 0;
}
