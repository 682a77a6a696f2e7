#pragma once

// Where the sign-in writes its log lines: standard error, which the engine's log
// file receives, unless a test gives a sink of its own.

#include <functional>
#include <string_view>

namespace tova {

// [any-thread] Takes one line without its line feed. Lines never hold a token or
// the API key; outside text in them went through escape_for_log.
using SignInLog = std::function<void(std::string_view line)>;

// [any-thread] The standard sink: the line and a line feed on standard error.
[[nodiscard]] SignInLog stderr_sign_in_log();

}  // namespace tova
