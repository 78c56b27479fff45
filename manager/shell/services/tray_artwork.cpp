#include "services/tray_artwork.hpp"

#include "asset_table.hpp"

namespace tessel::shell {
namespace {

// The shell's pictures are stored as they are (no compression), so an
// entry's bytes are the file.
std::span<const std::uint8_t> picture(std::string_view key) {
    const AssetEntry* entry = shell_pictures().find(key);
    if (entry == nullptr) return {};
    return {reinterpret_cast<const std::uint8_t*>(entry->stored.data()), entry->stored.size()};
}

}  // namespace

std::span<const std::uint8_t> tray_icon_png() { return picture("/tray-icon.png"); }
std::span<const std::uint8_t> running_dot_png() { return picture("/status-running.png"); }
std::span<const std::uint8_t> stopped_dot_png() { return picture("/status-stopped.png"); }

}  // namespace tessel::shell
