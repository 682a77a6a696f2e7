/*
 * Renders a local stereo mix one output block at a time while control threads change the bus it
 * runs through. For each block the calls go open, add per source, mix, then output, and the handle
 * from open carries the monitor lock, so the buffers stay untouched by others until it ends. Mix
 * states and delay lines are built by the calling thread, swapped into the bus under that lock,
 * and the replaced ones are freed after it is dropped. When the lock is busy, a kept copy of an
 * earlier block can be played instead.
 */
#include "engine/src/ear/ear.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/src/rt/realtime_scope.h"
#include "engine/src/live/live_mix_change.h"

namespace tova {

// Sized once for the largest case, 13 x 8192 = 106,496 floats, so the audio thread writes by index
// without growing a vector.
Ear::Monitor::Monitor() : tracks(kTracks * kTrackSamples, 0.0f), out(kTrackSamples, 0.0f) {}

Ear::Ear() : own_(std::in_place), monitor_(std::in_place) {}

std::optional<Ear::Render> Ear::open(std::size_t m) noexcept {
  std::optional<Render> render;
  const bool live_on = live();
  if (!live_on && !meter()) return render;
  auto guard = monitor_.try_lock();
  if (!guard) return render;
  // A request for 5000 frames yields 4096, so callers must go by frames() rather than by m.
  const std::size_t frames = std::min(m, kMaxFrames);
  Monitor& mon = **guard;
  const std::span<float> track0(mon.tracks.data(), 2 * frames);
  std::size_t tracks = 0;
  // Without an own track the count stays 0, and the first add() takes slot 0.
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
  // Slots are reused from block to block, so a short source needs its tail cleared or old samples
  // would sound. With 512 frames and 500 supplied, floats 1000 to 1023 are zeroed.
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
  // The span points into the locked monitor, so it must not be used once the handle has ended or
  // been released.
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
    const rt::RealtimeScope held_briefly;
    std::swap(guard->bus, fresh);
  }
  // `fresh` now holds the old bus; released here, on this thread, after lock C.
  std::optional<FullMix> old_full;
  LiveMixChange old_state;
  {
    auto record = mix_record_.lock();
    old_full = std::exchange(record->last_full, std::nullopt);
    old_state = std::exchange(record->state, LiveMixChange{});
  }
  *own_.lock() = Own{};
}

void Ear::apply_mix_change(const LiveMixChange& change) {
  // Declared before the lock on the record, so it is destroyed after that lock is released.
  LiveMixChange old;
  // Lock B is held across the swap so two control threads' states reach the bus
  // in the order they were made.
  auto record = mix_record_.lock();
  live_mix::merge(record->state, change);
  record->last_full.reset();
  LiveMixChange merged = record->state;  // allocates: before lock C
  {
    auto c = monitor_.lock();
    const rt::RealtimeScope held_briefly;
    old = c->bus.set_mix_state(std::move(merged));
  }
}

bool Ear::set_mix_state(std::uint8_t reverb, std::span<const Fader> faders, float master_db) {
  FullMix full{master_db, reverb, std::vector<Fader>(faders.begin(), faders.end())};
  LiveMixChange state = live_mix::from_state(reverb, faders, master_db);
  LiveMixChange old;
  auto record = mix_record_.lock();
  // An empty last_full compares unequal, so the first state after reset() or apply_mix_change()
  // gets through.
  if (record->last_full == full) return false;
  record->last_full = std::move(full);
  record->state = state;  // allocates: before lock C
  {
    auto c = monitor_.lock();
    const rt::RealtimeScope held_briefly;
    old = c->bus.set_mix_state(std::move(state));
  }
  return true;
}

void Ear::set_switches(bool live_on, bool meter_on, bool cdn_on) noexcept {
  live_.store(live_on ? 1 : 0, std::memory_order_relaxed);
  meter_.store(meter_on ? 1 : 0, std::memory_order_relaxed);
  // Asking for cdn without live stores 0.
  cdn_.store(live_on && cdn_on ? 1 : 0, std::memory_order_relaxed);
}

Ear::OwnEntry Ear::own_entry() { return own_.lock()->entry; }

bool Ear::update_own_entry(OwnEntry entry) {
  // Clamped before the narrowing cast. Two delays beyond the cap both become the cap, so moving
  // between them causes no rebuild.
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(entry.delay_frames, LiveBus::kMaxDelayFrames));
  OwnEntry old;
  bool rebuild = false;
  {
    auto a = own_.lock();
    old = std::exchange(a->entry, entry);
    const std::uint64_t applied = a->line_frames;
    const std::uint64_t drift = wanted > applied ? wanted - applied : applied - wanted;
    // Drift is measured from the built line, not the previous entry. With a line at 1000, a delay
    // of 1240 keeps it and 1241 rebuilds; steps to 1100, 1200 and 1300 rebuild at the third. An
    // unknown old entry, as reset() leaves, forces a rebuild.
    rebuild = old.in_mix == OwnInMix::unknown || old.source_id != entry.source_id || drift > kDelaySlack;
    if (rebuild) a->line_frames = wanted;
  }
  own_track_.set_track_id(entry.source_id);
  if (!rebuild) return false;
  const bool other_source = old.in_mix != OwnInMix::unknown && old.source_id != entry.source_id;
  // Built before lock C, which the output callback try-locks every block: a line
  // near the 10 s cap is 960,000 floats. The lines taken out are released after it.
  LiveBus::DelayLine line = LiveBus::make_delay_line(entry.source_id, wanted);
  LiveBus::DelayLine left_source;
  {
    // Locks A and C are never held together.
    auto c = monitor_.lock();
    const rt::RealtimeScope held_briefly;
    if (other_source) left_source = c->bus.swap_delay_line(LiveBus::DelayLine{old.source_id, {}, 0});
    line = c->bus.swap_delay_line(std::move(line));
  }
  return true;
}

// Leaves line_frames alone, so update_own_entry() still measures drift against the line last
// built.
void Ear::set_own_entry(OwnEntry entry) { own_.lock()->entry = entry; }

MonitorRepeat::MonitorRepeat() : last_(2 * Ear::kMaxFrames, 0.0f) {}

void MonitorRepeat::keep(std::span<const float> block) noexcept {
  // An odd last sample is dropped and anything past 4096 frames is cut, so the copy fits the
  // buffer allocated up front.
  frames_ = std::min(block.size() / 2, Ear::kMaxFrames);
  std::copy_n(block.begin(), 2 * frames_, last_.begin());
  repeats_ = 0;
}

void MonitorRepeat::play(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t m = std::min(left.size(), right.size());
  // Saturates at 3, so a long busy stretch stays silent until keep() sets it back to 0.
  repeats_ = std::min<std::uint32_t>(repeats_ + 1, 3);
  if (frames_ == 0 || repeats_ == 3) {
    std::fill_n(left.begin(), m, 0.0f);
    std::fill_n(right.begin(), m, 0.0f);
    return;
  }
  const bool fade = repeats_ == 2;
  for (std::size_t i = 0, j = 0; i < m; ++i) {
    // Ends exactly at zero so the silence that follows starts without a step: for m = 4 the gains
    // are 0.75, 0.5, 0.25 and 0.
    const float gain = fade ? static_cast<float>(m - 1 - i) / static_cast<float>(m) : 1.0f;
    left[i] = last_[2 * j] * gain;
    right[i] = last_[2 * j + 1] * gain;
    if (++j == frames_) j = 0;
  }
}

}  // namespace tova
