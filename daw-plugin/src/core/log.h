#pragma once

// The plug-in's log: one line per call on standard error,
//   [INFO tovalune_daw_plugin] text
// written with a single write(2) so lines from different threads never mix. The
// level comes from the environment variable TOVALUNE_DAW_PLUGIN_LOG ("off",
// "error", "info", "debug"; anything else or unset: "info"), read once per
// process. Never called on the audio thread: it formats into a new string.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tova::plugin {

enum class LogLevel : std::uint8_t { off, error, info, debug };

// The level a value of TOVALUNE_DAW_PLUGIN_LOG asks for (none: unset).
LogLevel parse_log_level(std::optional<std::string_view> value) noexcept;

// [any-thread] The process's level, from the environment at the first call.
LogLevel log_level() noexcept;

// [any-thread, not real-time] Writes one line at `level` when the process's
// level lets it through.
void log_line(LogLevel level, std::string_view text) noexcept;

inline void log_error(std::string_view text) noexcept { log_line(LogLevel::error, text); }
inline void log_info(std::string_view text) noexcept { log_line(LogLevel::info, text); }
inline void log_debug(std::string_view text) noexcept { log_line(LogLevel::debug, text); }

}  // namespace tova::plugin
