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
    // Trailing separators and "." elements do not count as elements.
    std::size_t end = expanded_path.size();
    for (;;) {
        while (end > 0 && expanded_path[end - 1] == '/') --end;
        if (end >= 2 && expanded_path[end - 1] == '.' && expanded_path[end - 2] == '/') {
            --end;
            continue;
        }
        break;
    }
    const std::size_t slash = end == 0 ? std::string_view::npos : expanded_path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view last = expanded_path.substr(start, end - start);
    const std::size_t dot = last.rfind('.');
    const bool has_extension = last != ".." && dot != std::string_view::npos && dot > 0;
    if (!has_extension) return std::filesystem::path(expanded_path);

    std::string_view parent = expanded_path.substr(0, start);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return std::filesystem::path(parent);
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
    const std::filesystem::path folder = server_folder(expanded);
    if (!files::metadata_readable(folder)) {
        if (auto made = files::create_folders(folder); !made) return made;
    }
    const std::filesystem::path templates = bin_dir(host);
    if (auto made = make_from_template(folder / "index.html", templates / "default.html", server.name); !made) {
        return made;
    }
    // The web server is started with the expanded path itself, so its
    // configuration file is made below that path, not below the folder.
    return make_from_template(std::filesystem::path(expanded) / config_name(server), templates / "default.toml",
                              name_for_toml_comment(server.name));
}

}  // namespace tessel::manager
