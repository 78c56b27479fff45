#pragma once

// Serving the embedded front-end: which entry answers a page request, and
// with which content type.

#include <optional>
#include <string>
#include <string_view>

#include "asset_table.hpp"

namespace tessel::shell {

struct ServedAsset {
    std::string key;  // the entry that answered
    std::string bytes;
    std::string_view content_type;
};

// The look-up rule for a request path of the application's scheme: one
// trailing "/" goes, the rest is percent-decoded, nothing left means
// "index.html", else one leading "/" goes; the key is "/" + that path. When
// it is missing, the key + ".html", the key + "/index.html" and "/index.html"
// are tried in turn. nullopt only when the table has no "/index.html".
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// "%41" becomes "A"; a "%" without two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// The content type for a key, by its extension (compared without case);
// "application/octet-stream" for an unknown one.
std::string_view content_type_for(std::string_view key);

}  // namespace tessel::shell
