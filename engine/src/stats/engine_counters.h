#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace tova {

// Atomic helpers of the statistics: writers only raise maxima, lower minima and
// add; resetting belongs to the readers. [any-thread, lock-free]
inline void atomic_max(std::atomic<std::uint64_t>& a, std::uint64_t v) noexcept {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}
inline void atomic_min(std::atomic<std::uint64_t>& a, std::uint64_t v) noexcept {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  while (cur > v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}
// A peak level held as the bits of a non-negative f32: for such floats the bit
// patterns order like the values, so an integer maximum is a float maximum.
inline void raise_peak(std::atomic<std::uint32_t>& bits, float v) noexcept {
  if (!(v > 0.0f)) return;  // also drops NaN
  const std::uint32_t want = std::bit_cast<std::uint32_t>(v);
  std::uint32_t cur = bits.load(std::memory_order_relaxed);
  while (cur < want && !bits.compare_exchange_weak(cur, want, std::memory_order_relaxed)) {
  }
}
inline float peak_value(std::uint32_t bits) noexcept { return std::bit_cast<float>(bits); }

// The 15 words of one member receive slot's published statistics.
enum class SlotWord : std::size_t {
  present = 0,   // 1 while the slot is in use; the others are only written then
  source_id,     // the member id it follows
  own_stream,    // the frames are the member's own stream returned by the relay
  idle,          // silenced after 200 ms without frames
  gaps,          // concealments started, earlier lives included
  skipped,       // samples jumped over, earlier lives included
  lost,          // frame counters the source skipped
  late,          // frames older than expected (dropped)
  target,        // jitter target, samples
  raw_target,    // jitter target before the maximum, samples
  silences,      // times the slot went idle
  rate_ppm,      // playout rate x 10^6 (1,000,000 = 1.0)
  level_min,     // lowest buffer level seen, samples; lowered only
  level_max,     // highest buffer level seen, samples; raised only
  codec_frame,   // 64 when the last frame was Opus, else 0
};
inline constexpr std::size_t SLOT_WORDS = 15;
inline constexpr std::size_t STAT_SLOTS = 10;

struct SlotStats {
  std::array<std::atomic<std::uint64_t>, SLOT_WORDS> words{};

  SlotStats() noexcept {
    words[static_cast<std::size_t>(SlotWord::rate_ppm)].store(1'000'000, std::memory_order_relaxed);
    words[static_cast<std::size_t>(SlotWord::level_min)].store(std::numeric_limits<std::uint64_t>::max(),
                                                               std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t>& operator[](SlotWord w) noexcept { return words[static_cast<std::size_t>(w)]; }
  const std::atomic<std::uint64_t>& operator[](SlotWord w) const noexcept {
    return words[static_cast<std::size_t>(w)];
  }
};

// The link totals at the last diagnosis, for the per-second deltas.
struct PreviousLink {
  std::uint64_t jitter_sum_us = 0;
  std::uint32_t packets = 0;
  std::uint32_t late = 0;
  std::uint32_t lost = 0;
  std::uint32_t jitter_count = 0;
};

// One heard member in the per-second summary.
struct MemberSummary {
  bool has_range = false;  // not idle, and a queue minimum was recorded
  double queue_min_ms = 0.0;
  double queue_max_ms = 0.0;
  double target_ms = 0.0;
  double opus_frame_ms = 0.0;
  double speed_percent = 0.0;
  std::uint64_t gaps = 0;
  std::uint64_t skipped = 0;
  std::uint64_t lost = 0;
  std::uint64_t late = 0;
  std::int16_t source_id = 0;
  bool own_stream = false;
  bool idle = false;
};

// What the "audio" thread publishes every second for the state snapshot.
struct AudioSummary {
  std::uint64_t rtt_present = 0;  // 0 or 1; kept from the previous second without a pong
  double rtt_avg_ms = 0.0;
  std::vector<MemberSummary> members;
  std::uint64_t member_count = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t late = 0;
  std::uint64_t rejected = 0;
};

// The link and stream statistics the engine context shares with the audio
// callbacks, the presence and the state snapshot. One per engine start. Every
// figure is an atomic any thread updates without locking.
//
// Still to come with their owners: the latest round trip and the per-stream delay
// records (mutex-guarded, the session's delay estimate).
struct EngineCounters {
  static constexpr std::uint64_t NONE_MIN = std::numeric_limits<std::uint64_t>::max();

  // Round trips, microseconds, from the session's pongs.
  std::atomic<std::uint64_t> rtt_min_us{NONE_MIN};
  std::atomic<std::uint64_t> rtt_max_us{0};
  std::atomic<std::uint64_t> rtt_sum_us{0};
  std::atomic<std::uint64_t> rtt_count{0};
  std::array<std::atomic<std::uint64_t>, 500> rtt_histogram{};  // 100 us buckets, the last open-ended
  std::atomic<std::uint64_t> rtt_peak_us{0};

  // Link totals the presence reports as pkts, late, lost, jitter_sum_us,
  // jitter_count. Zeroed by the output callback when it sees a new session.
  std::atomic<std::uint64_t> link_packets{0};
  std::atomic<std::uint64_t> link_late{0};
  std::atomic<std::uint64_t> link_lost{0};
  std::atomic<std::uint64_t> link_jitter_sum_us{0};
  std::atomic<std::uint64_t> link_jitter_count{0};

  // The callback pair the presence sends as cb.
  std::array<std::atomic<std::uint64_t>, 2> callback_pair{};

  // Output callback figures.
  std::atomic<std::uint64_t> output_interval_max_us{0};
  std::atomic<std::uint64_t> output_frames_max{0};  // engine frames per call
  std::atomic<std::uint64_t> device_frames_max{0};  // device frames per call
  std::atomic<std::uint64_t> queue_min{NONE_MIN};   // lowest jitter-buffer level, samples
  std::atomic<std::uint64_t> output_peak{0};        // limited output peak x 10^6
  std::atomic<std::uint64_t> received{0};           // member frames accepted
  std::atomic<std::uint64_t> lost{0};               // member frames the sources skipped
  std::atomic<std::uint64_t> late{0};               // member frames older than expected
  std::atomic<std::uint64_t> rejected{0};           // datagrams refused (sender, tag, replay, size, decoder)
  std::atomic<std::uint64_t> clamped{0};            // decoded member frames with samples beyond +-2 (broken frames)
  std::atomic<std::uint64_t> over_budget{0};        // member frames and concealments dropped beyond a call's budget
  std::atomic<std::uint64_t> receive_deferred{0};   // calls that left datagrams queued for the next call

  // Input callback figures.
  std::atomic<std::uint64_t> input_interval_max_us{0};  // longest interval between two calls
  std::atomic<std::uint64_t> input_frames_max{0};       // largest call, device frames
  std::atomic<std::uint64_t> sent{0};                   // own audio datagrams sent

  // Published by the output callback per slot position.
  std::array<SlotStats, STAT_SLOTS> slots{};

  // The "audio" thread's records: the last second's largest calls, the link
  // totals at the last diagnosis and the summary. Never touched by the callbacks.
  std::atomic<std::uint64_t> last_input_frames_max{0};
  std::atomic<std::uint64_t> last_device_frames_max{0};
  std::mutex previous_link_mutex;
  PreviousLink previous_link;
  std::mutex summary_mutex;
  AudioSummary summary;
};

}  // namespace tova
