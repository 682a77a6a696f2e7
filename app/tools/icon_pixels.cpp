/*
 * Loads an image through gdk-pixbuf and turns it into one tightly packed RGBA array. Size and
 * sample format are checked before any pixel is touched, because the copy at the end relies on
 * both. Each failure returns a message that names the path.
 */
#include "app/tools/icon_pixels.h"

#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tova::app {

Result<std::array<std::uint8_t, WINDOW_ICON_BYTES>> read_window_icon(const std::string& path) {
  GError* error = nullptr;
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> image(gdk_pixbuf_new_from_file(path.c_str(), &error),
                                                               &g_object_unref);
  if (!image) {
    // Copied before g_clear_error frees the message.
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("cannot read the window icon " + path + ": " + why);
  }
  const int width = gdk_pixbuf_get_width(image.get());
  const int height = gdk_pixbuf_get_height(image.get());
  if (width != static_cast<int>(WINDOW_ICON_SIDE) || height != static_cast<int>(WINDOW_ICON_SIDE)) {
    return fail("the window icon " + path + " is " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels; it must be 32 x 32");
  }
  if (gdk_pixbuf_get_colorspace(image.get()) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(image.get()) != 8) {
    return fail("the window icon " + path + " is not 8-bit RGB");
  }
  if (!gdk_pixbuf_get_has_alpha(image.get())) {
    // FALSE means no colour is made transparent, so every pixel becomes opaque. The result is a
    // new pixbuf; reset drops the old one only after it is made.
    image.reset(gdk_pixbuf_add_alpha(image.get(), FALSE, 0, 0, 0));
    if (!image) return fail("cannot add an alpha channel to the window icon " + path);
  }
  // gdk-pixbuf keeps straight alpha, 4 bytes a pixel here, rows padded to
  // `stride`.
  const int stride = gdk_pixbuf_get_rowstride(image.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(image.get());
  std::array<std::uint8_t, WINDOW_ICON_BYTES> rgba{};
  constexpr std::size_t row_bytes = std::size_t{WINDOW_ICON_SIDE} * 4;
  for (std::size_t y = 0; y < WINDOW_ICON_SIDE; ++y) {
    const guint8* row = pixels + y * static_cast<std::size_t>(stride);
    // Copies 32 * 4 = 128 bytes and leaves the padding behind, so row 2 starts at byte 256
    // whatever the stride.
    std::copy(row, row + row_bytes, rgba.begin() + static_cast<std::ptrdiff_t>(y * row_bytes));
  }
  return rgba;
}

}  // namespace tova::app
