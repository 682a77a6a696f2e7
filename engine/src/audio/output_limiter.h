#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tova {

// The output's peak limiter: instant attack to keep the louder side at 0.891
// (-1 dB), then hold, then recovery toward 1 with a one-pole release, never above
// what the current sample allows. Used twice by the output callback: on the device
// output (25 ms hold, 100 ms release at the device rate) and, with fixed 48 kHz
// figures, to meter the room mix.
struct PeakLimiter {
  static constexpr float CEILING = 0.891f;

  float gain = 1.0f;
  float release = 0.0f;      // share of the distance to 1 regained per sample
  std::uint32_t hold = 0;    // samples the gain is held after a new reduction
  std::uint32_t hold_counter = 0;

  // The device output's limiter: hold 25 ms, release time constant 100 ms.
  static PeakLimiter for_device(std::uint32_t rate) noexcept {
    const double held = std::floor(static_cast<double>(rate) * 0.025);
    return PeakLimiter{1.0f, static_cast<float>(1.0 - std::exp(-1.0 / (0.1 * rate))),
                       held >= std::numeric_limits<std::uint32_t>::max()
                           ? std::numeric_limits<std::uint32_t>::max()
                           : static_cast<std::uint32_t>(held),
                       0};
  }
  // The mix meter's limiter: 48 kHz figures, 1 - e^(-1/4800) and 1200 samples.
  static PeakLimiter for_mix_meter() noexcept { return PeakLimiter{1.0f, 0.000208318f, 1200, 0}; }

  // [audio-thread] Applies the limiter to one pair in place and clamps it to
  // [-1, 1]; returns the larger clamped magnitude.
  float process(float& l, float& r) noexcept {
    const float p = std::max(std::fabs(l), std::fabs(r));
    const float target = p > CEILING ? CEILING / p : 1.0f;
    if (gain >= target) {
      gain = target;
      hold_counter = hold;
    } else if (hold_counter != 0) {
      --hold_counter;
    } else {
      // Released no further than this sample allows: after a peak so loud that
      // the gain sits below the release share, one unbounded step would pass the
      // next loud sample at full scale.
      gain = std::min(gain + (1.0f - gain) * release, target);
    }
    l = std::clamp(l * gain, -1.0f, 1.0f);
    r = std::clamp(r * gain, -1.0f, 1.0f);
    return std::max(std::fabs(l), std::fabs(r));
  }
};

}  // namespace tova
