#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/src/mix/conceal.h"

namespace tova {

// How one stream's jitter buffer behaves. Built by the audio opening from the
// engine's frame size and jitter options; every buffer of an opening shares it.
// All sizes are samples of one channel at 48 kHz.
struct JitterConfig {
  std::uint64_t frame_samples = 64;  // samples per packet of the stream
  std::uint64_t margin = 480;        // added to the measured lateness
  std::uint64_t initial = 480;       // target before there are statistics, and always when not adaptive
  double quantile = 0.999;           // share of arrivals the target must cover
  std::uint64_t maximum = 1200;      // upper bound of the adaptive target
  double maximum_rate = 0.0005;      // largest playout-rate deviation from 1 (0 or more)
  ConcealMode conceal = ConcealMode::decay;
  bool adaptive = true;  // false: the engine's --fixed option, the target stays at initial
};

// Whether samples being appended follow the previous ones without a hole.
enum class Gap : bool { none, before };

// Whether more of a stream is known to be waiting behind what has been appended:
// the receive path stopped at its bounds this call with datagrams still queued,
// to be opened over the next calls.
enum class Backlog : bool { none, queued };

// Where a packet stands in its stream, from its frame counter.
struct FrameTrack {
  std::uint64_t packet_index = 0;  // counts frames from the first one seen, losses included
  Gap gap = Gap::none;             // the counter jumped by more than 1
};

// One stream's playout buffer (one channel of one member, or a shared source).
//
// Decoded samples are appended as packets arrive and the output callback takes
// exactly as many as the device asks for. The buffer holds `target` samples of
// delay, learnt from how late packets arrive: the lateness of every arrival
// against the earliest one of the last five seconds goes into 500 us bins, and the
// target is the margin plus the bin that covers the configured quantile. It rises
// at once and falls by at most 96 samples (2 ms) per window rotation, about once a
// second while packets arrive. It starts silent until it has primed (a backlog
// found then is jumped over to the target, and the stream fades in), conceals
// underruns with its Concealer and crossfades back (from the target too), trims
// its playout rate by at most `maximum_rate` when it holds a little more or less
// than the target, and jumps ahead (fade out, skip, fade in) when it holds far
// too much. A gap that
// starts during a fade ends the fade: the crossfade back is to full level.
//
// A burst that the receive path opens over several calls (its budget defers the
// rest) is still one burst: while a backlog is queued, a buffer that has yet to
// prime, or to end a gap, keeps waiting and holds no more than its target of the
// newest samples, the older ones being skipped at once. It starts (or ends its
// gap) when the whole burst is in, from the target, as if the burst had come in
// one call; a buffer already playing is left alone.
//
// Frame arithmetic of the receive slots and the output callback depends on this
// state as it is: positions are absolute sample counts (`write_pos` u64, the
// fractional `read_pos` f64), the ring slot of position p is p mod 65536, and the
// level is write_pos - read_pos.
//
// Two phases: the constructor allocates the ring, the history and the concealer;
// everything else allocates nothing, takes no lock and does constant work per
// sample, except the quantile walk per arrival (at most 100 bins of running sums)
// and the retarget pass (200 bins) every 96000 output samples.
//
// Threads: belongs to one member slot and is touched only by the output callback's
// thread, which appends and plays out in the same callback. No locks, no atomics;
// readers on other threads get the published statistics, not this object.
class JitterBuffer {
 public:
  static constexpr std::size_t kRingSamples = 65536;  // the sample at position p lives at p mod 65536
  static constexpr std::size_t kHistorySamples = kConcealHistorySamples;
  static constexpr std::size_t kWindows = 5;           // five one-second windows of arrival statistics
  static constexpr std::size_t kLatenessBins = 100;    // per window
  static constexpr double kLatenessBinUs = 500.0;      // 24 samples at 48 kHz
  static constexpr std::size_t kFillBins = 200;        // playout histogram, 24 samples each
  static constexpr std::uint64_t kRetargetSamples = 96000;  // 2 s at 48 kHz
  static constexpr float kFadeSamples = 96.0f;              // 2 ms: every crossfade and fade

  // [control-thread] Allocates the ring and the history (zeroed) and the
  // concealer of the configured mode.
  explicit JitterBuffer(const JitterConfig& config);

  // [audio-thread] Back to the state of a new buffer of the same configuration.
  // The ring's contents stay: nothing is read from it before it is written again.
  void reset() noexcept;

  // [audio-thread] Follows a packet's frame counter (modulo 2^32): the packet
  // index grows by the counter's step, and a step of more than 1 is a gap. The
  // first packet after a reset has index 0 and no gap. Receive slots call this for
  // every frame they append, concealed ones included; push_pcm16 calls it itself.
  FrameTrack track_frame(std::uint32_t counter) noexcept;

  // [audio-thread] Records the arrival of packet `packet_index` at `arrival_us`
  // (microseconds on the receiver's clock) and raises the target when the
  // statistics ask for more. Returns the freshly computed quantile target.
  double note_arrival(std::uint64_t packet_index, std::uint64_t arrival_us) noexcept;

  // [audio-thread] The target the statistics ask for now (initial while fewer than
  // 200 arrivals are counted, or always when not adaptive); also stores it before
  // the maximum is applied as raw_target.
  double quantile_target() noexcept;

  // [audio-thread] Appends a 16-bit PCM packet: little-endian signed samples,
  // every `stride`-th one from `first` (stride 2 and first 0 or 1 for one side
  // of a stereo packet), each divided by 32767. Tracks the frame counter, notes
  // the arrival and appends, crossfading over a counter jump. A trailing odd byte
  // is ignored. The caller drops packets older than the one it expects.
  void push_pcm16(std::uint32_t counter, std::uint64_t arrival_us, std::span<const std::uint8_t> payload,
                  std::size_t stride = 1, std::size_t first = 0) noexcept;

  // [audio-thread] Appends samples.
  void push(std::span<const float> samples, Gap gap) noexcept;
  // [audio-thread] Appends every stride-th sample from the first (the left side
  // of an interleaved stereo frame).
  void push_channel(std::span<const float> interleaved, std::size_t stride, Gap gap) noexcept;
  // [audio-thread] Appends every stride-th sample after skipping `skip` (the right
  // side).
  void push_every(std::span<const float> interleaved, std::size_t skip, std::size_t stride, Gap gap) noexcept;

  // [audio-thread] Fills all of `out` with the next samples: silence until primed,
  // then the stream, concealment while it runs dry. With a backlog queued the
  // buffer neither primes nor ends a gap in this call (see above).
  void playout(std::span<float> out, Backlog backlog = Backlog::none) noexcept;

  // [audio-thread] Statistics read by the receive slots and the output callback.
  std::uint64_t write_pos() const noexcept { return write_pos_; }
  double read_pos() const noexcept { return read_pos_; }
  double level() const noexcept { return static_cast<double>(write_pos_) - read_pos_; }
  double target() const noexcept { return target_; }
  double raw_target() const noexcept { return raw_target_; }
  double rate() const noexcept { return rate_; }
  std::uint64_t gaps() const noexcept { return gaps_; }
  std::uint64_t concealed() const noexcept { return concealed_; }
  std::uint64_t skipped() const noexcept { return skipped_; }
  std::uint64_t dropped() const noexcept { return dropped_; }
  bool primed() const noexcept { return primed_; }
  bool concealing() const noexcept { return concealing_; }
  const JitterConfig& config() const noexcept { return config_; }
  const Concealer& concealer() const noexcept { return concealer_; }

 private:
  template <class Sample>
  void append(std::size_t count, Gap gap, Sample&& sample_at) noexcept;
  void start_gap_crossfade() noexcept;
  void retarget() noexcept;
  void skip_to_target() noexcept;
  float read_real() noexcept;
  std::size_t play_steady(std::span<float> out) noexcept;

  JitterConfig config_;
  double packet_period_us_;  // frame_samples x 1e6 / 48000: 1333.3 us for 64 samples

  std::vector<float> ring_;
  std::uint64_t write_pos_ = 0;
  double read_pos_ = 0.0;

  // Crossfade from the last written sample into the samples after a hole in the
  // stream, over 96 appended samples.
  bool gap_fade_active_ = false;
  float gap_fade_hold_ = 0.0f;
  std::uint32_t gap_fade_step_ = 0;

  // Frame counter track.
  bool counter_known_ = false;
  std::uint32_t last_counter_ = 0;
  std::uint64_t packet_index_ = 0;

  // Arrival statistics: lateness bins of the last five windows, each window about
  // one second of arrivals, and the earliest arrival offset seen in each.
  bool stats_started_ = false;
  std::uint64_t window_start_us_ = 0;
  std::array<std::array<std::uint32_t, kLatenessBins>, kWindows> lateness_bins_{};
  std::array<double, kWindows> window_min_offset_{};
  std::size_t window_ = 0;
  // The five windows' bins summed, kept as arrivals come and windows rotate, and
  // their total: what the quantile walks, so an arrival costs one bin's update
  // instead of a pass over all 500.
  std::array<std::uint64_t, kLatenessBins> lateness_sums_{};
  std::uint64_t arrivals_ = 0;

  double target_ = 0.0;
  double raw_target_ = 0.0;

  // Playout histogram: the level at every block played while not concealing.
  std::array<std::uint32_t, kFillBins> fill_bins_{};
  std::uint32_t fill_count_ = 0;
  double top_fill_min_ = 0.0;  // the lowest level recorded in the top bin since the last retarget
  std::uint64_t since_retarget_ = 0;

  double rate_ = 1.0;

  // Catch-up: fade out over 96 samples, jump, fade in over 96. The retarget's
  // jump is its measured surplus; after a gap the jump lands on the target as it
  // stands when the fade-out ends (catchup_to_target_).
  double catchup_amount_ = 0.0;
  bool catchup_to_target_ = false;
  float catchup_fade_ = 0.0f;
  float fade_in_gain_ = 1.0f;

  // Concealment and the crossfade back into real audio.
  bool concealing_ = false;
  float conceal_fade_ = 0.0f;
  double post_gap_ = 0.0;  // samples after a gap during which a large surplus is caught up
  Concealer concealer_;

  std::vector<float> history_;  // the last 4096 output samples
  std::size_t history_index_ = 0;

  bool primed_ = false;

  std::uint64_t gaps_ = 0;       // concealments started
  std::uint64_t concealed_ = 0;  // samples concealed
  std::uint64_t skipped_ = 0;    // samples jumped over
  std::uint64_t dropped_ = 0;    // samples not appended because the ring was full
};

}  // namespace tova
