// Build-time tool: draws every picture of the program with cairo and
// pango, so that no picture is committed or downloaded.
//
//   make_artwork OUT_DIR
//
// Writes OUT_DIR/icons/<N>/tessel-manager.png (N = 16 ... 512, rounded tile
// with the emblem; the 512 one is also the tray icon), OUT_DIR/window-icon.rgba
// (32 x 32 raw RGBA, every pixel opaque), OUT_DIR/splash.png (1024 x 1024
// splash picture of the placeholder page) and the tray menu's status dots
// OUT_DIR/status-running.png and OUT_DIR/status-stopped.png.
//
// The emblem: a hexagon of three rhombi, the same figure as the page icon
// placeholder/tessel.svg.

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr double background[] = {0x0f / 255.0, 0x17 / 255.0, 0x2a / 255.0};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "make_artwork: %s\n", message.c_str());
    std::exit(1);
}

void rounded_square(cairo_t* cr, double size, double radius) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, size - radius, radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, size - radius, size - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, radius, size - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Three rhombi around (cx, cy), pointy-top hexagon of radius r, with gaps
// of the background colour between them.
void emblem(cairo_t* cr, double cx, double cy, double r, double gap) {
    const double dx = r * std::cos(M_PI / 6), dy = r / 2;
    const double top[] = {cx, cy - r}, upper_right[] = {cx + dx, cy - dy}, lower_right[] = {cx + dx, cy + dy},
                 bottom[] = {cx, cy + r}, lower_left[] = {cx - dx, cy + dy}, upper_left[] = {cx - dx, cy - dy};
    struct Tile {
        const double* a;
        const double* b;
        const double* c;
        double red, green, blue;
    };
    const Tile tiles[] = {
        {upper_left, top, upper_right, 0x5e / 255.0, 0xea / 255.0, 0xd4 / 255.0},
        {upper_right, lower_right, bottom, 0x8b / 255.0, 0x5c / 255.0, 0xf6 / 255.0},
        {bottom, lower_left, upper_left, 0x3b / 255.0, 0x82 / 255.0, 0xf6 / 255.0},
    };
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (const auto& tile : tiles) {
        cairo_move_to(cr, cx, cy);
        cairo_line_to(cr, tile.a[0], tile.a[1]);
        cairo_line_to(cr, tile.b[0], tile.b[1]);
        cairo_line_to(cr, tile.c[0], tile.c[1]);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, tile.red, tile.green, tile.blue);
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, background[0], background[1], background[2]);
        cairo_set_line_width(cr, gap);
        cairo_stroke(cr);
    }
}

void save_png(cairo_surface_t* surface, const fs::path& path) {
    fs::create_directories(path.parent_path());
    if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) die("cannot write " + path.string());
}

void icon(int size, const fs::path& path) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    rounded_square(cr, size, size * 0.2);
    cairo_set_source_rgb(cr, background[0], background[1], background[2]);
    cairo_fill(cr);
    emblem(cr, size / 2.0, size / 2.0, size * 0.36, std::max(1.0, size / 40.0));
    cairo_destroy(cr);
    save_png(surface, path);
    cairo_surface_destroy(surface);
}

// 32 x 32 RGBA, rows from the top, every pixel opaque: a square tile.
void window_icon(const fs::path& path) {
    constexpr int size = 32;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, background[0], background[1], background[2]);
    cairo_paint(cr);
    emblem(cr, size / 2.0, size / 2.0, size * 0.4, 1.0);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    std::string rgba;
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // RGB24 keeps each pixel as one native 32-bit word 0x00RRGGBB.
            std::uint32_t pixel;
            std::memcpy(&pixel, data + y * stride + x * 4, 4);
            rgba += static_cast<char>((pixel >> 16) & 0xff);
            rgba += static_cast<char>((pixel >> 8) & 0xff);
            rgba += static_cast<char>(pixel & 0xff);
            rgba += static_cast<char>(0xff);
        }
    }
    cairo_surface_destroy(surface);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(rgba.data(), static_cast<std::streamsize>(rgba.size()));
    if (!out) die("cannot write " + path.string());
}

void splash(const fs::path& path) {
    constexpr int size = 1024;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_pattern_t* ground = cairo_pattern_create_radial(size / 2.0, 600, 0, size / 2.0, 600, size * 0.8);
    cairo_pattern_add_color_stop_rgb(ground, 0, 0x13 / 255.0, 0x23 / 255.0, 0x3f / 255.0);
    cairo_pattern_add_color_stop_rgb(ground, 1, 0x04 / 255.0, 0x07 / 255.0, 0x0e / 255.0);
    cairo_set_source(cr, ground);
    cairo_paint(cr);
    cairo_pattern_destroy(ground);

    cairo_pattern_t* glow = cairo_pattern_create_radial(size / 2.0, 600, 60, size / 2.0, 600, 360);
    cairo_pattern_add_color_stop_rgba(glow, 0, 0x5e / 255.0, 0xea / 255.0, 0xd4 / 255.0, 0.45);
    cairo_pattern_add_color_stop_rgba(glow, 1, 0x3b / 255.0, 0x82 / 255.0, 0xf6 / 255.0, 0.0);
    cairo_set_source(cr, glow);
    cairo_paint(cr);
    cairo_pattern_destroy(glow);
    emblem(cr, size / 2.0, 600, 190, 10);

    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Sans Bold");
    pango_font_description_set_absolute_size(font, 96 * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, "Tessel Manager", -1);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, (size - width) / 2.0, 170);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);

    cairo_destroy(cr);
    save_png(surface, path);
    cairo_surface_destroy(surface);
}

// A status dot, 32 x 32: a disc 16 px across, centred (rows and columns 8 to
// 23), with an anti-aliased rim. Cairo keeps colours premultiplied, which
// would shift the rim's colour when written back; so cairo only measures
// each pixel's coverage, and the picture is stored with straight alpha: every
// visible pixel carries exactly the dot's colour.
void status_dot(std::uint8_t red, std::uint8_t green, std::uint8_t blue, const fs::path& path) {
    constexpr int size = 32;
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, size, size);
    cairo_t* cr = cairo_create(mask);
    cairo_arc(cr, size / 2.0, size / 2.0, 8, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(mask);
    const unsigned char* coverage = cairo_image_surface_get_data(mask);
    const int stride = cairo_image_surface_get_stride(mask);
    std::vector<guchar> rgba(size * size * 4, 0);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const unsigned char alpha = coverage[y * stride + x];
            if (alpha == 0) continue;
            guchar* p = &rgba[(y * size + x) * 4];
            p[0] = red;
            p[1] = green;
            p[2] = blue;
            p[3] = alpha;
        }
    }
    cairo_surface_destroy(mask);
    GdkPixbuf* picture =
        gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4, nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(picture, path.c_str(), "png", &error, "compression", "9", nullptr);
    g_object_unref(picture);
    if (!saved) {
        const std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        die("cannot write " + path.string() + ": " + message);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) die("usage: make_artwork OUT_DIR");
    const fs::path out = argv[1];
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        icon(size, out / "icons" / std::to_string(size) / "tessel-manager.png");
    }
    window_icon(out / "window-icon.rgba");
    splash(out / "splash.png");
    status_dot(96, 196, 71, out / "status-running.png");
    status_dot(232, 8, 8, out / "status-stopped.png");
    return 0;
}
