/*
 * Turns PNG bytes into a GdkPixbuf, and draws a 64 by 64 rounded square with cairo when the bytes
 * are empty or cannot be read. Either way the caller gets one reference to release.
 */
#include "shell/gtk/icon.hpp"

namespace larkspur::shell::gtk {
namespace {

// A rounded blue square, the colour of the Play button, until the product's
// artwork is built in.
GdkPixbuf* placeholder_icon() {
    constexpr int SIZE = 64;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, SIZE, SIZE);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    const double r = 12;
    cairo_new_sub_path(cr);
    // Each arc is a quarter turn and cairo joins it to the one before with a straight edge. Angles
    // grow clockwise because y points down, so the corners run top right, bottom right, bottom
    // left, top left.
    cairo_arc(cr, SIZE - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, SIZE - r, SIZE - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, SIZE - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0x21 / 255.0, 0x96 / 255.0, 0xF3 / 255.0);
    cairo_fill(cr);
    cairo_destroy(cr);
    GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, SIZE, SIZE);
    cairo_surface_destroy(surface);
    return icon;
}

}  // namespace

GdkPixbuf* window_icon(std::span<const unsigned char> png) {
    if (!png.empty()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader != nullptr) {
            const bool read = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
                              gdk_pixbuf_loader_close(loader, nullptr);
            GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
            // The loader owns the pixbuf it hands out, so without a reference of our own the icon
            // would go with the loader.
            if (icon != nullptr) g_object_ref(icon);
            g_object_unref(loader);
            if (icon != nullptr) return icon;
        }
    }
    return placeholder_icon();
}

}  // namespace larkspur::shell::gtk
