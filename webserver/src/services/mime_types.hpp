#pragma once

#include <cstddef>
#include <string_view>

namespace quarlet {

// The media type for a file name by its extension (letter case ignored);
// "application/octet-stream" when the extension is unknown.
std::string_view mime_type_for(std::string_view file_name);

namespace detail {
struct MimeEntry {
    std::string_view extension;  // lower case
    std::string_view type;
};
extern const MimeEntry mime_table[];  // sorted by extension
extern const std::size_t mime_table_size;
}  // namespace detail

}  // namespace quarlet
