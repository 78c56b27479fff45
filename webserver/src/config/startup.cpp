/*
 * Turns the parsed arguments into a StartupConfig. The root text is expanded, resolved to an
 * existing path and sorted into folder or configuration file; then the process changes its working
 * directory and the file is read, checked as UTF-8 and parsed. Each of these steps but the
 * directory change returns its error at once, so a failure before that change leaves the working
 * directory as it was.
 */
#include "config/startup.hpp"

#include "common/env_expand.hpp"
#include "common/utf8.hpp"
#include "platform/app_dirs.hpp"
#include "platform/files.hpp"

namespace quarlet {

tessel::Result<std::string> expand_root_text(const std::string& text) {
    if (!text.empty() && text.front() == '%') return tessel::env::expand_percent(text);
    auto expanded = tessel::env::expand_dollar(text);
    if (!expanded) return std::move(expanded).error();
    return tessel::env::expand_tilde(text, std::move(*expanded), tessel::platform::home_folder());
}

tessel::Result<StartupConfig> load_startup_config(const Args& args) {
    const std::string root_text = args.root.value_or(".");
    auto expanded = expand_root_text(root_text);
    if (!expanded) return std::move(expanded).error();

    if (expanded->empty()) return tessel::Error("Invalid path");
    std::error_code ec;
    // canonical fails for a path that does not exist, and makes the result absolute, so it stays
    // valid after current_path changes the directory.
    const std::filesystem::path resolved = std::filesystem::canonical(*expanded, ec);
    if (ec) return tessel::Error("Invalid path");
    const auto stamp = tessel::files::stamp_of(resolved);
    if (!stamp) return tessel::Error("Invalid path");

    StartupConfig config;
    // With "/srv/app/my.toml" the root is "/srv/app" and that file is read; with the folder
    // "/srv/app" the file is "/srv/app/webconfig.toml".
    if (stamp->regular()) {
        config.config_file = resolved;
        config.root = resolved.parent_path();
    } else {
        config.root = resolved;
        config.config_file = resolved / "webconfig.toml";
    }
    if (!tessel::files::metadata_readable(config.config_file)) {
        return tessel::Error("Toml not found mut be place in root of server");
    }
    // A failure leaves relative names relative to the unchanged directory.
    std::filesystem::current_path(config.root, ec);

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
