#include "daw-plugin/src/core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tova::plugin {

namespace {

constexpr std::string_view TARGET = "tovalune_daw_plugin";

std::string_view level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::off: break;
  }
  return "OFF";
}

}  // namespace

LogLevel parse_log_level(std::optional<std::string_view> value) noexcept {
  if (value == "off") return LogLevel::off;
  if (value == "error") return LogLevel::error;
  if (value == "debug") return LogLevel::debug;
  return LogLevel::info;
}

LogLevel log_level() noexcept {
  // Read once: a DAW's environment does not change under a loaded plug-in, and
  // getenv is not safe against a concurrent setenv by the host.
  static const LogLevel level = [] {
    const char* value = std::getenv("TOVALUNE_DAW_PLUGIN_LOG");
    return parse_log_level(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return level;
}

void log_line(LogLevel level, std::string_view text) noexcept {
  if (level == LogLevel::off || level > log_level()) return;
  try {
    std::string line;
    line.reserve(text.size() + 40);
    line += '[';
    line += level_name(level);
    line += ' ';
    line += TARGET;
    line += "] ";
    line += text;
    line += '\n';
    // One write for the whole line; a short write (a pipe near full) goes on.
    for (std::string_view rest = line; !rest.empty();) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } catch (...) {
    // Out of memory for a log line: the line is lost, the plug-in carries on.
  }
}

}  // namespace tova::plugin
