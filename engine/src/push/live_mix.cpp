/*
 * Lays a partial mix change over a full state or over another change. Both functions skip absent
 * fields, so what a change leaves out keeps its value, and find faders by id, appending unknown
 * ones.
 */
#include "engine/src/push/live_mix.h"

#include <algorithm>
#include <cmath>

namespace tova {

void apply_mix_change_to(LiveMixState& state, const LiveMixChange& change) {
  if (change.master_db.has_value()) state.master_db = *change.master_db;
  if (change.reverb.has_value()) state.reverb = *change.reverb;
  // Entries apply in order: for one new id, db 3 and then pan 0.5 leave a single fader with both.
  for (const FaderChange& f : change.faders) {
    const auto found = std::find_if(state.faders.begin(), state.faders.end(), [&](const Fader& s) { return s.id == f.id; });
    if (found == state.faders.end()) {
      state.faders.push_back(Fader{f.id, f.db.value_or(0.0f), f.pan.value_or(0.0f), f.mute.value_or(false)});
      continue;
    }
    if (f.db.has_value()) found->db = *f.db;
    if (f.pan.has_value()) found->pan = *f.pan;
    if (f.mute.has_value()) found->mute = *f.mute;
  }
}

void merge_mix_change(LiveMixChange& earlier, const LiveMixChange& later) {
  if (later.master_db.has_value()) earlier.master_db = later.master_db;
  if (later.reverb.has_value()) earlier.reverb = later.reverb;
  for (const FaderChange& f : later.faders) {
    const auto found =
        std::find_if(earlier.faders.begin(), earlier.faders.end(), [&](const FaderChange& e) { return e.id == f.id; });
    if (found == earlier.faders.end()) {
      // Absent fields stay absent here, so the merged change still leaves them alone when applied.
      earlier.faders.push_back(f);
      continue;
    }
    if (f.db.has_value()) found->db = f.db;
    if (f.pan.has_value()) found->pan = f.pan;
    if (f.mute.has_value()) found->mute = f.mute;
  }
}

}  // namespace tova
