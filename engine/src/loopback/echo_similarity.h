#pragma once

// The echo test: does an input channel carry what the member hears? Both series
// are 10 ms RMS levels over the same window; the channel is compared with the
// engine's output up to 200 ms later (the round trip through the interface's
// loopback or the headphones into a microphone).

#include <optional>
#include <span>
#include <vector>

namespace tova {

// Below 80 buckets (0.8 s) the correlation says little.
inline constexpr std::size_t ECHO_MIN_BUCKETS = 80;
// The output must be audible (mean level) and moving (its spread) to be
// recognised in a channel.
inline constexpr float ECHO_MIN_OUTPUT_MEAN = 0.003f;
inline constexpr float ECHO_MIN_OUTPUT_SPREAD = 0.002f;
inline constexpr std::size_t ECHO_MAX_LAG = 20;  // buckets: 200 ms
// A channel whose differences do not move cannot be correlated.
inline constexpr float ECHO_MIN_CHANNEL_SPREAD = 0.00001f;
// The similarity from which a channel is an echo channel.
inline constexpr float ECHO_THRESHOLD = 0.9f;

// [any-thread] x[i+1] − x[i], n − 1 values (none for fewer than two).
std::vector<float> level_differences(std::span<const float> x);

// [any-thread] The best correlation, over lags 0..20 with the channel later, of
// the bucket-to-bucket changes of `output` and `channel`; none when the test
// cannot decide (too short, a silent or flat output, a flat channel). Sums are
// single precision in index order, so every build decides alike.
std::optional<float> echo_similarity(std::span<const float> output, std::span<const float> channel);

}  // namespace tova
