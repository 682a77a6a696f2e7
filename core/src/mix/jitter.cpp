#include "core/src/mix/jitter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tova {

namespace {

constexpr double kSampleRate = 48000.0;
constexpr std::uint64_t kRingMask = JitterBuffer::kRingSamples - 1;
// A push stops when this much is buffered: one slot short of the ring, so the
// sample after the newest (read by the interpolation) is never an unread one.
constexpr double kRingLimit = static_cast<double>(JitterBuffer::kRingSamples - 1);
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// 24 samples = 500 us at 48 kHz: one lateness bin, one playout-histogram bin.
constexpr double kBinSamples = 24.0;
// The target falls by at most this much per window rotation (2 ms).
constexpr double kTargetFallPerWindow = 96.0;
// Rotation when the current window has lasted longer than this.
constexpr std::uint64_t kWindowUs = 999'999;
// Fewer arrivals than this over the five windows are no statistics yet.
constexpr std::uint64_t kMinArrivals = 200;
// When nothing covers the quantile (it is above 1), the lateness the target allows.
constexpr double kUncoveredLateness = 2400.0;
// Retarget: the level that the quietest 2 % of blocks stayed above is the surplus
// held beyond need. Beyond 720 samples (15 ms) it is jumped over at once; within a
// dead band (1 ms below the target, 2.5 ms above) it is left alone; between, the
// rate is trimmed so that the surplus beyond the dead band would be played off in
// 192000 samples (4 s), within the maximum rate.
constexpr double kRetargetQuantile = 0.02;
constexpr std::uint32_t kMinRetargetBlocks = 100;
constexpr double kCatchUpExcess = 720.0;
constexpr double kDeadBandBelow = 48.0;
constexpr double kDeadBandAbove = 120.0;
constexpr double kRateTrimSamples = 192000.0;
// After a gap the stream may come back with a burst of late packets; for 2399
// samples (50 ms) a surplus of more than two frames is caught up.
constexpr double kPostGapSamples = 2399.0;

std::uint64_t clamp_count(double k) noexcept {
  if (!(k > 0.0)) return 0;
  if (k >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint64_t>(k);
}

std::uint64_t truncate_samples(double v) noexcept { return v > 0.0 ? static_cast<std::uint64_t>(v) : 0; }

}  // namespace

JitterBuffer::JitterBuffer(const JitterConfig& config)
    : config_(config),
      packet_period_us_(static_cast<double>(config.frame_samples) * 1'000'000.0 / kSampleRate),
      ring_(kRingSamples, 0.0f),
      concealer_(config.conceal),
      history_(kHistorySamples, 0.0f) {
  // A negative or NaN maximum rate would make the clamp below undefined; the
  // configuration promises 0 or more.
  if (!(config_.maximum_rate >= 0.0)) config_.maximum_rate = 0.0;
  reset();
}

void JitterBuffer::reset() noexcept {
  write_pos_ = 0;
  read_pos_ = 0.0;
  gap_fade_active_ = false;
  gap_fade_hold_ = 0.0f;
  gap_fade_step_ = 0;
  counter_known_ = false;
  last_counter_ = 0;
  packet_index_ = 0;
  stats_started_ = false;
  window_start_us_ = 0;
  for (auto& window : lateness_bins_) window.fill(0);
  lateness_sums_.fill(0);
  arrivals_ = 0;
  window_min_offset_.fill(kInfinity);
  window_ = 0;
  fill_bins_.fill(0);
  fill_count_ = 0;
  top_fill_min_ = kInfinity;
  since_retarget_ = 0;
  rate_ = 1.0;
  catchup_amount_ = 0.0;
  catchup_to_target_ = false;
  catchup_fade_ = 0.0f;
  fade_in_gain_ = 1.0f;
  concealing_ = false;
  conceal_fade_ = 0.0f;
  post_gap_ = 0.0;
  concealer_.reset();
  std::fill(history_.begin(), history_.end(), 0.0f);
  history_index_ = 0;
  primed_ = false;
  gaps_ = 0;
  concealed_ = 0;
  skipped_ = 0;
  dropped_ = 0;
  target_ = quantile_target();
}

FrameTrack JitterBuffer::track_frame(std::uint32_t counter) noexcept {
  FrameTrack track;
  if (counter_known_) {
    const std::uint32_t diff = counter - last_counter_;  // modulo 2^32
    packet_index_ += diff;
    track.gap = diff > 1 ? Gap::before : Gap::none;
  } else {
    packet_index_ = 0;
    counter_known_ = true;
  }
  last_counter_ = counter;
  track.packet_index = packet_index_;
  return track;
}

double JitterBuffer::note_arrival(std::uint64_t packet_index, std::uint64_t arrival_us) noexcept {
  if (stats_started_) {
    const std::uint64_t elapsed = arrival_us > window_start_us_ ? arrival_us - window_start_us_ : 0;
    if (elapsed > kWindowUs) {
      window_ = (window_ + 1) % kWindows;
      for (std::size_t b = 0; b < kLatenessBins; ++b) {
        lateness_sums_[b] -= lateness_bins_[window_][b];
        arrivals_ -= lateness_bins_[window_][b];
      }
      lateness_bins_[window_].fill(0);
      window_min_offset_[window_] = kInfinity;
      window_start_us_ = arrival_us;
      target_ = std::max(quantile_target(), target_ - kTargetFallPerWindow);
    }
  } else {
    stats_started_ = true;
    window_start_us_ = arrival_us;
  }

  // The offset is the arrival time less the packet's nominal send time; only its
  // difference from the earliest offset of the last five windows matters, so the
  // unknown clock offset and base delay between the two ends drop out.
  const double offset = static_cast<double>(arrival_us) - static_cast<double>(packet_index) * packet_period_us_;
  window_min_offset_[window_] = std::min(window_min_offset_[window_], offset);
  const double earliest = *std::min_element(window_min_offset_.begin(), window_min_offset_.end());
  const double lateness = std::max(offset - earliest, 0.0);
  const std::size_t bin = std::min<std::size_t>(static_cast<std::size_t>(lateness / kLatenessBinUs), kLatenessBins - 1);
  ++lateness_bins_[window_][bin];
  ++lateness_sums_[bin];
  ++arrivals_;

  const double q = quantile_target();
  if (q > target_) target_ = q;
  return q;
}

double JitterBuffer::quantile_target() noexcept {
  const std::uint64_t arrivals = arrivals_;
  double raw = static_cast<double>(config_.initial);
  double result = raw;
  if (arrivals >= kMinArrivals && config_.adaptive) {
    const std::uint64_t k = clamp_count(std::ceil(static_cast<double>(arrivals) * config_.quantile));
    raw = static_cast<double>(config_.margin) + kUncoveredLateness;
    std::uint64_t running = 0;
    for (std::size_t b = 0; b < kLatenessBins; ++b) {
      running += lateness_sums_[b];
      if (running >= k) {
        raw = static_cast<double>(config_.margin) + kBinSamples * static_cast<double>(b);
        break;
      }
    }
    result = std::min(raw, static_cast<double>(config_.maximum));
  }
  raw_target_ = raw;
  return result;
}

void JitterBuffer::start_gap_crossfade() noexcept {
  if (!(static_cast<double>(write_pos_) - read_pos_ > 0.0)) return;
  gap_fade_hold_ = ring_[(write_pos_ - 1) & kRingMask];
  gap_fade_step_ = 0;
  gap_fade_active_ = true;
}

template <class Sample>
void JitterBuffer::append(std::size_t count, Gap gap, Sample&& sample_at) noexcept {
  if (gap == Gap::before) start_gap_crossfade();
  if (!gap_fade_active_ && count > 0 && static_cast<double>(write_pos_ + count - 1) - read_pos_ < kRingLimit) {
    // The level only grows as samples go in, so when the last one fits they all
    // do; with no crossfade under way they go in as they come, in at most two
    // spans around the ring's wrap.
    std::size_t done = 0;
    while (done < count) {
      const std::size_t slot = write_pos_ & kRingMask;
      const std::size_t span = std::min(count - done, kRingSamples - slot);
      float* to = ring_.data() + slot;
      for (std::size_t t = 0; t < span; ++t) to[t] = sample_at(done + t);
      write_pos_ += span;
      done += span;
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (static_cast<double>(write_pos_) - read_pos_ >= kRingLimit) {
      dropped_ += count - i;
      return;
    }
    float x = sample_at(i);
    if (gap_fade_active_) {
      ++gap_fade_step_;
      const float u = static_cast<float>(gap_fade_step_) / kFadeSamples;
      x = x * u + gap_fade_hold_ * (1.0f - u);
      gap_fade_active_ = static_cast<float>(gap_fade_step_) < kFadeSamples;
    }
    ring_[write_pos_ & kRingMask] = x;
    ++write_pos_;
  }
}

void JitterBuffer::push_pcm16(std::uint32_t counter, std::uint64_t arrival_us, std::span<const std::uint8_t> payload,
                              std::size_t stride, std::size_t first) noexcept {
  if (stride == 0) stride = 1;
  const FrameTrack track = track_frame(counter);
  note_arrival(track.packet_index, arrival_us);
  const std::size_t samples = payload.size() / 2;
  const std::size_t count = first < samples ? (samples - first + stride - 1) / stride : 0;
  append(count, track.gap, [&](std::size_t i) {
    const std::size_t at = 2 * (first + i * stride);
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(payload[at]) |
                                             static_cast<std::uint16_t>(payload[at + 1]) << 8);
    return static_cast<float>(v / 32767.0);
  });
}

void JitterBuffer::push(std::span<const float> samples, Gap gap) noexcept {
  append(samples.size(), gap, [&](std::size_t i) { return samples[i]; });
}

void JitterBuffer::push_channel(std::span<const float> interleaved, std::size_t stride, Gap gap) noexcept {
  push_every(interleaved, 0, stride, gap);
}

void JitterBuffer::push_every(std::span<const float> interleaved, std::size_t skip, std::size_t stride,
                              Gap gap) noexcept {
  if (stride == 0) stride = 1;
  const std::size_t n = interleaved.size();
  const std::size_t count = skip < n ? (n - skip + stride - 1) / stride : 0;
  append(count, gap, [&](std::size_t i) { return interleaved[skip + i * stride]; });
}

void JitterBuffer::retarget() noexcept {
  if (fill_count_ >= kMinRetargetBlocks) {
    const std::uint64_t k = clamp_count(std::ceil(static_cast<double>(fill_count_) * kRetargetQuantile));
    std::uint64_t running = 0;
    std::size_t bin = kFillBins;
    for (std::size_t b = 0; b < kFillBins; ++b) {
      running += fill_bins_[b];
      if (running >= k) {
        bin = b;
        break;
      }
    }
    if (bin == kFillBins) {
      rate_ = 1.0;
    } else {
      // The top bin holds every level from 4776 samples up to the ring's size: its
      // lowest level is what the quietest blocks there held at least, so a backlog
      // of any size is seen in one retarget.
      const double held = bin == kFillBins - 1 ? top_fill_min_ : kBinSamples * static_cast<double>(bin);
      const double excess = held - target_;
      if (excess > kCatchUpExcess && concealing_) {
        // A gap under way ends at the target: a catch-up scheduled now would jump
        // again after it, below the target.
        rate_ = 1.0;
      } else if (excess > kCatchUpExcess && !(catchup_fade_ > 0.0f)) {
        catchup_amount_ = excess;
        catchup_to_target_ = false;
        catchup_fade_ = kFadeSamples;
        rate_ = 1.0;
      } else {
        const double band = excess < 0.0 ? kDeadBandBelow : kDeadBandAbove;
        if (std::abs(excess) < band) {
          rate_ = 1.0;
        } else {
          const double beyond = excess - (excess < 0.0 ? -band : band);
          rate_ = 1.0 + std::clamp(beyond / kRateTrimSamples, -config_.maximum_rate, config_.maximum_rate);
        }
      }
    }
  } else {
    rate_ = 1.0;
  }
  fill_bins_.fill(0);
  fill_count_ = 0;
  top_fill_min_ = kInfinity;
}

float JitterBuffer::read_real() noexcept {
  const double base = std::floor(read_pos_);
  const auto i0 = static_cast<std::uint64_t>(base);
  const auto frac = static_cast<float>(read_pos_ - base);
  const float a = ring_[i0 & kRingMask];
  const float b = ring_[(i0 + 1) & kRingMask];
  read_pos_ += rate_;
  return a + (b - a) * frac;
}

namespace {

// out[t] = a + (b - a) * frac over ring slots first.. first+count (count + 1 of
// them, the last one read only as the b of the one before): the expression
// read_real() evaluates per sample, over memory the compiler can vectorise.
void lerp_span(const float* ring, float frac, std::size_t count, float* out) noexcept {
  for (std::size_t t = 0; t < count; ++t) out[t] = ring[t] + (ring[t + 1] - ring[t]) * frac;
}

}  // namespace

std::size_t JitterBuffer::play_steady(std::span<float> out) noexcept {
  // Plays the samples the per-sample loop below would play straight from the ring
  // (no concealment, fade, catch-up or post-gap watch pending, at least two
  // samples to interpolate between), stopping at the first that would not be one.
  // The positions, the interpolation and the history are those of the loop, bit
  // for bit; only the order of the work differs.
  if (concealing_ || post_gap_ > 0.0 || conceal_fade_ > 0.0f || catchup_fade_ > 0.0f || fade_in_gain_ < 1.0f) {
    return 0;
  }
  const std::size_t n = out.size();
  std::size_t played = 0;
  if (rate_ == 1.0 && read_pos_ == std::floor(read_pos_) && read_pos_ < 0x1p52) {
    // Whole positions stepping by one: the interpolation's fraction stays 0 and
    // the sample at position p plays at out[p - read_pos_]. The ring is read in at
    // most two spans (around its wrap), plus the one sample straddling it.
    const auto first = static_cast<std::uint64_t>(read_pos_);
    const std::uint64_t readable = write_pos_ > first + 1 ? write_pos_ - first - 1 : 0;  // level >= 2
    played = static_cast<std::size_t>(std::min<std::uint64_t>(n, readable));
    std::size_t t = 0;
    while (t < played) {
      const std::size_t slot = (first + t) & kRingMask;
      if (slot == kRingMask) {
        out[t] = ring_[kRingMask] + (ring_[0] - ring_[kRingMask]) * 0.0f;
        ++t;
        continue;
      }
      const std::size_t span = std::min(played - t, kRingMask - slot);
      lerp_span(ring_.data() + slot, 0.0f, span, out.data() + t);
      t += span;
    }
    read_pos_ += static_cast<double>(played);
  } else {
    while (played < n && !(level() < 2.0)) out[played++] = read_real();
  }
  // The history takes the played samples in at most two spans too.
  std::size_t t = 0;
  while (t < played) {
    const std::size_t span = std::min(played - t, kHistorySamples - history_index_);
    std::copy_n(out.data() + t, span, history_.data() + history_index_);
    history_index_ = (history_index_ + span) % kHistorySamples;
    t += span;
  }
  return played;
}

void JitterBuffer::skip_to_target() noexcept {
  const double fill = level();
  const double surplus = fill - target_;
  if (!(surplus > static_cast<double>(config_.frame_samples))) return;
  // Keep two samples to interpolate between even when the target is below two
  // (a zero initial target): a longer jump would read slots that hold nothing
  // of this stream.
  const double jump = std::min(surplus, fill - 2.0);
  read_pos_ += jump;
  skipped_ += truncate_samples(jump);
  // A stream yet to start starts mid-way now: it fades in, having no sound
  // before it to continue (a gap's end crossfades from the concealment instead).
  if (!primed_) fade_in_gain_ = 0.0f;
}

void JitterBuffer::playout(std::span<float> out, Backlog backlog) noexcept {
  const std::size_t n = out.size();
  const std::uint64_t frame = config_.frame_samples;
  // A burst the receive path is still opening over several calls: starting (or
  // ending a gap) now would start on its oldest part and keep the rest, opened
  // over the next calls, as delay. Whatever lies beyond the target is stale
  // already and is skipped as it comes, so the ring never fills with it.
  const bool burst_arriving = backlog == Backlog::queued && (!primed_ || concealing_);
  if (burst_arriving) skip_to_target();
  if (!primed_) {
    if (target_ > level() || burst_arriving) {
      std::fill(out.begin(), out.end(), 0.0f);
      return;
    }
    // A stream that starts (or comes back after the slot went idle) with a
    // backlog, the packets held up during a stall arriving at once, starts at the
    // target as a gap's end does: from the oldest sample the backlog would be
    // lasting delay.
    skip_to_target();
    primed_ = true;
  }

  if (!concealing_) {
    const double level_now = level();
    const std::size_t bin =
        level_now > 0.0 ? std::min<std::size_t>(static_cast<std::size_t>(level_now / kBinSamples), kFillBins - 1) : 0;
    ++fill_bins_[bin];
    ++fill_count_;
    if (bin == kFillBins - 1) top_fill_min_ = std::min(top_fill_min_, level_now);
  }

  since_retarget_ += n;
  if (since_retarget_ >= kRetargetSamples) {
    since_retarget_ = 0;
    retarget();
  }

  for (std::size_t i = play_steady(out); i < n; ++i) {
    const double available = level();
    float s;
    if (available < 2.0) {
      // Fewer than two samples to interpolate between: the stream has run dry.
      if (!concealing_) {
        concealing_ = true;
        ++gaps_;
        concealer_.start(ConcealHistory(history_.data(), kHistorySamples), history_index_);
        // The concealer continues from what was played, faded or not; the gap's
        // end jumps to the target and crossfades back to full level. A catch-up
        // or fade-in left pending would resume after that crossfade at a stale
        // gain.
        catchup_fade_ = 0.0f;
        catchup_amount_ = 0.0;
        catchup_to_target_ = false;
        fade_in_gain_ = 1.0f;
      }
      ++concealed_;
      s = concealer_.next();
    } else if (concealing_ && (available < target_ || burst_arriving)) {
      ++concealed_;
      s = concealer_.next();
    } else {
      if (concealing_) {
        // The gap ends: play on from the target, not from wherever the stream
        // stopped, so a burst of late packets does not become lasting delay.
        concealing_ = false;
        conceal_fade_ = kFadeSamples;
        post_gap_ = kPostGapSamples;
        skip_to_target();
      } else if (post_gap_ > 0.0) {
        post_gap_ -= 1.0;
        if (available - target_ > 2.0 * static_cast<double>(frame) && !(catchup_fade_ > 0.0f) &&
            !(conceal_fade_ > 0.0f)) {
          // The jump is worked out when the fade-out ends: the fade plays 96
          // samples of the surplus, and a figure taken now would land that far
          // below the target.
          catchup_to_target_ = true;
          catchup_fade_ = kFadeSamples;
        }
      }

      s = read_real();

      if (conceal_fade_ > 0.0f) {
        conceal_fade_ -= 1.0f;
        const float g = 1.0f - conceal_fade_ / kFadeSamples;
        s = s * g + (1.0f - g) * concealer_.next();
      } else if (catchup_fade_ > 0.0f) {
        // Fades out from the gain the stream plays at: a catch-up that starts
        // within a fade-in goes down from there, not from full level. The
        // fade-in's gain stays put until the jump.
        catchup_fade_ -= 1.0f;
        s = s * fade_in_gain_ * catchup_fade_ / kFadeSamples;
        if (!(catchup_fade_ > 0.0f)) {
          const double now_level = level();
          const double amount = catchup_to_target_ ? now_level - target_ : catchup_amount_;
          const double jump = std::max(0.0, std::min(amount, now_level - 2.0));
          read_pos_ += jump;
          skipped_ += truncate_samples(jump);
          fade_in_gain_ = 0.0f;
          catchup_to_target_ = false;
        }
      } else if (fade_in_gain_ < 1.0f) {
        fade_in_gain_ = std::min(fade_in_gain_ + 1.0f / kFadeSamples, 1.0f);
        s *= fade_in_gain_;
      }
    }
    history_[history_index_] = s;
    history_index_ = (history_index_ + 1) % kHistorySamples;
    out[i] = s;
  }
}

}  // namespace tova
