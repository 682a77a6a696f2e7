#include "engine/src/audio/input_callback.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

namespace tova {

namespace {

constexpr std::uint32_t ENGINE_RATE_HZ = 48000;
// The knee: 1 - 0.8 in single precision is 0.19999999, not 0.2.
constexpr float LIMIT_KNEE = 0.8f;
constexpr float LIMIT_HEADROOM = 1.0f - LIMIT_KNEE;

std::uint64_t micros_since(Instant now, Instant origin) noexcept {
  if (now < origin) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - origin).count());
}

// The channels the stream is made of: an aligned pair (left, right) plus the
// other selected channels summed into both sides, or every selected channel
// summed into one.
struct Mix {
  std::array<std::uint8_t, 64> others{};  // selected channels besides the pair
  std::size_t other_count = 0;
  std::optional<std::uint64_t> pair;  // first channel of the stereo pair
  bool limit = false;                 // two or more channels are summed
  std::uint64_t channels() const noexcept { return pair ? 2 : 1; }
};

Mix plan_mix(std::uint64_t mask, bool stereo) noexcept {
  Mix mix;
  if (stereo) {
    for (std::uint64_t k = 0; k < 16; ++k) {
      const std::uint64_t pair_bits = std::uint64_t{3} << (2 * k);
      if ((mask & pair_bits) == pair_bits) {
        mix.pair = 2 * k;
        mask &= ~pair_bits;
        break;
      }
    }
  }
  while (mask != 0) {
    const int c = std::countr_zero(mask);
    mix.others[mix.other_count++] = static_cast<std::uint8_t>(c);
    mask &= mask - 1;
  }
  mix.limit = mix.pair ? mix.other_count > 0 : mix.other_count > 1;
  return mix;
}

// A non-finite device sample (from a float device, another JACK client or the
// DAW plug-in's ring) becomes silence where the channels are read, before the
// limiter, the resampler, the taps and the encoder: libopus asserts on NaN and
// would abort the process, and one infinity would be a full-scale click.
float finite_or_zero(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

}  // namespace

float soft_limit(float x) noexcept {
  const float a = std::fabs(x);
  if (!(a > LIMIT_KNEE)) return x;  // NaN passes through
  return std::copysign(LIMIT_KNEE + LIMIT_HEADROOM * std::tanh((a - LIMIT_KNEE) / LIMIT_HEADROOM), x);
}

Result<std::unique_ptr<InputCallback>> InputCallback::create(std::shared_ptr<EngineContext> context,
                                                             InputSetup setup) {
  std::optional<OpusEncoder> stereo;
  std::optional<OpusEncoder> mono;
  if (setup.frame_size == OPUS_ROOM_FRAME && setup.codec == Codec::OpusCustom) {
    auto s = OpusEncoder::create(OPUS_ROOM_FRAME, 2);
    if (!s) return tl::unexpected(s.error());
    auto m = OpusEncoder::create(OPUS_ROOM_FRAME, 1);
    if (!m) return tl::unexpected(m.error());
    stereo.emplace(std::move(*s));
    mono.emplace(std::move(*m));
  }
  std::unique_ptr<InputCallback> cb(new InputCallback(std::move(context), std::move(setup)));
  cb->stereo_encoder_ = std::move(stereo);
  cb->mono_encoder_ = std::move(mono);
  return cb;
}

InputCallback::InputCallback(std::shared_ptr<EngineContext> context, InputSetup setup)
    : context_(std::move(context)),
      counters_(context_->counters),
      clock_(setup.clock != nullptr ? *setup.clock : system_clock()),
      audio_origin_(setup.audio_clock_origin),
      device_channels_(std::max<std::uint64_t>(setup.device_channels, 1)),
      frame_size_(std::clamp<std::uint64_t>(setup.frame_size, 1, FRAME_BUFFER_SAMPLES / 2)),
      resample_left_(setup.device_rate == 0 ? ENGINE_RATE_HZ : setup.device_rate, ENGINE_RATE_HZ),
      resample_right_(setup.device_rate == 0 ? ENGINE_RATE_HZ : setup.device_rate, ENGINE_RATE_HZ),
      detector_(device_channels_),
      frame_counter_(context_->last_frame_counter.load(std::memory_order_relaxed)) {
  if (setup.test_clip && setup.test_clip->channels > 0) {
    TestInput t;
    t.name = std::move(setup.test_clip_name);
    t.channels = setup.test_clip->channels;
    t.frames = std::max<std::uint64_t>(setup.test_clip->samples.size() / t.channels, 1);
    t.samples = std::move(setup.test_clip->samples);
    t.scratch.assign(device_channels_ * TEST_CLIP_FRAMES, 0.0f);
    t.step = static_cast<double>(ENGINE_RATE_HZ) / (setup.device_rate == 0 ? ENGINE_RATE_HZ : setup.device_rate);
    test_input_ = std::move(t);
  }
}

std::span<const float> InputCallback::apply_test_clip(std::span<const float> samples) noexcept {
  TestInput& t = *test_input_;
  const std::size_t frames = std::min<std::size_t>(samples.size() / device_channels_, TEST_CLIP_FRAMES);
  for (std::size_t f = 0; f < frames; ++f) {
    const double pos = t.position;
    const std::uint64_t p = !(pos > 0.0) ? 0
                            : pos >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(pos);
    for (std::uint64_t c = 0; c < device_channels_; ++c) {
      float v = 0.0f;
      if (c < t.channels && p < t.frames) {
        const std::uint64_t i = p * t.channels + c;
        if (i < t.samples.size()) v = static_cast<float>(t.samples[i]) / 32767.0f;
      }
      t.scratch[f * device_channels_ + c] = v;
    }
    t.position += t.step;
    if (t.position >= static_cast<double>(t.frames)) t.position -= static_cast<double>(t.frames);
  }
  return std::span<const float>(t.scratch.data(), frames * device_channels_);
}

void InputCallback::meter(const float* samples, std::size_t frames, std::uint64_t now_us) noexcept {
  EngineContext& ctx = *context_;
  const std::size_t channels = static_cast<std::size_t>(std::min<std::uint64_t>(device_channels_, 32));
  const std::uint64_t bucket = now_us / 10'000;  // 10 ms
  for (std::size_t c = 0; c < channels; ++c) {
    float peak = 0.0f;
    LevelAccumulator& acc = levels_[c];
    if (acc.bucket != bucket) {
      if (acc.bucket != ~std::uint64_t{0} && acc.count != 0) {
        LevelEntry& e = ctx.input_level_history(c).entries[acc.bucket % LevelHistory::ENTRIES];
        // Level before tick: a reader that sees the tick sees its level.
        e.level.store(std::sqrt(acc.sum / static_cast<float>(acc.count)), std::memory_order_relaxed);
        e.tick.store(acc.bucket, std::memory_order_release);
      }
      acc = LevelAccumulator{bucket, 0.0f, 0};
    }
    for (std::size_t f = 0; f < frames; ++f) {
      const float x = finite_or_zero(samples[f * device_channels_ + c]);
      const float a = std::fabs(x);
      if (a > peak) peak = a;  // a NaN never wins
      acc.sum += x * x;
    }
    acc.count += static_cast<std::uint32_t>(frames);
    raise_peak(ctx.input_peaks[c], peak);
  }
}

std::uint64_t InputCallback::choose_channels(const float* samples, std::size_t frames) noexcept {
  EngineContext& ctx = *context_;
  std::uint64_t mask = ctx.input_mask.load(std::memory_order_acquire);
  if (mask == 0) {
    const std::uint32_t generation = ctx.detect_generation.load(std::memory_order_acquire);
    if (generation != generation_seen_) {
      detector_.reset(device_channels_);
      generation_seen_ = generation;
    }
    detector_.set_excluded(ctx.echo_mask.load(std::memory_order_relaxed));
    const auto verdict = detector_.feed(samples, frames, device_channels_);
    if (!verdict) return 0;
    if (ctx.echo_pause_mask.exchange(0, std::memory_order_acq_rel) != 0) {
      ctx.echo_resumed.store(true, std::memory_order_release);
    }
    ctx.input_stereo.store(verdict->kind == InputDetector::Kind::pair, std::memory_order_relaxed);
    mask = verdict->mask();
    ctx.input_mask.store(mask, std::memory_order_release);
  }
  const std::uint64_t usable = std::min<std::uint64_t>(device_channels_, 63);
  return mask & ((std::uint64_t{1} << usable) - 1);
}

void InputCallback::call(std::span<const float> samples, std::optional<CaptureLatency> latency) noexcept {
  EngineContext& ctx = *context_;
  EngineCounters& counters = *counters_;

  // 1. Session, held to the end of the call.
  const auto session = ctx.session.read();

  // 2. Test clip.
  if (test_input_) samples = apply_test_clip(samples);

  // 3-5. Latency, interval, size.
  if (latency) {
    ctx.input_time_us.store(latency->seconds * 1'000'000 + latency->nanoseconds / 1000, std::memory_order_relaxed);
  }
  const std::uint64_t now_us = micros_since(clock_.now(), audio_origin_);
  if (previous_call_us_ && now_us >= *previous_call_us_) {
    atomic_max(counters.input_interval_max_us, now_us - *previous_call_us_);
  }
  previous_call_us_ = now_us;
  const std::size_t frames = samples.size() / device_channels_;
  atomic_max(counters.input_frames_max, frames);

  // 6-7. Meters and level history.
  meter(samples.data(), frames, now_us);

  // 8. Channel choice.
  const std::uint64_t mask = choose_channels(samples.data(), frames);
  if (mask == 0) return;

  // 9. Taps, each behind its own try-lock. The cells are pinned before the
  // writers exist: a writer's release writes into its tap, so the pin must
  // outlive it.
  const auto recorder = ctx.recorder_taps.read();
  const auto broadcast = ctx.push_state.read_tap();
  Taps taps;
  const auto take = [](std::optional<OwnTrack::Writer>& slot, OwnTrack& track) {
    if (auto w = track.try_writer()) slot.emplace(std::move(*w));
  };
  if (recorder && recorder->takes().own && !recorder->closed() &&
      !recorder->shared().failed.load(std::memory_order_relaxed)) {
    take(taps.recorder, recorder->own_input());
  }
  if (broadcast && broadcast->own_track().track_id()) take(taps.broadcast, broadcast->own_track());
  if (ctx.monitor_wanted(*session) && ctx.ear.own_track().track_id()) take(taps.monitor, ctx.ear.own_track());

  // 10. May the member be heard?
  const OwnSeat seat = session->own_seat.load(std::memory_order_relaxed);
  const Sending sending = ctx.in_room.load(std::memory_order_relaxed) &&
                                  !session->muted.load(std::memory_order_relaxed) && seat != OwnSeat::audience &&
                                  seat != OwnSeat::foh && !session->audience_view.load(std::memory_order_relaxed)
                              ? Sending::allowed
                              : Sending::blocked;
  if (sending == Sending::blocked) {
    fill_ = 0;
    if (!taps.any()) return;
  }

  // 11. Mono or stereo; a change discards the partial frame.
  const Mix mix = plan_mix(mask, ctx.input_stereo.load(std::memory_order_relaxed));
  if (mix.channels() != frame_channels_) {
    fill_ = 0;
    frame_channels_ = mix.channels();
  }

  // 12. Every whole frame: sum, limit, convert, push. Every frame completed in
  // this call carries the call's time as its sender clock.
  const auto sender_clock = static_cast<std::uint32_t>(now_us);
  const bool converts = resample_left_.converts();
  std::array<float, MAX_PAIRS_PER_FRAME> out_left{};
  std::array<float, MAX_PAIRS_PER_FRAME> out_right{};
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples.data() + f * device_channels_;
    float others = 0.0f;
    for (std::size_t k = 0; k < mix.other_count; ++k) others += finite_or_zero(frame[mix.others[k]]);
    float left = others;
    float right = others;
    if (mix.pair) {
      left += finite_or_zero(frame[*mix.pair]);
      right += finite_or_zero(frame[*mix.pair + 1]);
    }
    if (mix.limit) {
      left = soft_limit(left);
      right = mix.pair ? soft_limit(right) : left;
    }
    if (!converts) {
      push_pair(left, right, taps, sending, *session, sender_clock);
      continue;
    }
    const std::size_t produced = std::min(resample_left_.push(left, out_left), MAX_PAIRS_PER_FRAME);
    (void)resample_right_.push(right, out_right);
    for (std::size_t i = 0; i < produced; ++i) push_pair(out_left[i], out_right[i], taps, sending, *session, sender_clock);
  }
  // 14. Dropping the writers publishes each tap's block and counts an overflow once.
}

void InputCallback::push_pair(float left, float right, Taps& taps, Sending sending, Session& session,
                              std::uint32_t sender_clock) noexcept {
  if (taps.recorder) taps.recorder->push(left, right);
  const bool heard = sending == Sending::allowed;
  if (taps.broadcast) taps.broadcast->push(heard ? left : 0.0f, heard ? right : 0.0f);
  if (taps.monitor) taps.monitor->push(heard ? left : 0.0f, heard ? right : 0.0f);
  if (!heard) return;

  frame_[fill_ * frame_channels_] = left;
  if (frame_channels_ == 2) frame_[fill_ * 2 + 1] = right;
  if (++fill_ != frame_size_) return;

  const auto channels = static_cast<unsigned>(frame_channels_);
  OpusEncoder* encoder = channels == 2 ? (stereo_encoder_ ? &*stereo_encoder_ : nullptr)
                                       : (mono_encoder_ ? &*mono_encoder_ : nullptr);
  // The Link's sending side is lock-free; the input callback is the session's
  // only audio sender.
  Link& link = session.link;
  const std::size_t length =
      encode_and_seal_audio(encoder, link, frame_counter_, sender_clock,
                            std::span<const float>(frame_.data(), fill_ * frame_channels_), channels, datagram_);
  if (length != 0 && session.send_to_relay(Bytes(datagram_.data(), length))) {
    counters_->sent.fetch_add(1, std::memory_order_relaxed);
  }
  // A dropped frame still uses its number: receivers see a gap, not a jump back.
  ++frame_counter_;
  context_->last_frame_counter.store(frame_counter_, std::memory_order_relaxed);
  fill_ = 0;
}

}  // namespace tova
