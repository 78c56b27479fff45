// Build tool: draws the tray's pictures and writes them as PNG files and as
// a C++ source that embeds them:
//   tray_artwork_gen <output folder>
// The tray icon (512 x 512): four rounded tiles on a rounded square with a
// diagonal gradient. The status dots (32 x 32): a disc 16 px across, centred,
// green for a running server and red for a stopped one.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Rgb {
    double r, g, b;
};

// Straight (not premultiplied) RGBA, 8 bits per channel, rows top to bottom.
struct Image {
    int width;
    int height;
    std::vector<std::uint8_t> rgba;

    Image(int w, int h) : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4, 0) {}

    // Paints `colour` over the pixel with the given coverage (0..1).
    void blend(int x, int y, Rgb colour, double coverage) {
        if (coverage <= 0) return;
        std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
        const double src_a = std::min(coverage, 1.0);
        const double dst_a = p[3] / 255.0;
        const double out_a = src_a + dst_a * (1 - src_a);
        const auto mix = [&](double src, std::uint8_t dst) {
            return static_cast<std::uint8_t>(std::lround((src * src_a + dst * dst_a * (1 - src_a)) / out_a));
        };
        p[0] = mix(colour.r, p[0]);
        p[1] = mix(colour.g, p[1]);
        p[2] = mix(colour.b, p[2]);
        p[3] = static_cast<std::uint8_t>(std::lround(out_a * 255));
    }
};

// The share of the pixel (x, y) that lies inside the shape, from 8 x 8
// samples.
template <class Inside>
double coverage(int x, int y, Inside inside) {
    constexpr int n = 8;
    int hits = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (inside(x + (j + 0.5) / n, y + (i + 0.5) / n)) ++hits;
        }
    }
    return hits / double(n * n);
}

// A rounded rectangle from (x0, y0) to (x1, y1) with corner radius r.
auto rounded_rect(double x0, double y0, double x1, double y1, double r) {
    return [=](double x, double y) {
        if (x < x0 || x > x1 || y < y0 || y > y1) return false;
        const double cx = std::clamp(x, x0 + r, x1 - r);
        const double cy = std::clamp(y, y0 + r, y1 - r);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    };
}

Image status_dot(Rgb colour) {
    Image image(32, 32);
    const auto disc = [](double x, double y) { return (x - 16) * (x - 16) + (y - 16) * (y - 16) <= 64.0; };
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) image.blend(x, y, colour, coverage(x, y, disc));
    }
    return image;
}

Image tray_icon() {
    constexpr int size = 512;
    Image image(size, size);
    const auto background = rounded_rect(16, 16, size - 16, size - 16, 112);
    const Rgb from{61, 58, 158}, to{20, 163, 163};
    constexpr double tile = 136, gap = 24, start = (size - 2 * tile - gap) / 2;
    const Rgb white{255, 255, 255}, amber{255, 201, 74};
    struct Tile {
        int column, row;
        Rgb colour;
        double alpha;
    };
    const Tile tiles[] = {{0, 0, white, 1.0}, {1, 0, white, 0.8}, {0, 1, white, 0.8}, {1, 1, amber, 1.0}};
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double t = (x + y) / (2.0 * (size - 1));
            const Rgb shade{from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t, from.b + (to.b - from.b) * t};
            image.blend(x, y, shade, coverage(x, y, background));
            for (const auto& tile_at : tiles) {
                const double x0 = start + tile_at.column * (tile + gap), y0 = start + tile_at.row * (tile + gap);
                if (x + 1 < x0 || x > x0 + tile || y + 1 < y0 || y > y0 + tile) continue;
                image.blend(x, y, tile_at.colour, tile_at.alpha * coverage(x, y, rounded_rect(x0, y0, x0 + tile, y0 + tile, 28)));
            }
        }
    }
    return image;
}

std::vector<std::uint8_t> encode_png(const Image& image) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                 image.height, image.width * 4, nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, "compression", "9", nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::fprintf(stderr, "tray_artwork_gen: %s\n", error->message);
        g_error_free(error);
        std::exit(1);
    }
    std::vector<std::uint8_t> png(buffer, buffer + size);
    g_free(buffer);
    return png;
}

void write_binary(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "tray_artwork_gen: cannot write %s\n", file.c_str());
        std::exit(1);
    }
}

void write_array(std::ofstream& out, const char* name, const std::vector<std::uint8_t>& bytes) {
    out << "const std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) out << "\n";
        out << static_cast<int>(bytes[i]) << ",";
    }
    out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tray_artwork_gen <output folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const auto icon = encode_png(tray_icon());
    const auto running = encode_png(status_dot({96, 196, 71}));
    const auto stopped = encode_png(status_dot({232, 8, 8}));
    write_binary(folder / "tray-icon.png", icon);
    write_binary(folder / "status-running.png", running);
    write_binary(folder / "status-stopped.png", stopped);

    const auto source = folder / "tray_artwork.cpp";
    std::ofstream out(source);
    out << "// Generated by tray_artwork_gen; do not edit.\n"
           "#include \"services/tray_artwork.hpp\"\n\n"
           "namespace tessel::shell {\nnamespace {\n";
    write_array(out, "tray_icon_bytes", icon);
    write_array(out, "running_dot_bytes", running);
    write_array(out, "stopped_dot_bytes", stopped);
    out << "}  // namespace\n\n"
           "std::span<const std::uint8_t> tray_icon_png() { return tray_icon_bytes; }\n"
           "std::span<const std::uint8_t> running_dot_png() { return running_dot_bytes; }\n"
           "std::span<const std::uint8_t> stopped_dot_png() { return stopped_dot_bytes; }\n\n"
           "}  // namespace tessel::shell\n";
    if (!out) {
        std::fprintf(stderr, "tray_artwork_gen: cannot write %s\n", source.c_str());
        return 1;
    }
    return 0;
}
