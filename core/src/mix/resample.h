#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tova {

// One channel of sample-rate conversion by 4-point Catmull-Rom interpolation, the
// engine's only resampler: the input callback runs it from the device rate to
// 48 kHz, the output callback from 48 kHz to the device rate, and the chimes use it
// once at opening to bring the time-warning clip to the output rate.
//
// State: the last four input samples p0..p3 (oldest to newest), the step (input
// samples per output sample, input rate / output rate) and the phase t, the
// position of the next output past p1 in input samples. Each input sample is
// shifted into the history; while t < 1 an output is produced at t between p1 and
// p2 and t grows by the step; then t drops by 1. History and phase carry over from
// one call to the next, so a stream cut into blocks of any size converts exactly as
// it would in one piece. Outputs lag the input by two input samples (p1 is the
// sample before the newest but one).
//
// `process` is resumable on its output side: when `out` is full it stops, and the
// outputs still due from the last input come first in the next call. Converting
// up, one input gives several outputs, and a device period rarely ends on an
// input boundary: computing the extra ones and dropping them would consume input
// faster than the device plays it (4883 ppm at 88.2 kHz in 64-frame periods).
// `push` is for callers whose `out` always has room for one input's outputs.
//
// The phase is kept exactly, as a count of 1/output-rate steps, instead of as an
// accumulated double: a double drifts by a few ulps per sample, and at every point
// where an output falls exactly on an input sample (once every 147 inputs between
// 44.1 and 48 kHz) the drift decides on which side it lands. Kept exactly, 44,100
// input frames give exactly 48,000 outputs and `inputs_for` never disagrees with
// what `process` then does. `step()` and `phase()` report the same values as
// doubles.
//
// Two phases: the constructor sets the rates; `push`, `process` and `reset`
// allocate nothing and never block. One thread at a time.
class CatmullRomResampler {
 public:
  // [control-thread] Rates in Hz. Both must be above 0; a 0 counts as 1, so a
  // careless caller gets a wrong rate instead of a hang.
  CatmullRomResampler(std::uint32_t input_rate, std::uint32_t output_rate) noexcept;

  // [audio-thread] Back to a new resampler's state: history zero, phase 0.
  void reset() noexcept;

  // [audio-thread] Shifts one input sample in and produces the outputs that fall
  // before the next one (0 or 1 when converting down, 1 or more when converting
  // up). The first out.size() are stored in `out`; any further ones are computed
  // (the phase moves past them) and dropped, as are outputs `process` left due.
  // Returns how many were produced.
  std::size_t push(float x, std::span<float> out) noexcept;

  struct Converted {
    std::size_t consumed = 0;  // inputs taken from the front of `in`
    std::size_t produced = 0;  // outputs stored at the front of `out`
  };
  // [audio-thread] First the outputs still due from the last call, then the
  // inputs of `in` one by one, until `out` is full or `in` is used up; outputs
  // due when `out` is full wait for the next call. Feeding inputs_for(n) inputs
  // into n outputs consumes every input and fills every output.
  Converted process(std::span<const float> in, std::span<float> out) noexcept;

  // [any-thread] Input samples to feed, from the current state, for `outputs`
  // outputs to be produced: 0 when that many are still due, else
  // floor((outputs - 1) x step + phase) + 1 (the phase negative while outputs are
  // due). Computed exactly; the output callback sizes its engine block with it.
  std::uint64_t inputs_for(std::uint64_t outputs) const noexcept;

  // [any-thread] Input samples per output sample.
  double step() const noexcept { return static_cast<double>(input_rate_) / output_rate_; }
  // [any-thread] Position of the next output past p1 of the history after the
  // next input, in input samples; negative while outputs of the current history
  // are still due.
  double phase() const noexcept { return static_cast<double>(phase_) / output_rate_; }
  std::uint32_t input_rate() const noexcept { return input_rate_; }
  std::uint32_t output_rate() const noexcept { return output_rate_; }
  // [any-thread] False when both rates are equal (callers then pass samples
  // through instead of running the interpolation, which would delay them).
  bool converts() const noexcept { return input_rate_ != output_rate_; }

 private:
  void shift(float x) noexcept;  // one input into the history; the phase drops by 1
  float next_output() noexcept;  // the output at the phase; the phase grows by the step

  std::uint32_t input_rate_;
  std::uint32_t output_rate_;
  double inverse_;                               // 1 / output_rate_
  float history_[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // p0, p1, p2, p3
  double c1_ = 0.0, c2_ = 0.0, c3_ = 0.0;        // the cubic's terms over p1..p2
  // The phase in units of 1 / output_rate_, as `phase()` reports it: the next
  // output lies phase_ + output_rate_ past p1 of the current history; it is due
  // from it while phase_ is negative. In [0, input_rate_) once every due output
  // is out.
  std::int64_t phase_ = 0;
};

}  // namespace tova
