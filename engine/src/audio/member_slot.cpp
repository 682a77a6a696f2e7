/*
 * Turns the frames of up to a fixed number of member streams into left and right samples for the
 * output call. A frame goes to the slot that holds its source, or to one newly claimed; there it
 * is checked against the expected counter, decoded or taken as PCM, and appended to two jitter
 * buffers that playout drains. The slots share one decoding budget, which open_budget must renew
 * for each output call once it has been opened. Ageing resets quiet slots and then frees them,
 * folding buffer counts into running totals first so the published statistics continue.
 */
#include "engine/src/audio/member_slot.h"

#include <cmath>
#include <limits>
#include <span>

namespace tova {

namespace {

// A statistics figure as an unsigned word: negative gives 0, too large all ones.
std::uint64_t to_word(double v) noexcept {
  // Written as a negated comparison so that NaN also gives 0.
  if (!(v > 0.0)) return 0;
  // As a double this constant rounds to 2^64, the first value that does not fit; casting it or
  // more would be undefined.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// Both decoders are made up front, so a stream that switches between mono and stereo needs no
// allocation on the audio thread.
Result<MemberSlot> MemberSlot::create(const JitterConfig& config) {
  auto mono = OpusDecoder::create(ROOM_FRAME, 1);
  if (!mono) return tl::unexpected(mono.error());
  auto stereo = OpusDecoder::create(ROOM_FRAME, 2);
  if (!stereo) return tl::unexpected(stereo.error());
  return MemberSlot(config, std::move(*mono), std::move(*stereo));
}

MemberSlot::MemberSlot(const JitterConfig& config, OpusDecoder mono, OpusDecoder stereo)
    : left_(config),
      right_(config),
      mono_(std::move(mono)),
      stereo_(std::move(stereo)),
      left_out_(MAX_ENGINE_FRAMES, 0.0f),
      right_out_(MAX_ENGINE_FRAMES, 0.0f) {}

void MemberSlot::claim(std::uint16_t source, bool own_stream) noexcept {
  // Must be asked before remembered_ is cleared below, or a returning source would lose its
  // totals.
  if (!remembers(source)) {
    folded_gaps_ = folded_skipped_ = silences_ = lost_ = late_ = restarts_ = clamped_ = 0;
  }
  in_use_ = 1;
  source_ = source;
  remembered_ = 0;
  remembered_source_ = 0;
  own_stream_ = own_stream ? 1 : 0;
  channels_ = 0;
  mono_.reset();
  stereo_.reset();
  continuity_ = Continuity{};
  last_codec_ = 2;
  filter_.reset();
  // The jitter buffers and the expected counter were reset when the slot was freed.
}

// The counts are read before the reset, since publish adds them to the live ones. Only the left
// buffer's are kept: both sides are given the same counters. With the expected counter unknown,
// the next frame is accepted at whatever number it has and adds nothing to lost or late.
void MemberSlot::fold_and_reset() noexcept {
  folded_gaps_ += left_.gaps();
  folded_skipped_ += left_.skipped();
  left_.reset();
  right_.reset();
  expected_known_ = false;
}

void MemberSlot::receive(const ReceivedFrame& frame, FrameTimes at, EngineCounters& counters,
                         std::optional<std::uint64_t> test_glitch_us, std::size_t& budget) noexcept {
  const std::uint64_t now_us = at.now_us;
  last_heard_ = now_us;
  idle_ = 0;
  channels_ = frame.stereo ? 2 : 1;

  if (expected_known_) {
    // The wrapping subtraction read as signed keeps order across the counter's overflow: expected
    // 4294967295 and counter 1 give 2, two frames lost, not a huge step back.
    const auto d = static_cast<std::int32_t>(frame.counter - expected_);
    if (d < -RESTART_FRAMES) {
      // The sender restarted its stream: follow the new counters at once instead of
      // dropping every frame as late until the old count is passed. The old
      // stream's buffered audio and decoder history belong to another stream.
      fold_and_reset();
      continuity_ = Continuity{};
      ++restarts_;
    } else if (d < 0) {
      ++late_;
      counters.late.fetch_add(1, std::memory_order_relaxed);
      return;
    } else {
      // Expected 10 and counter 13 add 3. If frame 11 still turns up it counts as late, and its
      // loss stays counted.
      lost_ += static_cast<std::uint64_t>(d);
      counters.lost.fetch_add(static_cast<std::uint64_t>(d), std::memory_order_relaxed);
    }
  }
  expected_ = frame.counter + 1;
  expected_known_ = true;
  counters.received.fetch_add(1, std::memory_order_relaxed);

  // Dropped after the counters moved on, so the frame counts as received and the buffers meet a
  // gap. With an interval of 1'000'000, a time of 3'010'000 leaves 10'000 and is dropped.
  if (test_glitch_us.has_value() && *test_glitch_us > 0 && now_us % *test_glitch_us < 25'000) return;

  if (frame.codec == 1) {
    decode_opus(frame, at.arrival_us, counters, budget);
    return;
  }
  // 16-bit PCM: both sides carry the same samples for mono; stereo is split by
  // position. push_pcm16 tracks the counter and notes the arrival itself. A
  // dropped frame shows in the buffers' counter tracks as a gap.
  continuity_ = Continuity{};
  last_codec_ = 0;
  if (budget == 0) {
    counters.over_budget.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // One unit pays for both sides of the frame.
  --budget;
  if (frame.stereo) {
    left_.push_pcm16(frame.counter, at.arrival_us, frame.payload, 2, 0);
    right_.push_pcm16(frame.counter, at.arrival_us, frame.payload, 2, 1);
  } else {
    left_.push_pcm16(frame.counter, at.arrival_us, frame.payload);
    right_.push_pcm16(frame.counter, at.arrival_us, frame.payload);
  }
}

// Bridges a short gap with codec concealment, then decodes the frame itself; each result passes
// through decode_, is clamped and appended before the next overwrites it. With last 100 and
// counter 103, frames 101 and 102 are concealed and 103 decoded, for three units.
void MemberSlot::decode_opus(const ReceivedFrame& frame, std::uint64_t arrival_us, EngineCounters& counters,
                             std::size_t& budget) noexcept {
  const unsigned ch = frame.stereo ? 2 : 1;
  OpusDecoder& decoder = frame.stereo ? stereo_ : mono_;
  const std::span<float> out(decode_.data(), ROOM_FRAME * ch);

  if (budget == 0) {
    // The decoder's history would miss this frame: the next one starts it afresh
    // instead of concealing a run the budget may not cover either.
    counters.over_budget.fetch_add(1, std::memory_order_relaxed);
    continuity_ = Continuity{};
    return;
  }
  // Unsigned, so a counter behind the last one gives a huge step and takes the reset branch.
  const std::uint32_t step = frame.counter - continuity_.last;
  if (!continuity_.known || continuity_.channels != ch || step >= 10) {
    // A new stream, a channel switch or a gap too long to bridge: start the
    // decoder afresh (reset, never re-created, so nothing is allocated).
    decoder.reset();
  } else if (step >= 2) {
    // One unit stays for the frame itself: a concealment cut short leaves a gap
    // the jitter buffers crossfade over.
    for (std::uint32_t c = continuity_.last + 1; c != frame.counter; ++c) {
      // Counts this and the remaining concealments as over budget. With 2 units left and 101 and
      // 102 missing, 101 is concealed, 102 is counted, and the last unit decodes the frame. At
      // least one unit therefore remains for the decrement after the loop, which cannot wrap.
      if (budget <= 1) {
        counters.over_budget.fetch_add(frame.counter - c, std::memory_order_relaxed);
        break;
      }
      --budget;
      if (decoder.conceal(out) != static_cast<int>(ROOM_FRAME)) break;
      clamp_decoded(ch, counters);
      append(c, arrival_us, ch, Arrival::concealed);
    }
  }
  --budget;
  if (decoder.decode(frame.payload, out) == static_cast<int>(ROOM_FRAME)) {
    continuity_ = Continuity{true, frame.counter, ch};
    last_codec_ = 1;
    clamp_decoded(ch, counters);
    append(frame.counter, arrival_us, ch, Arrival::received);
  } else {
    // Forgetting the continuity makes the next Opus frame reset the decoder. Nothing is appended,
    // so the buffers see this counter as missing.
    continuity_ = Continuity{};
    counters.rejected.fetch_add(1, std::memory_order_relaxed);
  }
}

// Works on decode_ in place, so it must run before append. The count goes up once per frame,
// however many samples were out of range, and includes concealed frames.
void MemberSlot::clamp_decoded(unsigned channels, EngineCounters& counters) noexcept {
  bool clamped = false;
  for (float& x : std::span<float>(decode_.data(), ROOM_FRAME * channels)) {
    if (x >= -DECODED_LIMIT && x <= DECODED_LIMIT) continue;
    // NaN too: it fails both comparisons and becomes silence.
    x = x > DECODED_LIMIT ? DECODED_LIMIT : x < -DECODED_LIMIT ? -DECODED_LIMIT : 0.0f;
    clamped = true;
  }
  if (!clamped) return;
  ++clamped_;
  counters.clamped.fetch_add(1, std::memory_order_relaxed);
}

void MemberSlot::append(std::uint32_t counter, std::uint64_t arrival_us, unsigned channels, Arrival arrival) noexcept {
  const std::span<const float> frame(decode_.data(), ROOM_FRAME * channels);
  // Left before right, each with its own counter track.
  const FrameTrack l = left_.track_frame(counter);
  // A concealed frame carries the arrival time of the later frame that exposed the gap, so noting
  // it would distort the arrival statistics.
  if (arrival == Arrival::received) left_.note_arrival(l.packet_index, arrival_us);
  if (channels == 2) {
    left_.push_channel(frame, 2, l.gap);
  } else {
    left_.push(frame, l.gap);
  }
  const FrameTrack r = right_.track_frame(counter);
  if (arrival == Arrival::received) right_.note_arrival(r.packet_index, arrival_us);
  if (channels == 2) {
    right_.push_every(frame, 1, 2, r.gap);
  } else {
    right_.push(frame, r.gap);
  }
}

void MemberSlot::age(std::uint64_t now_us) noexcept {
  if (in_use_ == 0) return;
  // A clock reading behind last_heard_ counts as age 0; the unsigned difference would wrap and
  // free the slot.
  const std::uint64_t a = now_us > last_heard_ ? now_us - last_heard_ : 0;
  // The longer limit is tested first, so a slot first looked at after 2 s is freed directly,
  // without counting a silence.
  if (a > 2'000'000) {
    fold_and_reset();
    idle_ = 0;
    in_use_ = 0;
    remembered_ = 1;
    remembered_source_ = source_;
  } else if (a > 200'000 && idle_ == 0) {
    fold_and_reset();
    idle_ = 1;
    ++silences_;
  }
}

// A slot not in use was already reset when it was freed. Clearing remembered_ makes the next claim
// start its totals from zero.
void MemberSlot::forget() noexcept {
  if (in_use_ != 0) {
    fold_and_reset();
    idle_ = 0;
  }
  in_use_ = 0;
  remembered_ = 0;
  remembered_source_ = 0;
}

std::optional<double> MemberSlot::playout(std::size_t m, Backlog backlog) noexcept {
  // The output buffers hold MAX_ENGINE_FRAMES samples; a larger request is cut to that.
  m = std::min(m, MAX_ENGINE_FRAMES);
  if (idle_ != 0) {
    std::fill_n(left_out_.begin(), m, 0.0f);
    std::fill_n(right_out_.begin(), m, 0.0f);
    return std::nullopt;
  }
  left_.playout(std::span<float>(left_out_.data(), m), backlog);
  right_.playout(std::span<float>(right_out_.data(), m), backlog);
  return left_.level();
}

// A free slot writes only its present word, so the others keep old values. The stores are relaxed,
// so a reader may see words from two different calls.
void MemberSlot::publish(SlotStats& st) const noexcept {
  if (in_use_ == 0) {
    st[SlotWord::present].store(0, std::memory_order_relaxed);
    return;
  }
  st[SlotWord::present].store(1, std::memory_order_relaxed);
  st[SlotWord::source_id].store(source_, std::memory_order_relaxed);
  st[SlotWord::own_stream].store(own_stream_, std::memory_order_relaxed);
  st[SlotWord::idle].store(idle_, std::memory_order_relaxed);
  st[SlotWord::gaps].store(left_.gaps() + folded_gaps_, std::memory_order_relaxed);
  st[SlotWord::skipped].store(left_.skipped() + folded_skipped_, std::memory_order_relaxed);
  st[SlotWord::lost].store(lost_, std::memory_order_relaxed);
  st[SlotWord::late].store(late_, std::memory_order_relaxed);
  st[SlotWord::target].store(to_word(left_.target()), std::memory_order_relaxed);
  st[SlotWord::raw_target].store(to_word(left_.raw_target()), std::memory_order_relaxed);
  st[SlotWord::silences].store(silences_, std::memory_order_relaxed);
  // Offset by a million so that slow rates stay positive in an unsigned word: 0.9995 gives 999500,
  // 1.0005 gives 1000500.
  st[SlotWord::rate_ppm].store(to_word(1e6 + (left_.rate() - 1.0) * 1e6), std::memory_order_relaxed);
  // An idle slot's buffers are reset, and their level would pull the minimum down.
  if (idle_ == 0) {
    const std::uint64_t level = to_word(left_.level());
    atomic_min(st[SlotWord::level_min], level);
    atomic_max(st[SlotWord::level_max], level);
  }
  st[SlotWord::codec_frame].store(last_codec_ == 1 ? ROOM_FRAME : 0, std::memory_order_relaxed);
}

Result<MemberSlots> MemberSlots::create(const JitterConfig& config, std::size_t count) {
  MemberSlots out;
  out.slots_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto slot = MemberSlot::create(config);
    if (!slot) return tl::unexpected(slot.error());
    out.slots_.push_back(std::move(*slot));
  }
  return out;
}

void MemberSlots::receive(const ReceivedFrame& frame, FrameTimes at, EngineCounters& counters,
                          std::optional<std::uint64_t> test_glitch_us) noexcept {
  MemberSlot* slot = nullptr;
  for (auto& s : slots_) {
    if (s.in_use() && s.source() == frame.source) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    // A free slot that remembers the source is sought before just any free one, so the stream's
    // totals carry on.
    for (auto& s : slots_) {
      if (!s.in_use() && s.remembers(frame.source)) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) {
      for (auto& s : slots_) {
        if (!s.in_use()) {
          slot = &s;
          break;
        }
      }
    }
    if (slot == nullptr) return;  // all slots hold other sources
    slot->claim(frame.source, frame.own_stream);
  }
  slot->receive(frame, at, counters, test_glitch_us, budget_);
}

void MemberSlots::open_budget(std::size_t engine_frames) noexcept {
  // Replaces what was left, so unspent units do not carry over. 480 engine frames are 8 room
  // frames, which gives 160 units.
  budget_ = BUDGET_PER_ROOM_FRAME * call_room_frames(engine_frames);
}

void MemberSlots::publish(EngineCounters& counters) const noexcept {
  // Slots beyond the statistics array are left out.
  const std::size_t n = std::min(slots_.size(), STAT_SLOTS);
  for (std::size_t k = 0; k < n; ++k) slots_[k].publish(counters.slots[k]);
}

// A slot that merely remembers the source does not match.
const MemberSlot* MemberSlots::find(std::uint16_t source) const noexcept {
  for (const auto& s : slots_) {
    if (s.in_use() && s.source() == source) return &s;
  }
  return nullptr;
}

}  // namespace tova
