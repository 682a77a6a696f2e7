#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tova {

// Biquad coefficients normalised by a0: b0, b1, b2, a1, a2.
struct BiquadCoefficients {
  float b0 = 1.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;
};

// The tone filter of one member receive slot: a Butterworth low-pass (Q = 1/sqrt 2)
// per side whose cutoff falls with the member's tone amount, from 16 kHz at 1 to
// 2 kHz at 100, evenly in octaves (three octaves over 99 steps). Amount 0 is off.
//
// Coefficients are recomputed only when the amount changes, so a slider being
// moved costs one sin and one cos per block. Nothing steps at a block boundary:
// the side gains (gain x pan gain, 0 for a member not heard) ramp across the block
// from where the previous block ended, and a block whose amount differs from the
// previous one crossfades from the old path (unfiltered, or the old coefficients
// on the running state) to the new one (the new coefficients on the running state,
// or on silent state when the filter comes on, or unfiltered). A block of a single
// frame has nothing to ramp across and takes the new values at once.
struct MemberFilter {
  static constexpr std::uint8_t kMaxAmount = 100;

  BiquadCoefficients left;
  std::array<float, 2> left_state{};
  BiquadCoefficients right;  // same values as left
  std::array<float, 2> right_state{};
  std::uint8_t amount = 0;  // the previous block's amount; 0 = off
  // The side gains the previous block ended at; none before the first block,
  // which starts at its own gains.
  bool rendered = false;
  float left_gain = 0.0f;
  float right_gain = 0.0f;

  // [audio-thread] A new slot's filter: off, with silent state (the slot is
  // claimed by another source).
  void reset() noexcept { *this = MemberFilter{}; }

  // [audio-thread] For a member not heard this block: true when the previous
  // block already ended silent (or there was none), so the block can be skipped
  // outright; its next block then fades in from 0. False while it must still be
  // rendered down to 0 (render_member with gain 0).
  bool settle_silent() noexcept {
    if (rendered && (left_gain != 0.0f || right_gain != 0.0f)) return false;
    rendered = true;
    left_gain = 0.0f;
    right_gain = 0.0f;
    return true;
  }
};

// [any-thread] The low-pass coefficients for a tone amount of 1 to 100 (above 100
// counts as 100; 0 counts as 1).
BiquadCoefficients member_filter_coefficients(std::uint8_t amount) noexcept;

// [any-thread] Cutoff in Hz for a tone amount of 1 to 100 (same clamping).
double member_filter_cutoff_hz(std::uint8_t amount) noexcept;

// [audio-thread] Adds one member's block into the bus: filtered when `amount` is
// not 0, scaled by the linear `gain` and placed by `pan` (-1 left .. +1 right, a
// linear pan that keeps the centre at full level on both sides), ramped and
// crossfaded from the previous block as MemberFilter says. The first n frames are
// mixed, n cut to the shortest of the four buffers. Allocation-free.
void render_member(MemberFilter& filter, std::span<float> bus_left, std::span<float> bus_right,
                   std::span<const float> left, std::span<const float> right, std::size_t n, float gain, float pan,
                   std::uint8_t amount) noexcept;

}  // namespace tova
