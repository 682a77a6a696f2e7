#pragma once

// The shell's record of the program's start: the system and web engine versions
// read before the window opens, when the start began, and the three flags the
// page's start reports and the boot watchdog set. Also the object the page finds
// as window.__TOVALUNE_BOOT__ before its own scripts run.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tova::app {

// The two versions keep the names the page knows them by (its boot object's
// keys), whatever the platform: on Linux `macos` is the system's name and
// version from os-release, `safari` the running WebKitGTK.
struct Boot {
  std::optional<std::string> macos;   // "Debian GNU/Linux 12 (bookworm)"
  std::optional<std::string> safari;  // "2.50.6"
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<bool> booted{false};
  std::atomic<bool> page_failed{false};
  std::atomic<bool> reported{false};

  // [any-thread] "系統:{},WebKitGTK {}", each missing version "讀不到".
  [[nodiscard]] std::string system_line() const;
  // [any-thread] The web engine is older than the oldest the page runs on
  // (`minimum`, the context's min_webkit_version); an unknown or unreadable
  // version is not.
  [[nodiscard]] bool safari_too_old(std::string_view minimum) const;
};

// [any-thread] `version` < `minimum`, comparing dot-separated unsigned 32-bit
// decimal parts in order, a missing part counting as 0. A version any of whose
// parts does not read (empty, letters, a sign, too large) is never older.
[[nodiscard]] bool version_older(std::string_view version, std::string_view minimum);

// [any-thread] The system's name from os-release text: PRETTY_NAME, else NAME
// and VERSION_ID joined by a space (either alone when the other is missing);
// none when neither gives anything. Values follow os-release(5): shell-style,
// optionally in double or single quotes, backslash escapes inside double quotes.
[[nodiscard]] std::optional<std::string> system_name_from_os_release(std::string_view text);

// [any-thread] The same read from /etc/os-release, else /usr/lib/os-release.
[[nodiscard]] std::optional<std::string> read_system_name();

// [main-thread or any, WebKitGTK linked] "major.minor.micro" of the running
// WebKitGTK library.
[[nodiscard]] std::string running_webkit_version();

// What the page is given before it starts: the log to send, the versions, and
// whether its engine is too old (so it can say so without running its script).
struct BootInfo {
  std::filesystem::path log;
  std::optional<std::string> macos;
  std::optional<std::string> safari;
  bool safari_too_old = false;

  // [any-thread] Compact JSON, keys sorted: {"log":…,"macos":…,"safari":…,
  // "safari_too_old":…}, a missing version null. The path is shown as text,
  // each byte that is not UTF-8 as U+FFFD.
  [[nodiscard]] std::string json() const;
  // [any-thread] "window.__TOVALUNE_BOOT__ = " + json() + ";".
  [[nodiscard]] std::string init_script() const;
};

}  // namespace tova::app
