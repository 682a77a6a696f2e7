/*
 * Works on sparse changes, in which an absent optional means "leave as it is". merge keeps absent
 * fields absent, so several changes fold into one; apply writes into full values and so needs
 * defaults for a new fader; from_state fills every optional. Faders are matched by id with a
 * linear search.
 */
#include "engine/src/live/live_mix_change.h"

#include <algorithm>

namespace tova::live_mix {

void merge(LiveMixChange& earlier, const LiveMixChange& later) {
  if (later.master_db) earlier.master_db = later.master_db;
  if (later.reverb) earlier.reverb = later.reverb;
  for (const FaderChange& c : later.faders) {
    auto it = std::find_if(earlier.faders.begin(), earlier.faders.end(),
                           [&](const FaderChange& e) { return e.id == c.id; });
    if (it == earlier.faders.end()) {
      // Copied with its absent fields, so applying the merged change still leaves those parts of
      // an existing fader alone.
      earlier.faders.push_back(c);
      continue;
    }
    if (c.db) it->db = c.db;
    if (c.pan) it->pan = c.pan;
    // Tests presence, not the value, so a later false (unmute) replaces an earlier true.
    if (c.mute) it->mute = c.mute;
  }
}

void apply(const LiveMixChange& change, float& master_db, std::uint8_t& reverb, std::vector<Fader>& faders) {
  if (change.master_db) master_db = *change.master_db;
  if (change.reverb) reverb = *change.reverb;
  for (const FaderChange& c : change.faders) {
    auto it = std::find_if(faders.begin(), faders.end(), [&](const Fader& f) { return f.id == c.id; });
    if (it == faders.end()) {
      // A change holding only pan 0.5 makes a fader at 0 dB, pan 0.5, not muted.
      faders.push_back(Fader{c.id, c.db.value_or(0.0f), c.pan.value_or(0.0f), c.mute.value_or(false)});
      continue;
    }
    if (c.db) it->db = *c.db;
    if (c.pan) it->pan = *c.pan;
    if (c.mute) it->mute = *c.mute;
  }
}

LiveMixChange from_state(std::uint8_t reverb, std::span<const Fader> faders, float master_db) {
  LiveMixChange change;
  change.master_db = master_db;
  change.reverb = reverb;
  change.faders.reserve(faders.size());
  for (const Fader& f : faders) change.faders.push_back(FaderChange{f.id, f.db, f.pan, f.mute});
  return change;
}

}  // namespace tova::live_mix
