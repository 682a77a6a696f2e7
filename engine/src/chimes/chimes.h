#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace tova {

// The sounds the engine plays to the member alone, over everything else: four
// chimes (1 notification, 2 and 3 room events, 4 the test tone) and the time
// warning. Built at the output device's rate when the audio opens; never sent,
// recorded or broadcast. The output callback adds them after its master gain.
//
// Requests (taken by the output callback with an exchange with 0 and handed to
// begin_block): the room's chime (1..4, only while in a room; a chime it starts
// alone is cut when the member leaves the room), the context's chime request
// (1..4; 5 and more count as none) and the time-warning flag. A new chime
// interrupts the one playing; the time warning plays on its own and restarts
// on every request.
//
// Two phases: the constructor synthesises everything; begin_block() and next()
// allocate nothing. [audio-thread, output] after construction.
class Chimes {
 public:
  static constexpr float CHIME_PEAK = 0.12589253f;         // -18 dBFS
  static constexpr float TIME_WARNING_PEAK = 0.17782794f;  // -15 dBFS
  static constexpr std::uint64_t NOTHING = std::numeric_limits<std::uint64_t>::max();

  // [control-thread] `rate`: the output rate in Hz (above 0). The time warning
  // stays empty when the built-in clip cannot be read.
  explicit Chimes(std::uint32_t rate);

  // [audio-thread] The block's requests: `room_chime` and `chime_request` as
  // taken, `time_warning` whether that flag was set.
  void begin_block(std::uint8_t room_chime, std::uint8_t chime_request, bool time_warning, bool in_room) noexcept;

  // [audio-thread] The next mono sample: the playing chime plus the time warning.
  // Asked once per output frame, mostly while nothing plays: inline, so that is
  // two compares rather than a call.
  float next() noexcept {
    float x = 0.0f;
    const std::vector<float>& c = chimes_[current_];
    if (position_ < c.size()) x += c[position_++];
    if (time_warning_position_ < time_warning_.size()) x += time_warning_[time_warning_position_++];
    return x;
  }

  // For tests.
  const std::vector<float>& chime(std::size_t i) const noexcept { return chimes_[i]; }
  const std::vector<float>& time_warning() const noexcept { return time_warning_; }
  std::uint64_t current() const noexcept { return current_; }
  bool playing() const noexcept { return position_ < chimes_[current_].size(); }
  bool cut() const noexcept { return cut_; }

 private:
  std::array<std::vector<float>, 4> chimes_;
  std::vector<float> time_warning_;
  std::uint64_t time_warning_position_ = NOTHING;
  std::uint64_t current_ = 0;
  std::uint64_t position_ = NOTHING;
  bool cut_ = false;
};

}  // namespace tova
