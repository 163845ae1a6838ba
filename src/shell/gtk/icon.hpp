#pragma once

#include <span>

#include <gtk/gtk.h>

namespace larkspur::shell::gtk {

// The window icon from PNG bytes, or a plain placeholder when there are none
// or they cannot be read. The caller owns the result.
GdkPixbuf* window_icon(std::span<const unsigned char> png);

}  // namespace larkspur::shell::gtk
