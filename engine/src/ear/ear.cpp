#include "engine/src/ear/ear.h"

#include <algorithm>
#include <cmath>

#include "engine/src/live/live_mix_change.h"

namespace tova {

Ear::Monitor::Monitor() : tracks(kTracks * kTrackSamples, 0.0f), out(kTrackSamples, 0.0f) {}

Ear::Ear() : own_entry_(std::in_place), monitor_(std::in_place) {}

std::optional<Ear::Render> Ear::open(std::size_t m) noexcept {
  std::optional<Render> render;
  const bool live_on = live();
  if (!live_on && !meter()) return render;
  auto guard = monitor_.try_lock();
  if (!guard) return render;
  const std::size_t frames = std::min(m, kMaxFrames);
  Monitor& mon = **guard;
  const std::span<float> track0(mon.tracks.data(), 2 * frames);
  std::size_t tracks = 0;
  if (const std::optional<std::uint16_t> id = own_track_.read(frames, track0)) {
    mon.info[0] = TrackInfo{*id, 0, 0};
    tracks = 1;
  }
  render.emplace(Render::Key{}, std::move(*guard), frames, live_on, listen_server());
  render->tracks_ = tracks;
  return render;
}

bool Ear::Render::add(TrackInfo info, std::span<const float> left, std::span<const float> right) noexcept {
  if (tracks_ >= kTracks) return false;
  Monitor& mon = **guard_;
  float* dst = mon.tracks.data() + tracks_ * kTrackSamples;
  const std::size_t n = std::min({frames_, left.size(), right.size()});
  for (std::size_t i = 0; i < n; ++i) {
    dst[2 * i] = left[i];
    dst[2 * i + 1] = right[i];
  }
  std::fill(dst + 2 * n, dst + 2 * frames_, 0.0f);
  mon.info[tracks_] = info;
  ++tracks_;
  return true;
}

float Ear::Render::mix() noexcept {
  Monitor& mon = **guard_;
  for (std::size_t k = 0; k < tracks_; ++k) {
    mon.sources[k] = MixSource{std::span<const float>(mon.tracks.data() + k * kTrackSamples, 2 * frames_), 2,
                               mon.info[k].id, mon.info[k].metronome != 0, mon.info[k].dry != 0};
  }
  const std::span<float> out(mon.out.data(), 2 * frames_);
  mon.bus.mix(std::span<const MixSource>(mon.sources.data(), tracks_), out, nullptr);
  float peak = 0.0f;
  for (const float s : out) peak = std::max(peak, std::fabs(s));
  return peak;
}

std::span<const float> Ear::Render::output() const noexcept {
  return std::span<const float>((*guard_)->out.data(), 2 * frames_);
}

void Ear::reset() {
  live_.store(0, std::memory_order_relaxed);
  meter_.store(0, std::memory_order_relaxed);
  cdn_.store(0, std::memory_order_relaxed);
  listen_server_.store(0, std::memory_order_relaxed);
  own_track_.set_track_id(std::nullopt);
  LiveBus fresh;  // built outside the lock: the reverb's lines are allocated here
  {
    auto guard = monitor_.lock();
    std::swap(guard->bus, fresh);
  }
  // `fresh` now holds the old bus; released here, on this thread, after lock C.
  last_full_.lock()->reset();
  *own_entry_.lock() = OwnEntry{};
}

void Ear::apply_mix_change(const LiveMixChange& change) {
  monitor_.lock()->bus.merge_change(change);
  last_full_.lock()->reset();
}

bool Ear::set_mix_state(std::uint8_t reverb, std::span<const Fader> faders, float master_db) {
  FullMix full{master_db, reverb, std::vector<Fader>(faders.begin(), faders.end())};
  LiveMixChange state = live_mix::from_state(reverb, faders, master_db);
  {
    auto last = last_full_.lock();
    if (*last == full) return false;
    *last = std::move(full);
  }
  LiveMixChange old;
  {
    auto mon = monitor_.lock();
    old = mon->bus.set_mix_state(std::move(state));
  }
  return true;
}

void Ear::set_switches(bool live_on, bool meter_on, bool cdn_on) noexcept {
  live_.store(live_on ? 1 : 0, std::memory_order_relaxed);
  meter_.store(meter_on ? 1 : 0, std::memory_order_relaxed);
  cdn_.store(live_on && cdn_on ? 1 : 0, std::memory_order_relaxed);
}

Ear::OwnEntry Ear::own_entry() { return *own_entry_.lock(); }

bool Ear::update_own_entry(OwnEntry entry) {
  OwnEntry old;
  {
    auto a = own_entry_.lock();
    old = std::exchange(*a, entry);
  }
  own_track_.set_track_id(entry.source_id);
  const bool known = old.in_mix != OwnInMix::unknown;
  const std::uint64_t drift =
      entry.delay_frames > old.delay_frames ? entry.delay_frames - old.delay_frames : old.delay_frames - entry.delay_frames;
  if (known && old.source_id == entry.source_id && drift <= kDelaySlack) return false;
  // Locks A and C are never held together.
  auto c = monitor_.lock();
  if (known && old.source_id != entry.source_id) c->bus.set_delay(old.source_id, 0);
  c->bus.set_delay(entry.source_id, static_cast<std::size_t>(std::min<std::uint64_t>(entry.delay_frames, LiveBus::kMaxDelayFrames)));
  return true;
}

void Ear::set_own_entry(OwnEntry entry) { *own_entry_.lock() = entry; }

}  // namespace tova
