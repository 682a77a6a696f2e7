#pragma once

// The application context: everything the shell needs to describe the program to
// its window and web view (identity, the one window, the app's own origin, the
// page's rights, the updater's settings, the window icon). It is fixed when the
// program is built: app/tovalune.conf.json and the updater's build settings are
// turned into generated data by the build (app/cmake/app_build.cmake), so nothing
// here is read from disk or can change at run time.
//
// The table of the page's files is not part of it: it travels beside it
// (app/src/assets/asset_table.h), so a test host can serve fixture tables through
// the same shell code.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tova::app {

// A colour with straight (not premultiplied) alpha.
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
};

// Logical pixels (the desktop's scale applies on top).
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The program's one window, which the shell creates at start.
struct WindowConfig {
  std::string_view label;        // "main": the rights below name it
  std::string_view url;          // "app/index.html", relative to the app's origin
  std::string_view title;
  Size size;                     // initial size
  Size min_size;                 // the member cannot make it smaller
  std::optional<Size> max_size;  // none: no limit
  std::optional<Position> position;  // none: the window manager places it
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool decorated = true;
  // Shown until the page paints; the boot screen has the same colour, so the
  // window never flashes white.
  Rgba background;
  bool developer_tools = false;
};

// What the page may ask of the host, beyond loading the app's own files.
// Everything not listed is refused. The host's own file dialog is not among
// them: the page's file and folder pickers are shell commands.
enum class HostOperation : std::uint8_t {
  invoke,                // call a shell command by name
  event_listen,          // subscribe to an event ("tv", "youtube", the file drop)
  event_unlisten,        // leave a subscription
  clipboard_write_text,  // copy text to the clipboard
};

// The page's rights: they apply to one window and one origin only, so a page from
// anywhere else (a link followed by mistake, an iframe) gets none of them.
struct Capability {
  std::string_view window_label;
  std::string_view origin;
  std::span<const HostOperation> granted;

  // [any-thread]
  [[nodiscard]] bool grants(std::string_view label, std::string_view page_origin,
                            HostOperation operation) const noexcept;
};

// The self-updater's build settings. Both empty: this build has no updater.
// When set they were checked at configure time (app/cmake/update_settings.cmake):
// an https:// manifest address with this platform's path, and the base64 text of
// a minisign public-key file.
struct UpdaterConfig {
  std::string_view endpoint;
  std::string_view public_key;
  // Updates are never fetched over plain HTTP; not a setting.
  static constexpr bool insecure_transport = false;

  [[nodiscard]] bool enabled() const noexcept { return !endpoint.empty(); }
};

// What the shell reports as the running package.
struct PackageInfo {
  std::string_view name;           // "Tova Lune"
  std::string_view version;        // semantic version: app_info and the updater's comparison
  std::string_view description;    // one line of Chinese
  std::string_view internal_name;  // "tovalune", also the executable's name
};

// The window icon: 32 x 32 pixels, row by row from the top, 4 bytes each
// (red, green, blue, straight alpha).
inline constexpr std::uint32_t WINDOW_ICON_SIDE = 32;
inline constexpr std::size_t WINDOW_ICON_BYTES = std::size_t{WINDOW_ICON_SIDE} * WINDOW_ICON_SIDE * 4;

struct WindowIcon {
  std::uint32_t width = WINDOW_ICON_SIDE;
  std::uint32_t height = WINDOW_ICON_SIDE;
  std::span<const std::uint8_t, WINDOW_ICON_BYTES> rgba;
};

struct AppContext {
  std::string_view product_name;  // "Tova Lune"
  std::string_view version;       // "3.16.0"
  std::string_view identifier;    // "com.brenwick.tovalune": the data and log folders compare it
  PackageInfo package;

  // The app's own origin and the page the window starts on. The scheme is
  // served from the embedded files, and only on this one host.
  std::string_view origin;      // "tovalune://localhost"
  std::string_view scheme;      // "tovalune"
  std::string_view host;        // "localhost"
  std::string_view start_url;   // origin + "/" + window.url

  std::string_view platform;            // "linux"
  std::string_view min_webkit_version;  // the oldest WebKitGTK the page runs on ("2.40")

  WindowConfig window;
  std::span<const std::string_view> bundle_icons;  // the packaged icon files, in order
  WindowIcon icon;
  UpdaterConfig updater;
  Capability capability;
};

// The context of this build: static data, built in. Reads nothing and cannot
// fail. [any-thread]
const AppContext& generate_context() noexcept;

}  // namespace tova::app
