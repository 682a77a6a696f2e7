/*
 * Correlates changes of level instead of levels, so a constant offset between the series drops
 * out, and dividing by both spreads removes a constant gain. echo_similarity first turns away a
 * short, quiet or flat output, then tries each lag and returns the largest coefficient, without
 * applying ECHO_THRESHOLD itself.
 */
#include "engine/src/loopback/echo_similarity.h"

#include <algorithm>
#include <cmath>

namespace tova {

std::vector<float> level_differences(std::span<const float> x) {
  std::vector<float> d;
  if (x.size() < 2) return d;
  d.reserve(x.size() - 1);
  for (std::size_t i = 0; i + 1 < x.size(); ++i) d.push_back(x[i + 1] - x[i]);
  return d;
}

std::optional<float> echo_similarity(std::span<const float> output, std::span<const float> channel) {
  const std::size_t n = std::min(output.size(), channel.size());
  if (n < ECHO_MIN_BUCKETS) return std::nullopt;
  const std::span<const float> o = output.first(n);
  float sum = 0.0f;
  for (float v : o) sum += v;
  const float mean = sum / static_cast<float>(n);
  if (mean < ECHO_MIN_OUTPUT_MEAN) return std::nullopt;
  float squares = 0.0f;
  for (float v : o) squares += (v - mean) * (v - mean);
  if (std::sqrt(squares / static_cast<float>(n)) < ECHO_MIN_OUTPUT_SPREAD) return std::nullopt;

  const std::vector<float> d = level_differences(o);
  const std::vector<float> e = level_differences(channel.first(n));
  std::optional<float> best;
  for (std::size_t k = 0; k <= ECHO_MAX_LAG && k < n - 1; ++k) {
    // Output change i pairs with channel change k + i, so the overlap shrinks with the lag: 80
    // buckets give 79 pairs at lag 0 and 59 at lag 20. Means and spreads are therefore taken anew
    // for each lag.
    const std::size_t m = n - 1 - k;
    const float fm = static_cast<float>(m);
    float sa = 0.0f;
    float sb = 0.0f;
    for (std::size_t i = 0; i < m; ++i) {
      sa += d[i];
      sb += e[k + i];
    }
    const float ma = sa / fm;
    const float mb = sb / fm;
    float va = 0.0f;
    float vb = 0.0f;
    float cov = 0.0f;
    for (std::size_t i = 0; i < m; ++i) {
      const float a = d[i] - ma;
      const float b = e[k + i] - mb;
      va += a * a;
      vb += b * b;
      cov += b * a;
    }
    va /= fm;
    const float sdb = std::sqrt(vb / fm);
    // Both spreads are divisors below. The negated comparison also skips a NaN spread, which a
    // plain "less than" would let through.
    if (va == 0.0f || !(sdb >= ECHO_MIN_CHANNEL_SPREAD)) continue;
    const float r = (cov / fm) / (std::sqrt(va) * sdb);
    // The first value stands; a later one replaces it only when larger, so a NaN
    // never replaces a number.
    if (!best || r > *best) best = r;
  }
  return best;
}

}  // namespace tova
