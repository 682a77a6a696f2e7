#pragma once
// The editor window's size bounds. A saved project may hold any two unsigned
// integers (4294967295 × 4294967295 included), so every size the editor applies,
// saved or asked for by a host, is clamped first: never so small that the status
// line is cut away, never larger than a 4K screen.

#include <algorithm>

#include "daw-plugin/src/core/params.h"

namespace tova::plugin::editor {

inline constexpr EditorSize MIN_SIZE{200, 100};
inline constexpr EditorSize MAX_SIZE{4096, 4096};

// [any-thread]
constexpr EditorSize clamp_size(EditorSize size) noexcept {
  return {std::clamp(size.width, MIN_SIZE.width, MAX_SIZE.width),
          std::clamp(size.height, MIN_SIZE.height, MAX_SIZE.height)};
}

// [any-thread] The size a window opens at: the saved one, within the bounds.
inline EditorSize opening_size(const TovaluneParams& params) noexcept {
  return clamp_size(params.editor_state.size());
}

}  // namespace tova::plugin::editor
