/*
 * Merges one set of peaks into another by maximum, with every value going through the same
 * comparison so that NaN is dropped in one place.
 */
#include "engine/src/state/hold_levels.h"

#include <algorithm>

namespace tova {
namespace {

// NaN compares false, so it never wins.
void raise(float& held, float fresh) {
  if (fresh > held) held = fresh;
}

}  // namespace

void hold_levels(HeldLevels& held, const HeldLevels& fresh) {
  // Only ever grows: resizing to a shorter fresh list would discard peaks still held.
  if (held.inputs.size() < fresh.inputs.size()) held.inputs.resize(fresh.inputs.size(), 0.0f);
  for (std::size_t i = 0; i < fresh.inputs.size(); ++i) raise(held.inputs[i], fresh.inputs[i]);

  for (const auto& [id, peak] : fresh.streams) {
    const auto it = std::find_if(held.streams.begin(), held.streams.end(), [id](const auto& s) { return s.first == id; });
    if (it != held.streams.end()) {
      raise(it->second, peak);
    } else {
      // Starts at 0 and then raises; storing a NaN peak directly would stick, as no later value
      // compares greater than it.
      held.streams.emplace_back(id, 0.0f);
      raise(held.streams.back().second, peak);
    }
  }

  raise(held.monitor, fresh.monitor);
  raise(held.live, fresh.live);
}

}  // namespace tova
