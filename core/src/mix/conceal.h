#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace tova {

// What a jitter buffer plays while it has run dry. The engine's `conceal` option
// names them "zero", "decay" and "pitch"; the numbers are the option's stored form.
enum class ConcealMode : std::uint8_t { zero = 0, decay = 1, pitch = 2 };

// [any-thread] "zero", "decay", "pitch" -> the mode; anything else -> none.
std::optional<ConcealMode> conceal_mode_from_name(std::string_view name) noexcept;
// [any-thread] The option word of a mode.
std::string_view conceal_mode_name(ConcealMode mode) noexcept;

// The output history a jitter buffer hands over when a gap begins: the last 4096
// samples it played, as a ring whose oldest sample sits at the buffer's next
// history slot (so the newest is just before it).
inline constexpr std::size_t kConcealHistorySamples = 4096;
using ConcealHistory = std::span<const float, kConcealHistorySamples>;

// Every concealer offers the same two calls, both [audio-thread] and allocation-free:
//   start(history, next_index): a gap begins; replaces all state of the last gap.
//   next(): one concealed sample; also asked for during the 96-sample crossfade
//           back into real audio, so it must keep producing after the gap ends.

// Silence.
class ZeroConcealer {
 public:
  void start(ConcealHistory, std::size_t) noexcept {}
  float next() noexcept { return 0.0f; }
  void reset() noexcept {}
};

// Holds the last played sample and lets it die away by 0.995 per sample
// (-0.0435 dB per sample, -60 dB in about 29 ms), so a gap never steps to zero.
class DecayConcealer {
 public:
  void start(ConcealHistory history, std::size_t next_index) noexcept;
  float next() noexcept {
    value_ *= 0.995f;
    return value_;
  }
  void reset() noexcept { value_ = 0.0f; }
  float value() const noexcept { return value_; }

 private:
  float value_ = 0.0f;
};

// The result of a correlation search over a range of lags.
struct PitchMatch {
  bool found = false;
  std::size_t lag = 0;       // samples
  double correlation = 0.0;  // normalised, -1 .. 1
};

// [any-thread] Compares the last `window` samples of `x` (the reference) with the
// window-long stretches ending `lag` samples earlier, for every lag from min_lag
// to max_lag that still fits inside x, and returns the first lag of highest
// normalised correlation. Not found when the reference is near silence (energy
// below 1e-6), when the range is empty or when no lag fits. Allocation-free.
PitchMatch pitch_search(std::span<const float> x, std::size_t window, std::size_t min_lag,
                        std::size_t max_lag) noexcept;

namespace detail {
// The vector kernels behind pitch_search (which uses the fastest one the CPU
// has), so that tests can check each of them on any machine.
enum class PitchKernel { portable, avx2 };
bool pitch_kernel_available(PitchKernel kernel) noexcept;
PitchMatch pitch_search_with(PitchKernel kernel, std::span<const float> x, std::size_t window, std::size_t min_lag,
                             std::size_t max_lag) noexcept;
// Every lag through the exact kernel, without the screening pass that
// pitch_search runs first on wide ranges: the result the screen must reproduce.
PitchMatch pitch_search_exhaustive(PitchKernel kernel, std::span<const float> x, std::size_t window,
                                   std::size_t min_lag, std::size_t max_lag) noexcept;
}  // namespace detail

// Repeats the last pitch period of the history when one is found with confidence,
// else decays the last sample like DecayConcealer.
//
// The period is found in two stages so that a gap's first sample stays cheap: a
// coarse search on the history decimated by 4 (1024 samples, window 256, lags 12
// to 400: periods of 48 to 1600 samples, 30 Hz to 1 kHz), then a fine search at
// full rate (window 1024) within 6 samples of 4 x the coarse lag. A fine
// correlation of 0.6 or more means a pitched sound worth repeating. The repetition
// plays at full level for 480 samples (10 ms), fades out linearly over the next
// 1440 (30 ms) and is silent from the 1920th sample on: longer repetition of one
// period turns into an audible buzz.
class PitchConcealer {
 public:
  enum class Mode : std::uint8_t { hold, repeat };

  // [control-thread] Allocates the history copy and its decimated form.
  PitchConcealer();

  void start(ConcealHistory history, std::size_t next_index) noexcept;
  float next() noexcept;
  void reset() noexcept;

  Mode mode() const noexcept { return mode_; }
  std::size_t period() const noexcept { return period_; }
  // The fine search's correlation at the last start (0 when it did not run).
  double correlation() const noexcept { return correlation_; }

 private:
  std::vector<float> history_;    // 4096, oldest first
  std::vector<float> decimated_;  // 1024
  Mode mode_ = Mode::hold;
  float hold_ = 0.0f;
  std::size_t period_ = 0;
  std::uint64_t produced_ = 0;
  double correlation_ = 0.0;
};

// The concealer a jitter buffer owns, chosen once by mode at construction.
class Concealer {
 public:
  // [control-thread] Allocates the mode's state (the pitch concealer's buffers).
  explicit Concealer(ConcealMode mode);

  // [audio-thread]
  void start(ConcealHistory history, std::size_t next_index) noexcept;
  // [audio-thread]
  float next() noexcept;
  // [audio-thread] Forgets the last gap (a new concealer's state).
  void reset() noexcept;

  ConcealMode mode() const noexcept { return mode_; }
  // The pitch concealer, for statistics and tests; null in the other modes.
  const PitchConcealer* pitch() const noexcept { return std::get_if<PitchConcealer>(&impl_); }

 private:
  ConcealMode mode_;
  std::variant<ZeroConcealer, DecayConcealer, PitchConcealer> impl_;
};

}  // namespace tova
