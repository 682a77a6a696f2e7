#pragma once

#include <algorithm>
#include <cstdint>

namespace tova {

// The output device's own clock: microseconds of the frames it has consumed
// (asked its output callback for) since its stream started, and where on that
// clock a datagram's arrival falls. The jitter buffers time arrivals on it.
//
// Why not the wall clock: the lateness a jitter buffer covers is how late a
// frame arrives for playout, and the device plays only what its callbacks give
// it. When the device's own timer stalls, the device consumes nothing meanwhile
// and needs no cover for it; on the wall clock every such stall (0.5 % of
// periods and up to 10 ms long on a busy machine) looked like late arrivals and
// pinned the target at its cap. A stall or burst of the sender, or of the
// network, is still lateness on this clock, as it must be.
//
// The mapping. Call k begins at wall time W_k with the device at position P_k
// (the frames of every earlier call). Between calls k-1 and k the device
// consumes the D frames call k-1 was given, P_k = P_{k-1} + D, and no more: it
// runs with the wall clock from W_{k-1} until those are played, then stands at
// P_k until call k comes (a late call is a stall during which it played nothing
// new). Call k reads what arrived since the previous read, so an arrival at
// wall time a maps to
//
//     P_{k-1} + clamp(a - W_{k-1}, 0, D)
//
//   - Steady calls (W_k - W_{k-1} = D): the clock runs with the wall clock, and
//     a late datagram is exactly as late as before.
//   - A datagram that arrived during a stall maps to P_k, where the stall held
//     the device: on time for the playout that comes next. Our own stream
//     coming back around a stall of the device that also captures it (hearing
//     oneself) keeps its spacing: nothing was captured during the stall either.
//   - A datagram without an arrival stamp counts as arriving at the read
//     (a = W_k), as before this clock. One left over from an earlier call
//     (a < W_{k-1}) maps to P_{k-1}: never earlier than what this clock knows.
//
// A driver that catches a stall up (it asks for more frames next time, or calls
// back to back) moves the device ahead only at its next call; the stall's
// datagrams then look early by up to the stall and the next ones late by as
// much, for as long as the windows remember it: what the wall clock counted
// for every stall, no more.
//
// Both times are microseconds; the wall time is any monotonic count. Allocation-
// free and lock-free; one call at a time (the output callback's thread).
class PlayoutClock {
 public:
  explicit PlayoutClock(std::uint32_t device_rate) noexcept : rate_(device_rate == 0 ? 48000 : device_rate) {}

  // [audio-thread] A call begins at `wall_us` and is asked for `frames` device
  // frames (all of them, also those past what one call writes: the device
  // consumes them).
  void begin_call(std::uint64_t wall_us, std::uint64_t frames) noexcept {
    if (called_) {
      previous_wall_us_ = wall_us_;
      previous_position_us_ = position_us_;
      frames_before_ += frames_now_;
      position_us_ = frames_to_us(frames_before_);
      previous_known_ = true;
    }
    called_ = true;
    wall_us_ = wall_us;
    frames_now_ = frames;
  }

  // [audio-thread] Where a datagram read in this call falls on the device clock:
  // it arrived `before_us` microseconds before the call began (0 when it arrived
  // later, or nothing tells when).
  std::uint64_t arrival_us(std::uint64_t before_us) const noexcept {
    if (!previous_known_) return position_us_;
    const std::uint64_t consumed = position_us_ - previous_position_us_;
    const std::uint64_t interval = wall_us_ > previous_wall_us_ ? wall_us_ - previous_wall_us_ : 0;
    const std::uint64_t since_previous = interval > before_us ? interval - before_us : 0;
    return previous_position_us_ + std::min(since_previous, consumed);
  }

  // [audio-thread] The device's position when this call began.
  std::uint64_t now_us() const noexcept { return position_us_; }

 private:
  // Exact and without overflow for any stream length: whole seconds apart.
  std::uint64_t frames_to_us(std::uint64_t frames) const noexcept {
    return frames / rate_ * 1'000'000 + frames % rate_ * 1'000'000 / rate_;
  }

  std::uint64_t rate_;
  bool called_ = false;
  bool previous_known_ = false;
  std::uint64_t frames_before_ = 0;  // frames of every call before this one
  std::uint64_t frames_now_ = 0;     // this call's
  std::uint64_t wall_us_ = 0;
  std::uint64_t position_us_ = 0;
  std::uint64_t previous_wall_us_ = 0;
  std::uint64_t previous_position_us_ = 0;
};

}  // namespace tova
