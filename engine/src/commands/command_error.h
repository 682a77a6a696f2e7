#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/src/api/api_error.h"

namespace tova {

// The failure of an engine command, as its reply carries it: a short code
// ("bad_command", "failed", "no_audio", ...), the user-facing message, and for
// service errors the HTTP status and the seconds to wait.
struct CommandError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> retry_after;

  // [any-thread] An error the engine decides itself: `code` and `message`, no
  // status, no retry time.
  [[nodiscard]] static CommandError make(std::string code, std::string message) {
    return CommandError{std::move(code), std::move(message), std::nullopt, std::nullopt};
  }

  // [any-thread] Code "failed" with `message`: the common answer of a command whose
  // step failed with a text of its own.
  [[nodiscard]] static CommandError failed(std::string message) {
    return CommandError{"failed", std::move(message), std::nullopt, std::nullopt};
  }

  // [any-thread] A service error passed on whole: its code, status and retry time,
  // and its own message unchanged. The room id it may name stays behind; the page
  // has no use for it.
  [[nodiscard]] static CommandError from_api(const ApiError& error) {
    return CommandError{error.code, error.message, error.status, error.retry_after};
  }

  // [any-thread] A service error with a message the command words for the member
  // (usually `error.user_message()`); code, status and retry time as the service gave.
  [[nodiscard]] static CommandError from_api(const ApiError& error, std::string message) {
    return CommandError{error.code, std::move(message), error.status, error.retry_after};
  }

  bool operator==(const CommandError&) const = default;
};

}  // namespace tova
