#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/src/error.h"
#include "core/src/mix/jitter.h"
#include "core/src/mix/member_filter.h"
#include "core/src/opus.h"
#include "core/src/packet.h"
#include "engine/src/stats/engine_counters.h"

namespace tova {

// Largest engine block of one output call (one channel): 3686 device frames at
// 44.1 kHz need at most 4013 engine frames, rounded up to a power of two.
inline constexpr std::size_t MAX_ENGINE_FRAMES = 4096;
// Samples per channel of one room frame.
inline constexpr std::uint32_t ROOM_FRAME = 64;
// A frame counter more than this far behind the expected one, while the slot is
// still receiving, is a sender that restarted its stream, not a late frame:
// 1500 frames of 64 samples are 2 s, and no frame arrives 2 s late into a slot that
// goes idle after 200 ms.
inline constexpr std::int32_t RESTART_FRAMES = 1500;
// A decoded sample beyond this magnitude comes from a broken or hostile frame: a
// real signal decodes within about +-1.2, while a crafted 24-byte Opus frame
// decodes to peaks of 10^6, enough to duck the whole room through the limiter.
inline constexpr float DECODED_LIMIT = 2.0f;

// Room frames one output call of `engine_frames` plays, at least 1: what the
// call's receiving bounds are sized by.
inline constexpr std::size_t call_room_frames(std::size_t engine_frames) noexcept {
  return engine_frames <= ROOM_FRAME ? 1 : (engine_frames + ROOM_FRAME - 1) / ROOM_FRAME;
}

// The fields of one received member frame the slots use.
struct ReceivedFrame {
  std::uint8_t codec = 0;  // 0 PCM, 1 Opus
  bool stereo = false;
  bool own_stream = false;
  std::uint32_t counter = 0;
  std::uint16_t source = 0;
  Bytes payload;

  static ReceivedFrame from(const MemberFrame& f) noexcept {
    return ReceivedFrame{f.word.codec(), f.word.stereo(), f.word.own_stream(), f.frame_counter, f.source_id,
                         f.payload};
  }
};

// When a frame was received: `now_us` on the output call's clock (ageing, the
// test glitch) and `arrival_us` on the output device's playout clock (the jitter
// buffers' arrival statistics, see PlayoutClock).
struct FrameTimes {
  std::uint64_t now_us = 0;
  std::uint64_t arrival_us = 0;
};

// One member stream's receive state: two jitter buffers, a mono and a stereo Opus
// Custom decoder with their continuity, the playout buffers, the sequence tracking
// and the statistics the snapshot shows.
//
// Two phases: create() allocates everything (buffers, decoders); claiming,
// receiving, playout, ageing and freeing allocate nothing. Touched only by the
// output callback's thread.
class MemberSlot {
 public:
  // [control-thread] The decoder's error text when a decoder cannot be made.
  [[nodiscard]] static Result<MemberSlot> create(const JitterConfig& config);

  MemberSlot(MemberSlot&&) noexcept = default;
  MemberSlot& operator=(MemberSlot&&) noexcept = default;

  // [audio-thread] Takes the slot for `source`; keeps the statistics only when the
  // slot remembers that source.
  void claim(std::uint16_t source, bool own_stream) noexcept;
  // [audio-thread] One received frame (the slot already belongs to its source).
  // `test_glitch_us`: drop frames during the first 25 ms of every such interval.
  // Every decode, codec concealment and PCM append takes one unit of `budget`;
  // what finds it spent is dropped and counted.
  void receive(const ReceivedFrame& frame, FrameTimes at, EngineCounters& counters,
               std::optional<std::uint64_t> test_glitch_us, std::size_t& budget) noexcept;
  // [audio-thread] Idle after 200 ms without frames, freed (remembered) after 2 s.
  void age(std::uint64_t now_us) noexcept;
  // [audio-thread] Freed and forgotten (a new session).
  void forget() noexcept;
  // [audio-thread] Fills left_out and right_out with m samples (silence while
  // idle). Returns the left buffer's level after the playout, or nothing when idle.
  // `backlog`: the call's receiving left datagrams queued, so a stream that has
  // yet to start or to end a gap waits for the rest of its burst (JitterBuffer).
  std::optional<double> playout(std::size_t m, Backlog backlog = Backlog::none) noexcept;
  // [audio-thread] The per-slot statistics record.
  void publish(SlotStats& stats) const noexcept;

  bool in_use() const noexcept { return in_use_ != 0; }
  bool idle() const noexcept { return idle_ != 0; }
  bool own_stream() const noexcept { return own_stream_ != 0; }
  bool remembers(std::uint16_t s) const noexcept { return remembered_ != 0 && remembered_source_ == s; }
  std::uint16_t source() const noexcept { return source_; }
  std::uint8_t channels() const noexcept { return channels_; }
  std::uint64_t lost_frames() const noexcept { return lost_; }
  std::uint64_t late_frames() const noexcept { return late_; }
  std::uint64_t silences() const noexcept { return silences_; }
  std::uint64_t restarts() const noexcept { return restarts_; }
  std::uint64_t clamped_frames() const noexcept { return clamped_; }
  std::uint8_t last_codec() const noexcept { return last_codec_; }
  const JitterBuffer& left() const noexcept { return left_; }
  const JitterBuffer& right() const noexcept { return right_; }
  const std::vector<float>& left_out() const noexcept { return left_out_; }
  // The last frame a decoder produced, interleaved (channels() x 64 samples valid).
  std::span<const float> last_decoded() const noexcept { return {decode_.data(), ROOM_FRAME * channels_}; }
  const std::vector<float>& right_out() const noexcept { return right_out_; }
  MemberFilter& filter() noexcept { return filter_; }

 private:
  MemberSlot(const JitterConfig& config, OpusDecoder mono, OpusDecoder stereo);

  enum class Arrival : bool { concealed, received };
  void append(std::uint32_t counter, std::uint64_t arrival_us, unsigned channels, Arrival arrival) noexcept;
  void decode_opus(const ReceivedFrame& frame, std::uint64_t arrival_us, EngineCounters& counters,
                   std::size_t& budget) noexcept;
  void clamp_decoded(unsigned channels, EngineCounters& counters) noexcept;
  void fold_and_reset() noexcept;  // folds the jitter counters and resets both buffers

  JitterBuffer left_;
  JitterBuffer right_;
  struct Continuity {
    bool known = false;
    std::uint32_t last = 0;
    unsigned channels = 0;
  } continuity_;
  OpusDecoder mono_;
  OpusDecoder stereo_;
  std::array<float, 512> decode_{};  // one decoded frame, interleaved
  std::uint8_t last_codec_ = 2;      // 0 PCM, 1 Opus, 2 none yet
  std::vector<float> left_out_;
  std::vector<float> right_out_;
  bool expected_known_ = false;
  std::uint32_t expected_ = 0;
  std::uint64_t folded_gaps_ = 0;
  std::uint64_t folded_skipped_ = 0;
  std::uint64_t silences_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t late_ = 0;
  std::uint64_t restarts_ = 0;
  std::uint64_t clamped_ = 0;
  std::uint64_t last_heard_ = 0;
  std::uint16_t in_use_ = 0;
  std::uint16_t source_ = 0;
  std::uint16_t remembered_ = 0;
  std::uint16_t remembered_source_ = 0;
  MemberFilter filter_;
  std::uint8_t own_stream_ = 0;
  std::uint8_t idle_ = 0;
  std::uint8_t channels_ = 0;
};

// The output callback's fixed set of receive slots (10), found by a linear scan.
class MemberSlots {
 public:
  static constexpr std::size_t COUNT = 10;
  // A call's decoding budget is twice what ten members sending one frame per 64
  // engine frames need: room for codec concealment and for a backlog to be played
  // off, while a datagram of 134 frames whose counters step by 9 (1206 decodes,
  // twice a 64-frame period) costs at most this.
  static constexpr std::size_t BUDGET_PER_ROOM_FRAME = 2 * COUNT;

  // [control-thread] `count` slots, or the first decoder error.
  [[nodiscard]] static Result<MemberSlots> create(const JitterConfig& config, std::size_t count = COUNT);

  // [audio-thread] Opens the decoding budget of an output call of `engine_frames`
  // (a call of fewer than 64 counts as 64). Until the first call opens one, the
  // budget is unbounded.
  void open_budget(std::size_t engine_frames) noexcept;
  // [audio-thread] Decodes, codec concealments and PCM appends this call may still do.
  std::size_t budget_left() const noexcept { return budget_; }

  // [audio-thread] Finds or claims the frame's slot and hands it the frame; drops
  // it without a count when every slot holds another source.
  void receive(const ReceivedFrame& frame, FrameTimes at, EngineCounters& counters,
               std::optional<std::uint64_t> test_glitch_us) noexcept;
  // [audio-thread] The same, with arrivals timed on the call's clock.
  void receive(const ReceivedFrame& frame, std::uint64_t now_us, EngineCounters& counters,
               std::optional<std::uint64_t> test_glitch_us) noexcept {
    receive(frame, FrameTimes{now_us, now_us}, counters, test_glitch_us);
  }
  void age(std::uint64_t now_us) noexcept {
    for (auto& s : slots_) s.age(now_us);
  }
  void forget_all() noexcept {
    for (auto& s : slots_) s.forget();
  }
  // [audio-thread] The statistics of the first min(size, 10) slots.
  void publish(EngineCounters& counters) const noexcept;

  std::size_t size() const noexcept { return slots_.size(); }
  MemberSlot& operator[](std::size_t k) noexcept { return slots_[k]; }
  const MemberSlot& operator[](std::size_t k) const noexcept { return slots_[k]; }
  // The slot following `source`, if any (tests and the snapshot's helpers).
  const MemberSlot* find(std::uint16_t source) const noexcept;

 private:
  std::vector<MemberSlot> slots_;
  std::size_t budget_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace tova
