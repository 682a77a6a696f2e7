#pragma once

// Reading the window icon's PNG at build time (the icon_rgba tool) into the
// bytes the shell hands the window: 32 x 32 pixels, row by row from the top,
// red, green, blue and straight alpha (app/src/context/context.h).

#include <array>
#include <cstdint>
#include <string>

#include "app/src/context/context.h"
#include "core/src/error.h"

namespace tova::app {

// Any image gdk-pixbuf reads; one without alpha becomes opaque. Any size but
// 32 x 32 fails: the window icon is never scaled behind the maker's back.
[[nodiscard]] Result<std::array<std::uint8_t, WINDOW_ICON_BYTES>> read_window_icon(const std::string& path);

}  // namespace tova::app
