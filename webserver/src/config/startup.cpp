#include "config/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "common/env_expand.hpp"
#include "common/file_util.hpp"
#include "common/utf8.hpp"

namespace quarlet {

tessel::Result<std::string> expand_root_text(const std::string& text) {
    if (!text.empty() && text.front() == '%') return tessel::env::expand_percent(text);
    auto expanded = tessel::env::expand_dollar(text);
    if (auto* failure = std::get_if<tessel::env::DollarFailure>(&expanded)) {
        return tessel::Error("error looking key '" + failure->name + "' up: " + failure->reason, {failure->reason});
    }
    return tessel::env::expand_tilde(text, std::get<std::string>(std::move(expanded)));
}

tessel::Result<StartupConfig> load_startup_config(const Args& args) {
    const std::string root_text = args.root.value_or(".");
    auto expanded = expand_root_text(root_text);
    if (!expanded) return std::move(expanded).error();

    char resolved_buffer[PATH_MAX];
    if (expanded->empty() || ::realpath(expanded->c_str(), resolved_buffer) == nullptr) {
        return tessel::Error("Invalid path");
    }
    const std::filesystem::path resolved(resolved_buffer);
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0) return tessel::Error("Invalid path");

    StartupConfig config;
    if (S_ISREG(info.st_mode)) {
        config.config_file = resolved;
        config.root = resolved.parent_path();
    } else {
        config.root = resolved;
        config.config_file = resolved / "webconfig.toml";
    }
    struct stat config_info {};
    if (::stat(config.config_file.c_str(), &config_info) != 0) {
        return tessel::Error("Toml not found mut be place in root of server");
    }
    // A failure leaves relative names relative to the unchanged directory.
    (void)::chdir(config.root.c_str());

    auto text = tessel::files::read_file(config.config_file);
    if (!text) return std::move(text).error();
    if (!tessel::utf8::is_valid(*text)) return tessel::Error("stream did not contain valid UTF-8");

    auto parsed = parse_web_config(*text);
    if (!parsed) return std::move(parsed).error();
    config.server = std::move(parsed->server);
    config.verbose = args.verbose;
    return config;
}

}  // namespace quarlet
