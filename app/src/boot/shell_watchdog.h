#pragma once

// The boot watchdog in the running program: its thread, its probe of the main
// window on the main thread, and the dialog it ends with.

#include <string_view>

#include <gtk/gtk.h>

#include "app/src/boot/watchdog.h"

namespace tova::app {

class Host;
struct ShellState;

// [main-thread, before the window shows] Follows what the window system says
// of the window (mapped, fully obscured), which GTK keeps no state of, so the
// probe can answer from it.
void follow_window_visibility(GtkWindow* window);

// [main-thread] Whether the member may see the window, taken as visible unless
// known not to be: no window → visible; minimised or hidden by us → not;
// unmapped by the window manager (another desktop) → not; fully covered by
// other windows → not. Wayland and compositing window managers report no
// covering; the page's own watchdog, which counts only painted frames, covers
// that.
[[nodiscard]] bool window_visible_probe(GtkWindow* window);

// [main-thread] The error dialog "Tova Lune 開不起來" over `parent` (may be
// null) with `text` and the one button "結束 Tova Lune". It does not block
// the loop; any answer, closing it and Escape included, frees the engine and
// ends the program with status 0.
void show_watchdog_dialog(GtkWindow* parent, const std::string& text, ShellState& state);

// [main-thread, set-up] Starts the detached thread "boot-watchdog"; when it
// cannot start, says so on standard error and the program runs without it.
// `host` and `state` live until the process ends.
void start_boot_watchdog(ShellState& state, Host& host, const WatchdogTimes& times,
                         std::string_view min_webkit_version);

}  // namespace tova::app
