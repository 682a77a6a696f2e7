#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/src/rt/spsc_ring.h"
#include "core/src/rt/try_mutex.h"
#include "engine/src/record/record_shared.h"
#include "engine/src/own_track/own_track.h"

namespace tova {

// The 14 rings from the output callback to the writer ("record"), one per slot,
// interleaved stereo f32. All receive a block or none, so files align by frame
// count alone.
class TrackRings {
 public:
  // 192,000 samples: 2 s of stereo slack per ring for the writer.
  static constexpr std::size_t kDefaultCapacity = 192000;

  // [control-thread] Allocates all rings.
  explicit TrackRings(std::size_t capacity_samples = kDefaultCapacity);

  rt::SpscRing<float>& ring(std::size_t slot) noexcept { return *rings_[slot]; }

 private:
  std::array<std::unique_ptr<rt::SpscRing<float>>, kRecordSlots> rings_;
};

// What the audio callbacks use of one recording, published in the recorder's taps
// cell while it runs.
//
// The output callback try-locks the taps for one whole call: it zeroes the 14
// scratch rows, fills them while it mixes and at the end pushes them into the 14
// rings, all or none. The input callback feeds the own-input track under that
// track's own writer lock.
class RecordTaps {
 public:
  static constexpr std::size_t kScratchSamples = 8192;          // per row
  static constexpr std::size_t kMaxFrames = kScratchSamples / 2;  // 4096 stereo frames

  // The tracks the recording takes (the user's plan).
  struct Takes {
    bool own = false;        // slot 10
    bool pgm = false;        // slot 11
    bool metronome = false;  // slot 12
    bool mix_own = false;    // the own signal also goes into the mix (slot 13)
    bool members = false;    // slots 0-9: the other members, as the roster routes them
  };

  // [control-thread] Allocates the scratch rows, the member table and the
  // own-input track; `rings` are the producers' side of the writer's rings.
  RecordTaps(Takes takes, std::shared_ptr<RecordShared> shared, std::shared_ptr<TrackRings> rings,
             std::size_t own_capacity_samples = OwnTrack::kDefaultCapacity);

  // The output callback's hold on the taps for one call.
  class Block {
   public:
    Block(Block&&) noexcept = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    Block& operator=(Block&&) = delete;

    // [audio-thread] row[2i] += left[i] x gl, row[2i+1] += right[i] x gr for i
    // below min(m, both lengths). row < 14.
    void add_to_row(std::size_t row, std::span<const float> left, std::span<const float> right, float gl,
                    float gr) noexcept;

    // [audio-thread] A decoded member stream, before its fader: added at unity to
    // the slot the member table routes it to, when that slot is claimed. True when
    // written.
    bool add_member(std::uint16_t source_id, std::uint32_t channels, std::span<const float> left,
                    std::span<const float> right) noexcept;

    // [audio-thread] Whether the stream `source_id` belongs in the mix row: every
    // other member does, with a track of their own or not (skipped, unnamed, the
    // eleventh); a sub-stream (the room's click, another member's backing track)
    // only when the plan takes its track, as the local click and backing track.
    // The caller never asks for the member's own stream returned by the relay.
    bool mixes(std::uint16_t source_id, bool sub_stream) const noexcept {
      if (!sub_stream) return true;
      const std::uint8_t entry = taps_->route_of(source_id);
      return entry == kRecordPgmSlot + 1 || entry == kRecordMetronomeSlot + 1;
    }
    // [audio-thread] The mix row (13) at unity: a member after its fader.
    void add_to_mix(std::span<const float> left, std::span<const float> right) noexcept {
      add_to_row(kRecordMixSlot, left, right, 1.0f, 1.0f);
    }
    // [audio-thread] The metronome's clicks (mono): raw into row 12 and with the
    // metronome fader's gains into row 13, when the recording takes them.
    void add_metronome(std::span<const float> clicks, float gl, float gr) noexcept;
    // [audio-thread] The backing track before its fader: raw into row 11 and with
    // its fader's gains into row 13, when the recording takes it.
    void add_pgm(std::span<const float> left, std::span<const float> right, float gl, float gr) noexcept;

    // [audio-thread] Pushes 2m samples of every row into its ring when every ring
    // has room (frames + m), else none (dropped + 1), and releases the taps lock.
    // Called once, at the close; nothing may be added afterwards. A block ended
    // without finish() writes nothing.
    void finish() noexcept;

    std::size_t frames() const noexcept { return frames_; }

   private:
    friend class RecordTaps;
    Block(RecordTaps& taps, rt::TryMutex<char>::Guard guard, std::size_t frames) noexcept
        : taps_(&taps), guard_(std::move(guard)), frames_(frames) {}
    float* row(std::size_t r) const noexcept;
    RecordTaps* taps_;
    std::optional<rt::TryMutex<char>::Guard> guard_;
    std::size_t frames_;
    bool finished_ = false;
  };

  // [audio-thread, output] When the recording is neither closed nor failed and
  // the taps lock is free: zeroes 2m samples of every row, reads the own input
  // into row 10 (and the mix row when it takes it). m at most 4096.
  std::optional<Block> open(std::size_t m) noexcept;

  // [control-thread] The member table: slot + 1 for each routed member id, 0 none.
  // Written only under the recorder's state lock.
  void route(std::uint16_t source_id, std::uint8_t slot_plus_one) noexcept {
    member_table_[source_id].store(slot_plus_one, std::memory_order_relaxed);
  }
  std::uint8_t route_of(std::uint16_t source_id) const noexcept {
    return member_table_[source_id].load(std::memory_order_relaxed);
  }

  // [control-thread] Set by stop under the taps lock: no block reaches the rings after it.
  void close();
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // The own signal, written by the input callback (try_writer) and read here.
  OwnTrack& own_input() noexcept { return own_input_; }
  const Takes& takes() const noexcept { return takes_; }
  RecordShared& shared() noexcept { return *shared_; }
  const std::shared_ptr<RecordShared>& shared_state() const noexcept { return shared_; }

  std::uint64_t frames() const noexcept { return frames_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  std::uint64_t own_glitches() const noexcept { return own_input_.glitches(); }

 private:
  const Takes takes_;
  std::shared_ptr<RecordShared> shared_;
  std::shared_ptr<TrackRings> rings_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> member_table_;  // 65,536 entries
  rt::TryMutex<char> lock_;                                    // the taps lock: guards scratch_ and the producers
  std::vector<float> scratch_;                                 // kRecordSlots x kScratchSamples
  OwnTrack own_input_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tova
