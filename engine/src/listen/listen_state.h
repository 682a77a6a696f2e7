#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/src/rt/spsc_ring.h"
#include "core/src/rt/try_mutex.h"
#include "engine/src/context/guarded.h"

namespace tova {

inline constexpr std::size_t kListenMeters = 10;

// The levels of up to 10 sources over a stretch of the listen timeline (stereo
// frames pushed into the audio ring since the listen started; end exclusive).
struct MeterSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t count = 0;  // at most 10; entries from count on carry nothing
  std::array<float, kListenMeters> levels{};  // linear
  std::array<std::uint16_t, kListenMeters> ids{};
};

// The consumer ends the output callback reads while a broadcast is listened to.
struct ListenTap {
  // 1,536,000 samples: 16 s of interleaved stereo at 48 kHz.
  static constexpr std::size_t kAudioCapacity = 1536000;
  static constexpr std::size_t kMeterCapacity = 320;

  std::shared_ptr<rt::SpscRing<float>> audio;       // decoded broadcast, interleaved stereo
  std::shared_ptr<rt::SpscRing<MeterSpan>> meters;  // timed levels
  std::uint64_t position = 0;                       // frames taken from the audio ring so far
  // Held only by the tap: the listener watches it through a weak pointer, and
  // its expiry tells the listener that the tap was dropped and nothing will ever
  // drain the rings again. Released off the audio thread with the tap.
  std::shared_ptr<const void> consumer;
};

// The live listener's state in the engine context, as far as the audio path and
// the snapshot reach it. The "listen" thread produces into the tap's rings; the
// output callback consumes them under the tap lock, which it only try-locks.
class ListenState {
 public:
  // Slot k: source id + 1 of the k-th level shown (0 = empty), and the peak since
  // the snapshot last took it (f32 bits, never negative, raised with fetch-max).
  std::array<std::atomic<std::uint32_t>, kListenMeters> meter_ids{};
  std::array<std::atomic<std::uint32_t>, kListenMeters> meter_levels{};

  // The listen server's base address, without trailing "/"; empty when the
  // deployment names none.
  Guarded<std::string> listen_base;
  // The service's API base address, without trailing "/".
  Guarded<std::string> api_base;

  // [control-thread] Installs a listen's tap (waiting for the tap lock).
  void install_tap(ListenTap tap);
  // [control-thread] Drops the tap (the rings' last references may go here) and
  // clears the 20 meter slots.
  void drop_tap();

  // [audio-thread, output] Adds the listened broadcast to left and right (m
  // frames each at most) and publishes the timed levels it passed. Skips the
  // block when the tap lock is busy or nothing is listened to.
  void mix_into(std::span<float> left, std::span<float> right, std::size_t m) noexcept;

 private:
  rt::TryMutex<std::optional<ListenTap>> tap_;
};

// [audio-thread] The output callback's entry: ListenState::mix_into.
inline void mix_listening(ListenState& state, std::span<float> left, std::span<float> right,
                          std::size_t m) noexcept {
  state.mix_into(left, right, m);
}

}  // namespace tova
