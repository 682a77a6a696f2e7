#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/src/mix/reverb.h"
#include "core/src/room_records.h"

namespace tova {

// One source handed to LiveBus::mix for one block.
struct MixSource {
  std::span<const float> samples;  // interleaved when stereo
  std::uint32_t channels = 2;      // 0 or 1 mono (played on both sides), 2 stereo
  std::uint16_t id = 0;            // source id: member id, own track, metronome, backing track
  bool default_mute = false;       // the source's own mute, when its fader leaves mute unchanged
  bool dry = false;                // added after the reverb, never reverberated

  std::size_t frames() const noexcept { return channels == 2 ? samples.size() / 2 : samples.size(); }
};

struct SourcePeak {
  std::uint16_t id = 0;
  float peak = 0.0f;  // linear, after the fader
  bool operator==(const SourcePeak&) const = default;
};

// The level of every source mixed during one 100 ms meter period.
struct MeterPeriod {
  std::uint64_t sequence = 0;
  std::vector<SourcePeak> peaks;  // in the order sources were first met
};

// The meter periods of a bus's owner (the broadcast packager): periods open while
// the bus mixes into them and complete every 4800 frames. Not for the audio thread:
// opening a period and listing a source in it allocate.
struct MeterLog {
  std::deque<MeterPeriod> open;         // front: the current period
  std::uint64_t next_sequence = 0;      // sequence of the first open period (or of the next one opened)
  std::uint64_t position = 0;           // frames into the current period, 0..4799
  std::vector<MeterPeriod> completed;   // taken by the owner

  // [control-thread] Hands over the completed periods.
  std::vector<MeterPeriod> take_completed() { return std::exchange(completed, {}); }
};

// The live mix bus: the broadcast's stereo mix of a room's sources and the
// monitor mix that lets the member hear it (each owns one). Fader per source id
// (level, pan, mute), master level, a share of room reverb, per-source delay
// lines, per-100-ms meters and a peak limiter at 0.891.
//
// Two phases: construction, set_delay and make_delay_line allocate; mix allocates
// nothing unless a MeterLog is given (its periods and entries grow). No lock of its
// own: one thread at a time, and an owner that shares it guards it (the monitor mix
// try-locks it from the output callback); such an owner builds a delay line before
// taking its lock and only swaps it in under it.
class LiveBus {
 public:
  static constexpr std::size_t kMeterPeriod = 4800;  // 100 ms at 48 kHz
  static constexpr float kLimitCeiling = 0.891f;     // about -1 dBFS
  static constexpr std::uint32_t kHold = 1200;       // 25 ms at 48 kHz
  // 1 - e^(-1/4800) in single precision: a 100 ms release time constant at 48 kHz.
  static constexpr float kRelease = 0.00020831823f;
  static constexpr std::size_t kMaxDelayFrames = 48000 * 10;  // a delay beyond 10 s is a bug upstream
  // Sources that may hold a delay line before swapping one in allocates: the
  // monitor mixes at most 13 tracks.
  static constexpr std::size_t kReservedDelayLines = 16;

  // One source's delay line: `frames` holds 2 x length samples, interleaved.
  struct DelayLine {
    std::uint16_t id = 0;
    std::vector<float> frames;
    std::size_t index = 0;  // next frame to swap, 0..length-1
    std::size_t length() const noexcept { return frames.size() / 2; }
  };

  // [control-thread] No faders, no master level, no reverb share, no delay lines
  // (room reserved for kReservedDelayLines), limiter gain 1.
  LiveBus();

  // [audio-thread] Mixes one block into `out` (interleaved stereo, 2 x frames,
  // zeroed first) and returns the limiter gain at the end of the block. Sources
  // shorter than the block play silence for the rest. With a MeterLog (owner's
  // thread only) the block's per-source peaks go into its periods.
  float mix(std::span<const MixSource> sources, std::span<float> out, MeterLog* log = nullptr) noexcept;

  // [control-thread] Removes every delay line of `id`, then adds a zeroed one of
  // `frames` stereo frames when frames > 0 (at most kMaxDelayFrames).
  void set_delay(std::uint16_t id, std::size_t frames);
  // [control-thread] A zeroed line of `frames` stereo frames for `id` (at most
  // kMaxDelayFrames; none for 0). Allocates: build it before taking the lock the
  // audio thread shares.
  static DelayLine make_delay_line(std::uint16_t id, std::size_t frames);
  // [control-thread, under the owner's lock] Puts `line` in place of the line of
  // line.id (removes that line when `line` is empty) and returns the line it
  // replaced (empty when none), for the caller to release after its lock. Frees
  // nothing, and allocates nothing while fewer than kReservedDelayLines sources
  // have lines.
  DelayLine swap_delay_line(DelayLine line);
  // [any-thread, owner] The delay line length of `id` in frames; 0 without one.
  std::size_t delay_frames(std::uint16_t id) const noexcept;
  std::size_t delay_line_count() const noexcept { return delays_.size(); }

  float limiter_gain() const noexcept { return limiter_gain_; }

  // The mix state: the current settings as one change, where a fader field that
  // is absent means its neutral value (0 dB, centre, the source's own mute).
  const LiveMixChange& mix_state() const noexcept { return mix_; }
  // [control-thread] Folds a change into the mix state (between blocks; allocates).
  void merge_change(const LiveMixChange& change);
  // [control-thread] Replaces the whole mix state without allocating; returns the
  // old one, so an owner holding a lock can release it after the lock.
  LiveMixChange set_mix_state(LiveMixChange state) { return std::exchange(mix_, std::move(state)); }

 private:
  struct Gains {
    float left = 1.0f;
    float right = 1.0f;
    bool silent() const noexcept { return left == 0.0f && right == 0.0f; }
  };

  Gains gains_of(const MixSource& source) const noexcept;
  DelayLine* delay_of(std::uint16_t id) noexcept;
  void mix_source(const MixSource& source, std::span<float> out, MeterLog* log) noexcept;
  static void note_peak(MeterLog& log, std::size_t period, std::uint16_t id, float peak) noexcept;
  static void open_periods(MeterLog& log, std::size_t frames) noexcept;

  LiveMixChange mix_;
  std::vector<DelayLine> delays_;
  Reverb reverb_unit_;
  bool reverb_in_use_ = false;
  float limiter_gain_ = 1.0f;
  std::uint32_t hold_counter_ = 0;
};

// Level in dB to linear gain: 10^(min(db, 24) / 20); -60 dB or below, and a
// non-finite level, is silence.
float db_to_gain(float db) noexcept;

}  // namespace tova
