/*
 * Mixes a room's sources into one stereo block and keeps it under a ceiling. mix adds each source
 * through mix_source with its fader gains and delay line, runs the reverb between the ordinary and
 * the dry sources, closes finished meter periods, then applies master level and limiter. Delay
 * positions, reverb tail, limiter gain and hold count carry over from block to block, so blocks
 * must be mixed in order by one thread at a time.
 */
#include "engine/src/live/live_bus.h"

#include <algorithm>
#include <cmath>

#include "engine/src/live/live_mix_change.h"

namespace tova {

float db_to_gain(float db) noexcept {
  // The finite test comes before the cap, so even +infinity gives silence rather than +24 dB.
  // Otherwise -20 dB gives 0.1 and 0 dB gives 1.
  if (!std::isfinite(db) || db <= -60.0f) return 0.0f;
  return std::pow(10.0f, std::min(db, 24.0f) / 20.0f);
}

// Reserved up front so that the push_back in swap_delay_line needs no allocation while the owner
// holds its lock.
LiveBus::LiveBus() { delays_.reserve(kReservedDelayLines); }

void LiveBus::merge_change(const LiveMixChange& change) { live_mix::merge(mix_, change); }

// Zero frames make an empty line, which swap_delay_line takes as a removal. The replaced line is
// freed here as the discarded result goes away.
void LiveBus::set_delay(std::uint16_t id, std::size_t frames) { (void)swap_delay_line(make_delay_line(id, frames)); }

LiveBus::DelayLine LiveBus::make_delay_line(std::uint16_t id, std::size_t frames) {
  frames = std::min(frames, kMaxDelayFrames);
  return DelayLine{id, std::vector<float>(2 * frames, 0.0f), 0};
}

LiveBus::DelayLine LiveBus::swap_delay_line(DelayLine line) {
  // Every path keeps at most one line per source.
  DelayLine* existing = delay_of(line.id);
  if (existing != nullptr) {
    // After the swap `line` holds the old buffer, which goes back to the caller to free.
    std::swap(*existing, line);
    if (existing->frames.empty()) {
      // An empty line removes the source's: the slot, now holding no memory, is
      // swapped to the back and dropped, so nothing is freed here.
      std::swap(*existing, delays_.back());
      delays_.pop_back();
    }
    return line;
  }
  // An empty line is never stored, so mix_source can count on a length of at least one frame.
  if (!line.frames.empty()) delays_.push_back(std::move(line));
  return DelayLine{};
}

std::size_t LiveBus::delay_frames(std::uint16_t id) const noexcept {
  for (const DelayLine& d : delays_)
    if (d.id == id) return d.length();
  return 0;
}

LiveBus::DelayLine* LiveBus::delay_of(std::uint16_t id) noexcept {
  for (DelayLine& d : delays_)
    if (d.id == id) return &d;
  return nullptr;
}

// Starts from neutral values and lets the first fader with this id override only the fields it
// sets; an unset mute leaves the source's own in force.
LiveBus::Gains LiveBus::gains_of(const MixSource& source) const noexcept {
  float db = 0.0f;
  float pan = 0.0f;
  bool mute = source.default_mute;
  for (const FaderChange& f : mix_.faders) {
    if (f.id != source.id) continue;
    if (f.db) db = *f.db;
    if (f.pan) pan = *f.pan;
    if (f.mute) mute = *f.mute;
    break;
  }
  const float gain = mute ? 0.0f : db_to_gain(db);
  // A pan that is not finite counts as centre. A pan of 0.5 gives left 0.5 and right 1.
  const float p = std::isfinite(pan) ? std::clamp(pan, -1.0f, 1.0f) : 0.0f;
  // Centre keeps both sides at full level (no pan law): a hard pan silences one side.
  return Gains{gain * std::min(1.0f - p, 1.0f), gain * std::min(1.0f + p, 1.0f)};
}

void LiveBus::open_periods(MeterLog& log, std::size_t frames) noexcept {
  // Periods the block reaches, counted from the current one.
  const std::size_t reached = (log.position + frames + kMeterPeriod - 1) / kMeterPeriod;
  while (log.open.size() < reached) {
    log.open.push_back(MeterPeriod{log.next_sequence + log.open.size(), {}});
  }
}

// The period must already be open. Sources that share an id share one entry, which keeps the
// larger peak.
void LiveBus::note_peak(MeterLog& log, std::size_t period, std::uint16_t id, float peak) noexcept {
  std::vector<SourcePeak>& peaks = log.open[period].peaks;
  for (SourcePeak& p : peaks) {
    if (p.id == id) {
      p.peak = std::max(p.peak, peak);
      return;
    }
  }
  peaks.push_back(SourcePeak{id, peak});
}

void LiveBus::mix_source(const MixSource& source, std::span<float> out, MeterLog* log) noexcept {
  const std::size_t frames = out.size() / 2;
  const Gains g = gains_of(source);
  DelayLine* delay = delay_of(source.id);
  if (log != nullptr && frames > 0) open_periods(*log, frames);

  // A silent source without a delay line can skip the mixing but still gets a zero peak in each
  // period, so it stays listed. One with a delay line goes on, because its line must keep moving
  // while muted.
  if (g.silent() && delay == nullptr) {
    if (log == nullptr || frames == 0) return;
    const std::size_t reached = (log->position + frames + kMeterPeriod - 1) / kMeterPeriod;
    for (std::size_t k = 0; k < reached; ++k) note_peak(*log, k, source.id, 0.0f);
    return;
  }

  const std::size_t have = source.frames();
  const bool stereo = source.channels == 2;
  const float* in = source.samples.data();
  // The block is cut at meter period boundaries; without a log it is one piece.
  std::size_t start = 0;
  std::size_t period = 0;
  // At position 4000 a block of 1000 frames is cut into pieces of 800 and 200, each with its own
  // peak.
  std::size_t room = log != nullptr ? kMeterPeriod - log->position : frames;
  while (start < frames) {
    const std::size_t end = std::min(frames, start + room);
    float peak = 0.0f;
    std::size_t i = start;
    if (delay == nullptr && stereo) {
      // The common case, kept free of per-frame branches so it vectorises.
      const std::size_t full = std::min(end, std::max(have, start));
      for (; i < full; ++i) {
        const float cl = in[2 * i] * g.left;
        const float cr = in[2 * i + 1] * g.right;
        out[2 * i] += cl;
        out[2 * i + 1] += cr;
        peak = std::max(peak, std::max(std::fabs(cl), std::fabs(cr)));
      }
    }
    // Takes mono, delayed sources and whatever lies past the source's samples; there silence goes
    // in while a delay line still plays out what it holds.
    for (; i < end; ++i) {
      float l = 0.0f;
      float r = 0.0f;
      if (i < have) {
        l = stereo ? in[2 * i] : in[i];
        r = stereo ? in[2 * i + 1] : l;
      }
      if (delay != nullptr) {
        float* slot = delay->frames.data() + 2 * delay->index;
        // The slot holds the frame written one full length ago. Swapping plays that one and stores
        // the new one in its place.
        std::swap(l, slot[0]);
        std::swap(r, slot[1]);
        if (++delay->index * 2 == delay->frames.size()) delay->index = 0;
      }
      const float cl = l * g.left;
      const float cr = r * g.right;
      out[2 * i] += cl;
      out[2 * i + 1] += cr;
      peak = std::max(peak, std::max(std::fabs(cl), std::fabs(cr)));
    }
    if (log != nullptr) note_peak(*log, period, source.id, peak);
    start = end;
    ++period;
    room = kMeterPeriod;
  }
}

float LiveBus::mix(std::span<const MixSource> sources, std::span<float> out, MeterLog* log) noexcept {
  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t frames = out.size() / 2;
  out = out.first(2 * frames);

  const std::uint8_t share = mix_.reverb ? std::min<std::uint8_t>(*mix_.reverb, 100) : 0;
  if (share > 0) {
    for (const MixSource& s : sources)
      if (!s.dry) mix_source(s, out, log);
    // Cleared when the reverb comes back into use, so that a tail from before it was turned off is
    // not heard.
    if (!reverb_in_use_) reverb_unit_.clear();
    reverb_in_use_ = true;
    // The wet signal is added on top of the unchanged mix, at half the share: 40 gives 0.2 and 100
    // gives 0.5.
    const float w = static_cast<float>(share) * 0.5f / 100.0f;
    for (std::size_t i = 0; i < frames; ++i) {
      const StereoSample wet = reverb_unit_.process(out[2 * i], out[2 * i + 1]);
      out[2 * i] += wet.left * w;
      out[2 * i + 1] += wet.right * w;
    }
    for (const MixSource& s : sources)
      if (s.dry) mix_source(s, out, log);
  } else {
    for (const MixSource& s : sources) mix_source(s, out, log);
    reverb_in_use_ = false;
  }

  if (log != nullptr && frames > 0) {
    // With no sources nothing has opened the periods yet; opening them here keeps the sequence
    // running through empty blocks.
    open_periods(*log, frames);
    log->position += frames;
    // A block may finish several periods: position 4000 plus 10000 frames completes two and leaves
    // 4400.
    while (log->position >= kMeterPeriod) {
      log->position -= kMeterPeriod;
      if (!log->open.empty()) {
        log->next_sequence = log->open.front().sequence + 1;
        log->completed.push_back(std::move(log->open.front()));
        log->open.pop_front();
      }
    }
  }

  const float g = mix_.master_db ? db_to_gain(*mix_.master_db) : 1.0f;
  float gain = limiter_gain_;
  std::uint32_t hold = hold_counter_;
  for (std::size_t i = 0; i < frames; ++i) {
    const float tl = out[2 * i] * g;
    const float tr = out[2 * i + 1] * g;
    const float peak = std::max(std::fabs(tl), std::fabs(tr));
    const float wanted = peak > kLimitCeiling ? kLimitCeiling / peak : 1.0f;
    // Gain drops at once to what the peak needs: a peak of 1.782 gives 0.5. Each such frame
    // restarts the hold, and only after 1200 frames without one does the gain creep back towards
    // 1.
    if (gain >= wanted) {
      gain = wanted;
      hold = kHold;
    } else if (hold > 0) {
      --hold;
    } else {
      gain += (1.0f - gain) * kRelease;
    }
    // A release step can lift the gain slightly above what this frame wanted, so the output is
    // also bounded to full scale.
    out[2 * i] = std::clamp(tl * gain, -1.0f, 1.0f);
    out[2 * i + 1] = std::clamp(tr * gain, -1.0f, 1.0f);
  }
  limiter_gain_ = gain;
  hold_counter_ = hold;
  return gain;
}

}  // namespace tova
