#pragma once

// From a server record's texts to places on disk: the expanded path, the
// server folder, the configuration file, and the files made from the
// templates when they are missing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/env_expand.hpp"
#include "common/result.hpp"
#include "platform/app_dirs.hpp"
#include "host.hpp"
#include "records.hpp"

namespace tessel::manager {

// Expands a server's path text: first every %NAME% (an unset name is
// removed), then the dollar forms and a leading tilde. When a dollar
// reference cannot be expanded (an unset name without default), the text is
// returned as the percent stage left it, with no dollar form and no tilde
// expanded. Never fails.
std::string expand_path(std::string_view text, const env::Lookup& lookup = env::process_lookup,
                        const std::optional<std::string>& home = platform::home_folder());

// The folder of an expanded path, as the file system has it and as the web
// server takes its root: a path that names a folder (also through a link)
// is that folder, whatever its name ("example.com" included); one that
// names anything else (a file such as "index.html") stands for the folder
// it lies in ("." for a relative name of one element); a path that does not
// exist yet, or cannot be looked at, is the folder to make, as it is
// written, unless it names the page or the configuration file made in a
// server folder ("index.html", "webconfig.toml"): that stands for its
// folder too. An empty result (from an empty path) stands for the working
// folder.
std::filesystem::path server_folder(std::string_view expanded_path);

// The server folder joined with config_path, or with "webconfig.toml" when
// it is empty (an absolute config_path names the file on its own). The
// file system is asked only what the path names, as for the server folder.
std::filesystem::path config_file_path(const ServerConfig& server, const env::Lookup& lookup = env::process_lookup,
                                       const std::optional<std::string>& home = platform::home_folder());

// Every "{{name}}" replaced by the name, left to right; the inserted name is
// not searched again.
std::string fill_name_placeholder(std::string_view template_text, std::string_view name);

// The name as it may stand in a TOML comment: every control character but
// the tab (a line break above all) becomes a blank, so that no name can end
// the comment and add configuration.
std::string name_for_toml_comment(std::string_view name);

// A record whose path or config_path holds a NUL cannot name a place on
// disk (the system would cut the path short): "Path contains a NUL
// character" or "Configuration file name contains a NUL character".
Status check_record_paths(const ServerConfig& server);

// Makes what is missing, in this order, stopping at the first I/O error
// (what was made before stays): the server folder; "index.html" in it from
// the template "default.html"; and the configuration file (config_file_path)
// from "default.toml". Existing files are never read or changed, and nothing
// is made outside the server folder but what a config_path names.
Status prepare_server_files(Host& host, const ServerConfig& server, const env::Lookup& lookup = env::process_lookup,
                            const std::optional<std::string>& home = platform::home_folder());

}  // namespace tessel::manager
