#pragma once

// The tray's pictures, drawn at build time (tools/make_artwork.cpp) and
// embedded with the shell's other pictures as PNG data (8-bit RGBA, not
// interlaced). Empty when a picture is missing from the table, which a
// correct build never gives.

#include <cstdint>
#include <span>

namespace tessel::shell {

// The tray icon, 512 x 512: the application's icon.
std::span<const std::uint8_t> tray_icon_png();

// The status dots of the server items, 32 x 32: a disc 16 px across covering
// rows and columns 8 to 23 with an anti-aliased rim, green (96, 196, 71) for
// a running server and red (232, 8, 8) for a stopped one; every other pixel
// fully transparent.
std::span<const std::uint8_t> running_dot_png();
std::span<const std::uint8_t> stopped_dot_png();

}  // namespace tessel::shell
