/*
 * Measures interleaved audio frame by frame and condenses it into one channel choice per window.
 * feed() gathers peaks around each channel's mean and product sums per aligned pair; when a window
 * fills, evaluate() has judge() rank the candidates, then updates the floors and clears the sums.
 * All of this is kept between calls, so a window may span several feeds.
 */
#include "engine/src/audio/input_detector.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tova {

namespace {

// The IEEE total order of floats as an integer key: -NaN < -inf < ... < -0 < +0
// < ... < +inf < +NaN. Scores are compared in it so a NaN score has a fixed place
// instead of making every comparison false.
std::int32_t total_order_key(float f) noexcept {
  const auto bits = std::bit_cast<std::int32_t>(f);
  // Flipping the magnitude bits of a negative makes larger magnitudes sort lower: -0 (0x80000000)
  // becomes -1, just below +0 at 0.
  return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7FFFFFFF) : bits;
}

// A later candidate with an equal score wins.
bool at_least(float candidate, float best) noexcept { return total_order_key(candidate) >= total_order_key(best); }

}  // namespace

void InputDetector::reset(std::uint64_t device_channels) noexcept {
  last_ = Verdict{};
  channels_ = std::min<std::uint64_t>(std::max<std::uint64_t>(device_channels, 1), MAX_CHANNELS);
  peaks_.fill(0.0f);
  floors_.fill(std::numeric_limits<float>::infinity());
  means_.fill(0.0f);
  means_seeded_ = false;
  pairs_.fill(PairSums{});
  window_frames_ = 0;
  // The exclusions go too, so they must be set again after a reset.
  excluded_ = 0;
  stable_ = 0;
}

std::optional<InputDetector::Verdict> InputDetector::feed(const float* samples, std::size_t frames,
                                                          std::uint64_t device_channels) noexcept {
  std::optional<Verdict> decided;
  const std::size_t channels = static_cast<std::size_t>(std::min<std::uint64_t>(channels_, device_channels));
  // An odd last channel belongs to no pair: of 5 channels, channel 4 can only win as a single.
  const std::size_t pairs = channels / 2;
  std::array<float, MAX_CHANNELS> centred{};
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples + f * device_channels;
    if (!means_seeded_) {
      // A non-finite sample seeds nothing: the mean starts at 0 then.
      for (std::size_t c = 0; c < channels; ++c) means_[c] = std::isfinite(frame[c]) ? frame[c] : 0.0f;
      means_seeded_ = true;
    }
    for (std::size_t c = 0; c < channels; ++c) {
      const float x = frame[c];
      // A non-finite sample leaves the mean as it was.
      if (std::isfinite(x)) means_[c] += (x - means_[c]) * MEAN_STEP;
      centred[c] = x - means_[c];
      const float a = std::fabs(centred[c]);
      if (a > peaks_[c]) peaks_[c] = a;  // a NaN never wins
    }
    for (std::size_t p = 0; p < pairs; ++p) {
      const double x = centred[2 * p];
      const double y = centred[2 * p + 1];
      pairs_[p].xy += x * y;
      pairs_[p].xx += x * x;
      pairs_[p].yy += y * y;
    }
    // evaluate() stands before the test of `decided`, so a later window in the same feed is still
    // closed and cleared.
    if (++window_frames_ == WINDOW_FRAMES && evaluate() && !decided) decided = last_;
  }
  return decided;
}

InputDetector::Verdict InputDetector::judge() const noexcept {
  const auto active = [this](std::size_t c) {
    return ((excluded_ >> c) & 1u) == 0 && peaks_[c] >= ACTIVE_PEAK && peaks_[c] >= ACTIVE_RISE * floors_[c];
  };
  // The lower bound keeps a floor of 0 from dividing by zero; a peak of 0.5 over digital silence
  // then scores 5e8.
  const auto rise = [this](std::size_t c) { return peaks_[c] / std::max(floors_[c], 1e-9f); };

  std::optional<Verdict> best;
  float best_score = 0.0f;
  for (std::size_t p = 0; p < channels_ / 2; ++p) {
    const std::size_t x = 2 * p;
    const std::size_t y = 2 * p + 1;
    if (!active(x) || !active(y)) continue;
    const PairSums& s = pairs_[p];
    const double r = s.xy / std::max(std::sqrt(s.xx * s.yy), 1e-12);
    const float louder = std::max(peaks_[x], peaks_[y]);
    const float quieter = std::min(peaks_[x], peaks_[y]);
    // Peaks of 0.5 and 0.4 pass the level test (0.5 <= 0.565), 0.5 and 0.3 do not (0.424). An
    // inverted copy has r near -1 and stays a pair. A skipped pair's channels still compete as
    // singles below.
    if (r >= SAME_SIGNAL_CORRELATION && louder <= SAME_SIGNAL_LEVEL_RATIO * quieter) continue;  // one source, twice
    const float score = rise(x) + rise(y);
    if (!best || at_least(score, best_score)) {
      best = Verdict{Kind::pair, x};
      best_score = score;
    }
  }
  if (best) return *best;
  for (std::size_t c = 0; c < channels_; ++c) {
    if (!active(c)) continue;
    const float score = rise(c);
    if (!best || at_least(score, best_score)) {
      best = Verdict{Kind::single, c};
      best_score = score;
    }
  }
  return best ? *best : Verdict{};
}

bool InputDetector::evaluate() noexcept {
  // Must come before the clearing below, as judge() reads this window's peaks and sums.
  const Verdict v = judge();
  for (std::size_t c = 0; c < channels_; ++c) {
    if (peaks_[c] < floors_[c]) floors_[c] = peaks_[c];  // a NaN peak leaves the floor
  }
  peaks_.fill(0.0f);
  pairs_.fill(PairSums{});
  window_frames_ = 0;

  if (v.kind == Kind::none) {
    last_ = Verdict{};
    stable_ = 0;
    return false;
  }
  if (v == last_) {
    ++stable_;
    // Windows with one unchanged verdict give false, false, true, and true again for each further
    // one.
    return stable_ >= STABLE_WINDOWS;
  }
  last_ = v;
  stable_ = 1;
  return false;
}

}  // namespace tova
