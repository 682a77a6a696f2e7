#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/rt/spsc_ring.h"
#include "core/src/rt/swap_cell.h"
#include "core/src/rt/try_mutex.h"
#include "engine/src/context/guarded.h"
#include "engine/src/own_track/own_track.h"
#include "engine/src/push/live_mix.h"
#include "engine/src/push/push_control.h"

namespace tova {

// What the output callback feeds the live broadcast through: one packet per call
// of every source of the room before its fader, pushed into the tap ring that the
// "push" thread mixes from.
//
// Packet layout in the ring, every value an f32:
//
//   +---+---+------------------------------------------+-----+
//   | n | m | id | flags | l0 r0 l1 r1 ... l(n-1) r(n-1) | ... |   m blocks
//   +---+---+------------------------------------------+-----+
//
// n: stereo frames of the call; m: blocks that follow (at most 13). Flags: bit 0
// muted unless the live mix unmutes it (the metronome's stream), bit 1 mixed only
// while it is the push's extra source (the member's own track), bit 2 added after
// the reverb (dry). A packet is 2 + m x (2 + 2n) floats.
class PushTap {
 public:
  static constexpr std::size_t kMaxBlocks = 13;
  static constexpr std::size_t kMaxFrames = 4096;
  // 2 + 13 x (2 + 8192) = 106,524 floats: the packet buffer is sized for it once.
  static constexpr std::size_t kMaxPacket = 2 + kMaxBlocks * (2 + 2 * kMaxFrames);
  // 1,248,000 floats: 13 s of stereo at 48 kHz, how far "push" may fall behind.
  static constexpr std::size_t kRingCapacity = 1248000;

  static constexpr std::uint8_t kFlagMetronome = 1;
  static constexpr std::uint8_t kFlagOwn = 2;
  static constexpr std::uint8_t kFlagDry = 4;

  // [control-thread] Allocates the packet buffer and the own track; `ring` is
  // shared with the "push" thread, which consumes whole packets.
  explicit PushTap(std::shared_ptr<rt::SpscRing<float>> ring,
                   std::size_t own_capacity_samples = OwnTrack::kDefaultCapacity);

  // The output callback's hold on the tap for one call.
  class Packet {
   public:
    Packet(Packet&&) noexcept = default;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    Packet& operator=(Packet&&) = delete;

    // [audio-thread] Appends a block (id, flags, pairs (left[i], right[i])); false
    // (nothing appended) once 13 blocks are there. Missing samples are 0.
    bool add(std::uint16_t id, std::uint8_t flags, std::span<const float> left,
             std::span<const float> right) noexcept;
    bool add_mono(std::uint16_t id, std::uint8_t flags, std::span<const float> c) noexcept {
      return add(id, flags, c, c);
    }

    // [audio-thread] Pushes the packet when the ring has room for all of it, else
    // counts it dropped, and releases the tap lock. Called once, at the close;
    // nothing may be added afterwards. A packet ended without finish() is dropped
    // uncounted.
    void finish() noexcept;

    std::size_t blocks() const noexcept { return blocks_; }
    std::span<const float> contents() const noexcept;

   private:
    friend class PushTap;
    Packet(PushTap& tap, rt::TryMutex<char>::Guard guard, std::size_t frames) noexcept
        : tap_(&tap), guard_(std::move(guard)), frames_(frames) {}
    PushTap* tap_;
    std::optional<rt::TryMutex<char>::Guard> guard_;
    std::size_t frames_;
    std::size_t length_ = 2;
    std::size_t blocks_ = 0;
    bool finished_ = false;
  };

  // [audio-thread, output] When the tap lock is free: starts the packet for m
  // frames (at most 4096) with the own track's block first, when it delivers.
  std::optional<Packet> open(std::size_t m) noexcept;

  // The member's own signal for the broadcast; its track id is set by the push
  // while the own track is wanted, and the input callback writes it.
  OwnTrack& own_track() noexcept { return own_track_; }
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  rt::TryMutex<char> lock_;   // guards packet_ and the ring's producer side
  std::vector<float> packet_;  // kMaxPacket floats, never grown
  std::shared_ptr<rt::SpscRing<float>> ring_;
  OwnTrack own_track_;
  std::atomic<std::uint64_t> dropped_{0};
};

// The live broadcast's state in the engine context, as far as the audio path
// reaches it: the tap cell through which the output callback feeds the running
// push, and the parked slot that keeps the last tap taken out of the cell (so the
// old tap is released on a control thread, never by the callback).
class LivePush {
 public:
  // [audio-thread] Pinned for one output call.
  rt::SwapCell<PushTap>::Read read_tap() const noexcept { return tap_.read(); }

  // [control-thread] Publishes a new push's tap; the parked one is released.
  void publish_tap(std::shared_ptr<PushTap> tap);
  // [control-thread] Empties the tap cell; the tap taken out is parked.
  void park_tap();

  // The development folder the broadcast writes its segments into instead of
  // uploading them; none: upload to the service.
  Guarded<std::optional<std::string>> live_folder;
  // The room's live mix as last announced (the snapshot reads it), and the
  // member's change not yet shown in it. Taken in this order, never both by
  // clear_live_push.
  Guarded<std::optional<LiveMixState>> room_mix;
  Guarded<PendingLiveMix> pending_mix;

  // The running push and the session thread's records of it, under
  // `running_mutex` (taken before the mix and pending locks): the last extra
  // source sent and the last segment_done sent with its time.
  std::mutex running_mutex;
  std::optional<RunningPush> running;
  std::optional<ExtraSource> last_report;
  std::optional<std::pair<SegmentMark, Instant>> last_segment_done;
  // Where the last stopped push ended, and the last start failure logged.
  Guarded<std::optional<StoppedPush>> stopped;
  Guarded<std::optional<std::string>> last_start_error;
  // The member's own stream for the broadcast: its id, all ones for none.
  std::atomic<std::uint32_t> own_stream{0xFFFFFFFFu};
  // Builds a push; tests replace it.
  StartPush start_push_session = &tova::start_push_session;
  // Opus frames per media segment (0 counts as 1), and the start's test seams.
  std::uint32_t frames_per_segment = 200;
  PushSeams seams;

  // [session-thread] The member's own stream id for the broadcast (none while not
  // a player): kept for later taps and set on the current one.
  void set_own_stream(std::optional<std::uint16_t> id) noexcept;

  // [any-thread] Whether a stream is being pushed.
  bool pushing() {
    const std::lock_guard lock(running_mutex);
    return running.has_value();
  }

 private:
  rt::SwapCell<PushTap> tap_;
  std::mutex parked_mutex_;
  std::shared_ptr<PushTap> parked_;
};

// [control-thread] Forgets what belongs to the room being left: the room's live
// mix as last announced and the member's change not yet seen in it. The tap and a
// running push are left to set_live_push, which the session thread calls with the
// new room's wish on its next pass.
void clear_live_push(LivePush& push);

// [commands-thread] The member's own change (the live.mix command, validated):
// laid over the room's mix (a local state when none is known) and kept pending,
// merged into a change already pending; its re-sends start again from 0.
void apply_live_mix(LivePush& push, const LiveMixChange& change, Instant now);

// [session-thread] The room's live_mix. Ignored (none) when `v` is older than
// the known state and that was accepted less than 3 s ago; otherwise the new
// state, with the member's pending change laid over it and returned to be
// re-sent while the room does not show it, at most 5 times.
[[nodiscard]] std::optional<RoomLiveMix> apply_room_live_mix(LivePush& push, std::uint32_t v, float master_db,
                                                             std::uint8_t reverb, std::vector<Fader> faders,
                                                             Instant now);

}  // namespace tova
