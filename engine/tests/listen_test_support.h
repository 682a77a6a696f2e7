#pragma once

// Broadcast segments for the listener's tests and benchmark, made by the live
// packager from a tone, and what the tests measure of the decoded sound.

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "engine/src/live/live_bus.h"
#include "engine/src/push/packager.h"
#include "engine/src/push/segment_format.h"

namespace tova::test {

// A packager cutting 4-s media segments of a sine tone (stereo, amplitude 0.5),
// with a levels box naming `ids` in every segment when any are given.
struct ToneStream {
  explicit ToneStream(double hz = 1000.0, std::uint32_t first_index = 0, std::vector<std::uint16_t> ids = {})
      : packager(std::move(*OpusEncoder::create(kLiveFrameSamples, 2)), 1, first_index, kLiveSegmentFrames),
        hz(hz),
        ids(std::move(ids)) {}

  // The next segment's bytes.
  ByteList next() {
    if (!ids.empty()) {
      const std::uint64_t first = packager.segment_start / kLiveSlotSamples;
      for (std::uint64_t k = 0; k < 40; ++k) {
        MeterPeriod m{first + k, {}};
        for (std::size_t i = 0; i < ids.size(); ++i) m.peaks.push_back(SourcePeak{ids[i], 0.1f * (i + 1)});
        packager.levels.completed.push_back(std::move(m));
      }
    }
    std::vector<float> samples(2 * kLiveSegmentFrames * kLiveFrameSamples);
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
      const double t = static_cast<double>(phase++) / 48000.0;
      samples[2 * i] = samples[2 * i + 1] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * t));
    }
    std::vector<PendingSegment> finished;
    package_samples(packager, samples, finished);
    for (PendingSegment& s : finished) {
      if (s.position.has_value()) return std::move(s.bytes);
    }
    return {};
  }

  Packager packager;
  double hz;
  std::vector<std::uint16_t> ids;
  std::uint64_t phase = 0;
};

// The frequency of the left channel of interleaved stereo, by its rising zero
// crossings (0 with fewer than two).
inline double left_frequency(const std::vector<float>& stereo) {
  std::size_t first = 0, last = 0, crossings = 0;
  for (std::size_t i = 1; i < stereo.size() / 2; ++i) {
    if (stereo[2 * (i - 1)] < 0.0f && stereo[2 * i] >= 0.0f) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return 48000.0 * static_cast<double>(crossings - 1) / static_cast<double>(last - first);
}

// The peak of the left channel.
inline float left_peak(const std::vector<float>& stereo) {
  float peak = 0.0f;
  for (std::size_t i = 0; i < stereo.size(); i += 2) peak = std::max(peak, std::fabs(stereo[i]));
  return peak;
}

}  // namespace tova::test
