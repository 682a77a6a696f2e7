#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace tova {

// Finds the device channel (or aligned pair of channels) the member's instrument
// is plugged into, while no channel is selected, by listening to what the member
// plays.
//
// Each channel is heard around its own resting level: a slow one-pole follows its
// mean (a DC offset of the interface), seeded with the first frame after a
// reset, and the detection reads |x - mean|. An offset then never becomes the
// channel's floor, under which an instrument would have to be ten times louder.
//
// The input is cut into windows of 2400 frames (50 ms at 48 kHz). In each window
// a channel is active when its peak is at least 0.0056 (about -45 dBFS) and at
// least 10 times the quietest window peak it has had so far (its floor), so a
// channel with constant hum or crosstalk needs a clear rise to count. An aligned
// pair (0,1), (2,3) ... wins over single channels unless both sides carry the
// same signal (correlation at least 0.98 and levels within 3 dB, 1.4125x): a mono
// source split on two inputs is one channel, a stereo keyboard is a pair. The
// loudest rise wins; on a tie the later channel or pair. A verdict repeated in
// three consecutive windows decides.
//
// Channels from 0, at most 32. Two phases: reset() sets the state, feed()
// allocates nothing. [audio-thread] One thread at a time.
class InputDetector {
 public:
  static constexpr std::size_t MAX_CHANNELS = 32;
  static constexpr std::uint64_t WINDOW_FRAMES = 2400;
  static constexpr std::uint32_t STABLE_WINDOWS = 3;
  static constexpr float ACTIVE_PEAK = 0.0056f;
  static constexpr float ACTIVE_RISE = 10.0f;
  static constexpr double SAME_SIGNAL_CORRELATION = 0.98;
  static constexpr float SAME_SIGNAL_LEVEL_RATIO = 1.4125f;
  // The mean's one-pole step per frame: a time constant of 12,000 frames (0.25 s
  // at 48 kHz, a corner near 0.6 Hz), far below the lowest note of a five-string
  // bass (31 Hz), whose peaks it therefore leaves whole.
  static constexpr float MEAN_STEP = 1.0f / 12000.0f;

  enum class Kind : std::uint8_t { single = 0, pair = 1, none = 2 };
  struct Verdict {
    Kind kind = Kind::none;
    std::uint64_t index = 0;  // the channel, or the first channel of the pair
    bool operator==(const Verdict&) const = default;
    // The channel mask the verdict selects.
    std::uint64_t mask() const noexcept {
      if (kind == Kind::none) return 0;
      const std::uint64_t bit = std::uint64_t{1} << index;
      return kind == Kind::pair ? bit | (bit << 1) : bit;
    }
  };

  explicit InputDetector(std::uint64_t device_channels = 1) noexcept { reset(device_channels); }

  // Back to the start: no verdict, no floors (so the first window after a reset
  // finds nothing active), empty window.
  void reset(std::uint64_t device_channels) noexcept;

  // Channels that may not be chosen (echo channels), bit c = channel c.
  void set_excluded(std::uint64_t mask) noexcept { excluded_ = mask; }

  // Feeds `frames` whole interleaved frames of `device_channels` channels; the
  // verdict of the first window of this feed that decided, if any.
  std::optional<Verdict> feed(const float* samples, std::size_t frames, std::uint64_t device_channels) noexcept;

  // For tests.
  Verdict last_verdict() const noexcept { return last_; }
  std::uint32_t stable() const noexcept { return stable_; }

 private:
  // The window's verdict and the per-window bookkeeping; true when it decides.
  bool evaluate() noexcept;
  Verdict judge() const noexcept;

  Verdict last_{};
  std::uint64_t channels_ = 1;
  std::array<float, MAX_CHANNELS> peaks_{};
  std::array<float, MAX_CHANNELS> floors_{};
  std::array<float, MAX_CHANNELS> means_{};
  bool means_seeded_ = false;
  struct PairSums {
    double xy = 0.0, xx = 0.0, yy = 0.0;
  };
  std::array<PairSums, MAX_CHANNELS / 2> pairs_{};
  std::uint64_t window_frames_ = 0;
  std::uint64_t excluded_ = 0;
  std::uint32_t stable_ = 0;
};

}  // namespace tova
