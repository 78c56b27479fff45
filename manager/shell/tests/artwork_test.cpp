// The embedded pictures, decoded as the tray decodes them.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cmath>

#include "services/tray_artwork.hpp"

namespace tessel::shell {
namespace {

// A copy of the picture that stays valid after the loader is gone. The defaults describe an empty
// picture.
struct Decoded {
    int width = 0, height = 0, channels = 0, bits = 0, stride = 0;
    std::vector<std::uint8_t> pixels;
    // Rows are stride bytes apart, which may be more than width times channels because of padding.
    // With a stride of 128 and 4 channels, pixel (3, 2) starts at 2 * 128 + 12 = 268. The
    // coordinates are not checked.
    const std::uint8_t* at(int x, int y) const { return &pixels[static_cast<std::size_t>(y) * stride + x * channels]; }
};

Decoded decode(std::span<const std::uint8_t> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    EXPECT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
    // Closing tells the loader that the data is complete; a truncated picture fails here.
    EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    Decoded d;
    d.width = gdk_pixbuf_get_width(pixbuf);
    d.height = gdk_pixbuf_get_height(pixbuf);
    d.channels = gdk_pixbuf_get_n_channels(pixbuf);
    d.bits = gdk_pixbuf_get_bits_per_sample(pixbuf);
    d.stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // The loader owns the pixbuf, so the bytes are copied before it is released.
    d.pixels.assign(pixels, pixels + gdk_pixbuf_get_byte_length(pixbuf));
    g_object_unref(loader);
    return d;
}

// The PNG header: 8-bit samples, RGBA (colour type 6), not interlaced.
void expect_plain_rgba_png(std::span<const std::uint8_t> png) {
    // Makes the reads up to offset 28 valid. The fixed positions follow from the PNG layout: 8
    // bytes of signature, 8 of chunk length and type, then width and height, which puts the bit
    // depth at 24.
    ASSERT_GT(png.size(), 29u);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
    EXPECT_EQ(png[28], 0);
}

TEST(Artwork, StatusDotsAreCentredDiscsOfTheirColour) {
    struct Case {
        std::span<const std::uint8_t> png;
        std::uint8_t r, g, b;
    };
    for (const auto& [png, r, g, b] : {Case{running_dot_png(), 96, 196, 71}, Case{stopped_dot_png(), 232, 8, 8}}) {
        expect_plain_rgba_png(png);
        const Decoded dot = decode(png);
        ASSERT_EQ(dot.width, 32);
        ASSERT_EQ(dot.height, 32);
        ASSERT_EQ(dot.channels, 4);
        ASSERT_EQ(dot.bits, 8);
        int rim = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const std::uint8_t* p = dot.at(x, y);
                // Measured from the pixel's centre to the middle of the picture at (16, 16). Pixel
                // (8, 16) gives hypot(-7.5, 0.5), about 7.52.
                const double distance = std::hypot(x + 0.5 - 16, y + 0.5 - 16);
                // The disc has a radius of about 8. Beyond 8.8 a pixel must be clear and within
                // 7.2 opaque; in between any alpha passes, which leaves room for smoothing.
                if (x < 8 || x > 23 || y < 8 || y > 23 || distance > 8.8) {
                    EXPECT_EQ(p[3], 0) << x << "," << y;
                    continue;
                }
                if (distance < 7.2) {
                    EXPECT_EQ(p[3], 255) << x << "," << y;
                }
                // Counts partly transparent pixels; a disc with a hard edge would have none and
                // fail the check after the loops.
                if (p[3] > 0 && p[3] < 255) ++rim;
                if (p[3] > 0) {
                    // Rim pixels carry the full colour too, since GdkPixbuf does not premultiply
                    // colour by alpha.
                    EXPECT_TRUE(p[0] == r && p[1] == g && p[2] == b) << x << "," << y;
                }
            }
        }
        EXPECT_GT(rim, 16) << "an anti-aliased rim";
        // The disc touches every row and column from 8 to 23.
        for (int i = 8; i <= 23; ++i) {
            EXPECT_GT(dot.at(i, 16)[3], 0) << i;
            EXPECT_GT(dot.at(16, i)[3], 0) << i;
        }
    }
}

// Samples two opposite corners and the centre, enough to notice a lost alpha channel or an empty
// picture.
TEST(Artwork, TheTrayIconIs512SquareWithTransparentCorners) {
    expect_plain_rgba_png(tray_icon_png());
    const Decoded icon = decode(tray_icon_png());
    EXPECT_EQ(icon.width, 512);
    EXPECT_EQ(icon.height, 512);
    EXPECT_EQ(icon.channels, 4);
    EXPECT_EQ(icon.at(0, 0)[3], 0);
    EXPECT_EQ(icon.at(511, 511)[3], 0);
    EXPECT_EQ(icon.at(256, 256)[3], 255);
}

}  // namespace
}  // namespace tessel::shell
