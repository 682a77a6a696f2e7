#pragma once

// Environment variables read as text.

#include <optional>
#include <string>
#include <string_view>

namespace tova {

// [any-thread] The value of the environment variable `name`, or nothing when it
// is unset or not valid UTF-8 (a value that is not text counts as unset). Not
// safe against a concurrent setenv, like getenv itself.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

// [any-thread] `value` when present, else `fallback`; trimmed of white space at
// both ends; nothing when the trimmed text is empty or neither was given. A
// present but blank `value` therefore yields nothing, not the fallback: a
// setting whose blank value must fall back calls this twice, first with the value
// and no fallback, then, when that gave nothing, with no value and the fallback.
[[nodiscard]] std::optional<std::string> env_or_default(std::optional<std::string_view> value,
                                                        std::optional<std::string_view> fallback);

}  // namespace tova
