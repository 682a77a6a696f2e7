#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tova {

// The failure of an engine command, as its reply carries it: a short code
// ("bad_command", "failed", "no_audio", ...), the user-facing message, and for
// service errors the HTTP status and the seconds to wait.
struct CommandError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> retry_after;
  bool operator==(const CommandError&) const = default;
};

}  // namespace tova
