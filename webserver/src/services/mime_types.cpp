/*
 * Finds a file name's media type by binary search in a table sorted by extension.
 */
#include "services/mime_types.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace quarlet {

std::string_view mime_type_for(std::string_view file_name) {
    const auto slash = file_name.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    const auto dot = base.find_last_of('.');
    constexpr std::string_view fallback = "application/octet-stream";
    // "x.d/readme" has no dot in its last component and "name." has nothing after it; both get the
    // fallback.
    if (dot == std::string_view::npos || dot + 1 == base.size()) return fallback;
    std::string ext(base.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto* begin = detail::mime_table;
    const auto* end = detail::mime_table + detail::mime_table_size;
    const auto* it = std::lower_bound(begin, end, ext, [](const detail::MimeEntry& e, const std::string& key) {
        return e.extension < std::string_view(key);
    });
    // The search gives the first entry not less than the key, which may be another extension or
    // the end.
    if (it != end && it->extension == ext) return it->type;
    return fallback;
}

}  // namespace quarlet
