#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/src/rt/spsc_ring.h"
#include "core/src/rt/try_mutex.h"

namespace tova {

// The member's own sound, exactly as it is sent (after channel choice, limiting
// and conversion to 48 kHz), carried from the input callback to a mixer in the
// output callback: the monitor mix and the live broadcast each hold one, and the
// recording's own-input track is one too.
//
// The two callbacks run on different devices with different block sizes and
// drifting clocks, so the reader keeps the delay short: a backlog beyond
// n + 2 x max(n, writer block) frames is dropped, a shortfall is zero-filled, and
// both count as glitches (as does a writer call that overflowed the ring).
// With 64-frame blocks on both sides at most 192 frames (4 ms) wait in the ring.
//
// Each side sits behind its own try-lock, so neither callback ever waits; a busy
// side skips its work for that block.
class OwnTrack {
 public:
  // 16384 samples = 8192 stereo frames, about 170 ms.
  static constexpr std::size_t kDefaultCapacity = 16384;
  static constexpr std::uint32_t kNoTrack = 0xFFFFFFFF;

  // [control-thread] Allocates the ring; no track id.
  explicit OwnTrack(std::size_t capacity_samples = kDefaultCapacity);

  // The input callback's hold on the writer side for one call. Releasing it
  // publishes the call's pair count as the writer block and counts an overflow
  // once.
  class Writer {
   public:
    Writer(Writer&& other) noexcept;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    Writer& operator=(Writer&&) = delete;
    ~Writer();

    // [audio-thread] Appends one stereo frame; drops it (and marks an overflow)
    // when fewer than two samples are free.
    void push(float left, float right) noexcept;

   private:
    friend class OwnTrack;
    Writer(OwnTrack& track, rt::TryMutex<char>::Guard guard) noexcept;
    OwnTrack* track_;
    std::optional<rt::TryMutex<char>::Guard> guard_;
    std::uint64_t pushed_ = 0;
    bool overflow_ = false;
  };

  // [audio-thread, input] The writer side, or nothing when it is busy or broken.
  std::optional<Writer> try_writer() noexcept;

  // [audio-thread, output] Reads n stereo frames into dest (at least 2n samples:
  // what is there, then zeros). Returns the track id (low 16 bits) when data was
  // delivered; nothing when the reader side is busy or broken (dest untouched) or
  // when there is no track id (the ring is emptied, dest untouched).
  std::optional<std::uint16_t> read(std::size_t n, std::span<float> dest) noexcept;

  // [any-thread] The id the mixer files the track under; nothing stops delivery.
  void set_track_id(std::optional<std::uint16_t> id) noexcept {
    track_id_.store(id ? *id : kNoTrack, std::memory_order_relaxed);
  }
  std::optional<std::uint16_t> track_id() const noexcept {
    const std::uint32_t v = track_id_.load(std::memory_order_relaxed);
    if (v == kNoTrack) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  }

  // [any-thread] Overflows, trimmed backlogs and shortfalls so far.
  std::uint64_t glitches() const noexcept { return glitches_.load(std::memory_order_relaxed); }
  // [any-thread] Stereo frames the writer pushed in its latest call.
  std::uint64_t writer_block() const noexcept { return writer_block_.load(std::memory_order_relaxed); }
  // [consumer] Stereo frames waiting.
  std::size_t frames_waiting() const noexcept { return ring_.readable() / 2; }

 private:
  rt::SpscRing<float> ring_;
  rt::TryMutex<char> writer_;
  rt::TryMutex<char> reader_;
  std::atomic<std::uint64_t> writer_block_{0};
  std::atomic<std::uint64_t> glitches_{0};
  std::atomic<std::uint32_t> track_id_{kNoTrack};
};

// [audio-thread] The reading rule of every own track, on any stereo ring: drops a
// backlog beyond n + 2 x max(n, block) frames, then copies min(n, waiting) frames
// into dest and zero-fills the rest of 2n samples. Returns the glitches it caused
// (0, 1 or 2).
std::uint32_t read_own_ring(rt::SpscRing<float>& ring, std::size_t n, std::uint64_t block,
                            std::span<float> dest) noexcept;

}  // namespace tova
