/*
 * Reads settings as optional text, handing back owned copies instead of views into the environment
 * or the caller's buffers.
 */
#include "core/src/text/env.h"

#include <cstdlib>

#include "core/src/text/utf8.h"

namespace tova {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // The null test comes first because a string_view cannot be built from a null pointer.
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_or_default(std::optional<std::string_view> value,
                                          std::optional<std::string_view> fallback) {
  const std::optional<std::string_view> chosen = value ? value : fallback;
  if (!chosen) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*chosen);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tova
