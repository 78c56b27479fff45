#include "server_files.hpp"

#include "app_folders.hpp"
#include "platform/files.hpp"

namespace tessel::manager {
namespace {

std::string_view config_name(const ServerConfig& server) {
    return server.config_path.empty() ? std::string_view("webconfig.toml") : std::string_view(server.config_path);
}

// Makes `target` from the template when it is missing.
Status make_from_template(const std::filesystem::path& target, const std::filesystem::path& template_file,
                          std::string_view name) {
    if (files::metadata_readable(target)) return success();
    auto text = files::read_utf8_file(template_file);
    if (!text) return std::move(text).error();
    return files::write_whole_file(target, fill_name_placeholder(*text, name));
}

}  // namespace

std::string expand_path(std::string_view text, const env::Lookup& lookup, const std::optional<std::string>& home) {
    std::string percent_expanded = env::expand_percent(text, lookup);
    auto dollar_expanded = env::expand_dollar(percent_expanded, lookup);
    if (!dollar_expanded) return percent_expanded;
    return env::expand_tilde(percent_expanded, std::move(*dollar_expanded), home);
}

std::filesystem::path server_folder(std::string_view expanded_path) {
    const std::filesystem::path path(expanded_path);
    // Not there, or not to be looked at: the folder to make, whose making
    // then tells what is wrong.
    const auto stamp = files::stamp_of(path);
    if (!stamp) {
        // A record that names the page or the configuration file made in
        // its folder (the page deleted since, say) still means that folder:
        // a folder named "index.html" is never what was meant.
        const std::string last = path.filename().string();
        if (last != "index.html" && last != "webconfig.toml") return path;
        std::filesystem::path parent = path.parent_path();
        return parent.empty() ? std::filesystem::path(".") : parent;
    }
    if (stamp->kind == files::FileStamp::Kind::folder) return path;
    // The path cannot end in a separator here: only a folder is found so.
    std::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::filesystem::path config_file_path(const ServerConfig& server, const env::Lookup& lookup,
                                       const std::optional<std::string>& home) {
    return server_folder(expand_path(server.path, lookup, home)) / config_name(server);
}

std::string fill_name_placeholder(std::string_view template_text, std::string_view name) {
    static constexpr std::string_view placeholder = "{{name}}";
    std::string out;
    out.reserve(template_text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t found = template_text.find(placeholder, pos);
        if (found == std::string_view::npos) break;
        out.append(template_text.substr(pos, found - pos));
        out.append(name);
        pos = found + placeholder.size();
    }
    out.append(template_text.substr(pos));
    return out;
}

std::string name_for_toml_comment(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) c = ' ';
    }
    return out;
}

Status check_record_paths(const ServerConfig& server) {
    if (server.path.find('\0') != std::string::npos) return Error("Path contains a NUL character");
    if (server.config_path.find('\0') != std::string::npos) {
        return Error("Configuration file name contains a NUL character");
    }
    return success();
}

Status prepare_server_files(Host& host, const ServerConfig& server, const env::Lookup& lookup,
                            const std::optional<std::string>& home) {
    if (auto usable = check_record_paths(server); !usable) return usable;
    const std::string expanded = expand_path(server.path, lookup, home);
    // Decided once: the folder made here is the one both files go into.
    const std::filesystem::path folder = server_folder(expanded);
    if (!files::metadata_readable(folder)) {
        if (auto made = files::create_folders(folder); !made) return made;
    }
    const std::filesystem::path templates = bin_dir(host);
    if (auto made = make_from_template(folder / "index.html", templates / "default.html", server.name); !made) {
        return made;
    }
    // The web server is started on the same folder (server_arguments), so
    // this is the file it reads and the one the commands read and edit.
    return make_from_template(folder / config_name(server), templates / "default.toml",
                              name_for_toml_comment(server.name));
}

}  // namespace tessel::manager
