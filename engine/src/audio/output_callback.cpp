/*
 * Turns received member streams, the metronome, the backing track and chimes into the samples the
 * output device plays. Each call() reads the clock, drains incoming packets into the member slots,
 * mixes at engine rate, and ends by resampling, limiting and writing the device buffer. The room
 * bus collects what is heard, the dry bus holds streams that bypass the reverb, and the local bus
 * keeps a separate copy of the sounds the echo check must leave aside. Recorder, broadcast and
 * monitor taps are opened before mixing and fed along the way. Settings and meters are exchanged
 * with other threads through atomics in the shared context, so the order of the steps matters.
 */
#include "engine/src/audio/output_callback.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tova {

namespace {

// A member is heard down to -59 dB; -60 dB and below is silence.
constexpr int LOWEST_HEARD_DB = -59;

// An empty block gives 0. A non-number sample fails the comparison inside std::max and so leaves
// the peak as it was.
float block_peak(const float* x, std::size_t m) noexcept {
  float p = 0.0f;
  for (std::size_t i = 0; i < m; ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

std::uint64_t micros_since(Instant now, Instant origin) noexcept {
  // An instant before the origin counts as 0; the negative difference would otherwise become a
  // huge unsigned value.
  if (now < origin) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - origin).count());
}

}  // namespace

// Does all the work that can fail before the object is built, and returns the first error. The
// three encoders are made for one combination of frame size and codec; with any other they stay
// empty. They are moved into place only once all three exist.
Result<std::unique_ptr<OutputCallback>> OutputCallback::create(std::shared_ptr<EngineContext> context,
                                                               ControlRingProducer ring, const OutputSetup& setup) {
  auto slots = MemberSlots::create(setup.jitter, MemberSlots::COUNT);
  if (!slots) return tl::unexpected(slots.error());
  Encoders encoders;
  if (setup.frame_size == OPUS_ROOM_FRAME && setup.codec == Codec::OpusCustom) {
    auto click = OpusEncoder::create(OPUS_ROOM_FRAME, 1);
    if (!click) return tl::unexpected(click.error());
    auto mono = OpusEncoder::create(OPUS_ROOM_FRAME, 1);
    if (!mono) return tl::unexpected(mono.error());
    auto stereo = OpusEncoder::create(OPUS_ROOM_FRAME, 2);
    if (!stereo) return tl::unexpected(stereo.error());
    encoders.click.emplace(std::move(*click));
    encoders.pgm_mono.emplace(std::move(*mono));
    encoders.pgm_stereo.emplace(std::move(*stereo));
  }
  return std::unique_ptr<OutputCallback>(
      new OutputCallback(std::move(context), std::move(ring), setup, std::move(*slots), std::move(encoders)));
}

// The mix buffers get their full size here so that a call need not allocate. A channel count of 0
// becomes 1, since it is later a divisor, and a device rate of 0 becomes the engine's rate. The
// decibel setting becomes an amplitude factor: -6 dB gives about 0.5.
OutputCallback::OutputCallback(std::shared_ptr<EngineContext> context, ControlRingProducer ring,
                               const OutputSetup& setup, MemberSlots slots, Encoders encoders)
    : context_(std::move(context)),
      counters_(context_->counters),
      clock_(setup.clock != nullptr ? *setup.clock : system_clock()),
      audio_origin_(setup.audio_clock_origin),
      process_origin_(setup.process_clock_origin),
      device_channels_(std::max<std::uint64_t>(setup.device_channels, 1)),
      device_rate_(setup.device_rate == 0 ? ENGINE_RATE : setup.device_rate),
      test_glitch_us_(setup.test_glitch_us),
      others_gain_(std::pow(10.0f, setup.others_db / 20.0f)),
      playout_clock_(device_rate_),
      receiver_(std::move(ring)),
      slots_(std::move(slots)),
      click_synth_(setup.frame_size),
      click_sender_(*context_, std::move(encoders.click)),
      pgm_sender_(setup.frame_size, std::move(encoders.pgm_mono), std::move(encoders.pgm_stereo)),
      chimes_(device_rate_),
      resample_left_(ENGINE_RATE, device_rate_),
      resample_right_(ENGINE_RATE, device_rate_),
      output_limiter_(PeakLimiter::for_device(device_rate_)),
      room_left_(MAX_ENGINE_FRAMES),
      room_right_(MAX_ENGINE_FRAMES),
      dry_left_(MAX_ENGINE_FRAMES),
      dry_right_(MAX_ENGINE_FRAMES),
      scratch_left_(MAX_ENGINE_FRAMES),
      scratch_right_(MAX_ENGINE_FRAMES),
      device_left_(MAX_ENGINE_FRAMES),
      device_right_(MAX_ENGINE_FRAMES),
      clicks_(MAX_ENGINE_FRAMES),
      pgm_left_(MAX_ENGINE_FRAMES),
      pgm_right_(MAX_ENGINE_FRAMES),
      local_left_(MAX_ENGINE_FRAMES),
      local_right_(MAX_ENGINE_FRAMES) {}

// Engine frames needed to produce n device frames. The left resampler answers for both sides,
// which works because both are fed equal counts in each call. The cap keeps the result within the
// mix buffers.
std::size_t OutputCallback::engine_frames(std::size_t n) const noexcept {
  if (!resample_left_.converts()) return n;
  if (n == 0) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(resample_left_.inputs_for(n), MAX_ENGINE_FRAMES));
}

bool OutputCallback::solo_active() const noexcept {
  EngineContext& ctx = *context_;
  for (std::size_t k = 0; k < slots_.size(); ++k) {
    // Slots not in use are passed over, so a solo left set on an absent member does not silence
    // the others.
    if (slots_[k].in_use() && ctx.member_mixes.word(slots_[k].source()).solo()) return true;
  }
  // The backing track's and the metronome's faders solo like members.
  const std::uint32_t own_music = ctx.own_music_stream.load(std::memory_order_relaxed);
  // Stream ids have 16 bits; a larger stored value means there is no such stream.
  if (own_music <= 0xFFFF && ctx.member_mixes.word(static_cast<std::uint16_t>(own_music)).solo()) return true;
  const std::uint32_t metronome = ctx.metronome_stream.load(std::memory_order_relaxed);
  // The metronome's solo counts only while the metronome is on, otherwise a silent metronome would
  // mute the whole room.
  if ((ctx.clicker.word() & 1u) != 0 && metronome <= 0xFFFF) {
    return ctx.member_mixes.word(static_cast<std::uint16_t>(metronome)).solo();
  }
  return false;
}

// Returns gain and the two side factors. Without a metronome stream it gives full gain at the
// centre. Panning only lowers the far side: pan 0.5 gives left 0.5 and right 1, pan 0 gives 1 for
// both.
OutputCallback::Fader OutputCallback::metronome_fader(bool solo) const noexcept {
  const std::uint32_t id = context_->metronome_stream.load(std::memory_order_relaxed);
  if (id > 0xFFFF) return Fader{1.0f, 1.0f, 1.0f};
  const MixWord w = context_->member_mixes.word(static_cast<std::uint16_t>(id));
  const bool heard = (w.solo() || !solo) && !w.mute() && w.gain_db() >= LOWEST_HEARD_DB;
  const float pan = w.pan();
  return Fader{heard ? db_to_gain(static_cast<float>(w.gain_db())) : 0.0f, std::min(1.0f - pan, 1.0f),
               std::min(1.0f + pan, 1.0f)};
}

// The step numbers below are labels, not the order of execution: 12 runs after 18, and 21 comes
// before 20. Here n counts device frames and m engine frames; the two differ when the rates do.
void OutputCallback::call(std::span<float> output, std::optional<PlaybackDelay> delay) noexcept {
  EngineContext& ctx = *context_;
  EngineCounters& counters = *counters_;

  // 1. Clock.
  if (delay.has_value()) {
    // Whole microseconds: 0 s and 12,345,678 ns are stored as 12,345. When no delay is given the
    // last stored value stays.
    ctx.output_time_us.store(delay->seconds * 1'000'000 + delay->nanoseconds / 1000, std::memory_order_relaxed);
  }
  const Instant instant = clock_.now();
  const std::uint64_t now_us = micros_since(instant, audio_origin_);
  // The first call has no interval to measure, and a time earlier than the last one is left out
  // rather than wrapping below zero.
  if (previous_call_us_.has_value() && now_us >= *previous_call_us_) {
    atomic_max(counters.output_interval_max_us, now_us - *previous_call_us_);
  }
  previous_call_us_ = now_us;
  ctx.output_callbacks.fetch_add(1, std::memory_order_relaxed);
  // Read once, so that hearing oneself and the reverb amount follow the same setting throughout
  // the block.
  const std::uint32_t space = ctx.space.load(std::memory_order_relaxed);

  // 2. Frame counts.
  const std::size_t device_frames = output.size() / device_channels_;
  atomic_max(counters.device_frames_max, device_frames);
  // A larger device buffer is served only in part: write_device clears all of it, and frames past
  // the limit stay silent.
  const std::size_t n = std::min(device_frames, MAX_DEVICE_FRAMES);
  const std::size_t m = engine_frames(n);
  atomic_max(counters.output_frames_max, m);
  last_engine_frames_ = m;

  // 3. Session, held to the end of the call; the guard's release frees nothing.
  const auto session = ctx.session.read();
  receiver_.check_session(*session, slots_, counters);

  // 4. Receive, arrivals timed on the frames the device has consumed.
  const auto received_us = static_cast<std::uint32_t>(micros_since(instant, process_origin_));
  // Takes the device's full frame count, not the limited n, because the device consumes the whole
  // buffer.
  playout_clock_.begin_call(now_us, device_frames);
  const std::int64_t unix_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.wall_now().time_since_epoch()).count();
  // The two times have different origins. The receive time is cut to 32 bits and so wraps after
  // about 71.6 minutes.
  receiver_.drain(*session, Receiver::CallClock{now_us, received_us, m, &playout_clock_, unix_ns},
                  (space & SPACE_HEAR_SELF) != 0, slots_, counters, test_glitch_us_);

  // 5. Slot ageing.
  slots_.age(now_us);

  // 6. Solo state (the backing track's and the metronome's solo join with their players).
  const bool solo = solo_active();

  // 7. Buses.
  std::fill_n(room_left_.begin(), m, 0.0f);
  std::fill_n(room_right_.begin(), m, 0.0f);
  std::fill_n(dry_left_.begin(), m, 0.0f);
  std::fill_n(dry_right_.begin(), m, 0.0f);

  // 8. Open the taps: recorder, broadcast packet (own track first), monitor. The
  // cells' guards are held to the end of the call and free nothing when dropped.
  const auto recorder_cell = ctx.recorder_taps.read();
  const auto push_cell = ctx.push_state.read_tap();
  std::optional<RecordTaps::Block> recorder = recorder_cell ? recorder_cell->open(m) : std::nullopt;
  std::optional<PushTap::Packet> packet = push_cell ? push_cell->open(m) : std::nullopt;
  const bool monitor_wanted = ctx.monitor_wanted(*session);
  std::optional<Ear::Render> monitor = monitor_wanted ? ctx.ear.open(m) : std::nullopt;
  // Wanted but not opened: a control thread is swapping a change in.
  const bool monitor_busy = monitor_wanted && !monitor;
  // An opened monitor answers for itself. When it is wanted but busy, the flags come from the ear,
  // so the mode does not flicker during a swap; when it is not wanted, both are false.
  const bool monitor_live = monitor ? monitor->live() : monitor_busy && ctx.ear.live();
  const bool listen_server = monitor ? monitor->listen_server() : monitor_busy && ctx.ear.listen_server();

  // 9. Members.
  lowest_found_ = false;
  // Cleared before the members, since the member's own returned stream is the first sound added to
  // these buffers.
  std::fill_n(local_left_.begin(), m, 0.0f);
  std::fill_n(local_right_.begin(), m, 0.0f);
  // Taps carries plain pointers into the optionals above, which live until the call ends; null
  // means that tap is closed.
  mix_members(m, solo, Taps{recorder ? &*recorder : nullptr, packet ? &*packet : nullptr, monitor ? &*monitor : nullptr});

  // 10. Reverb and dry bus.
  mix_room(m, space);

  // 11, 13. Metronome, backing track (the tap beep follows the monitor mix).
  const Taps taps{recorder ? &*recorder : nullptr, packet ? &*packet : nullptr, monitor ? &*monitor : nullptr};
  // Subtracting the room now and adding it back after the two players leaves just what they added:
  // a room sample going from 0.30 to 0.35 adds 0.05. This must follow mix_room, or the reverb and
  // the dry bus would be counted as local sounds.
  for (std::size_t i = 0; i < m; ++i) {
    local_left_[i] -= room_left_[i];
    local_right_[i] -= room_right_[i];
  }
  // Both players add to the room after the reverb has run, so neither gets any.
  mix_metronome(m, solo, taps, *session, instant, now_us);
  mix_backing_track(m, solo, taps, *session, now_us);
  for (std::size_t i = 0; i < m; ++i) {
    local_left_[i] += room_left_[i];
    local_right_[i] += room_right_[i];
  }

  // 14. Close the taps: the packet first, then the recorder's rows.
  // finish() pushes all or nothing, counts a drop and lets the lock go.
  if (packet) packet->finish();
  if (recorder) recorder->finish();

  // 15. Audience view: the member follows the room as audience (the taps are fed).
  if (session->audience_view.load(std::memory_order_relaxed)) {
    std::fill_n(room_left_.begin(), m, 0.0f);
    std::fill_n(room_right_.begin(), m, 0.0f);
    std::fill_n(local_left_.begin(), m, 0.0f);
    std::fill_n(local_right_.begin(), m, 0.0f);
  }

  // 16. Listening, unless the monitor plays the listen server's broadcast itself.
  const std::span<float> room_left(room_left_.data(), m);
  const std::span<float> room_right(room_right_.data(), m);
  if (!listen_server) mix_listening(ctx.listen_state, room_left, room_right, m);

  // 17. Gain and mix meter.
  float g = final_gain(*session);
  // Measured before the monitor may replace the room, so this meter shows the local mix; the
  // monitor's own mix goes to the second peak level.
  meter_mix(m, g);

  // 18. Monitor mix. A busy monitor in live mode replays its last block rather
  // than let the local mix, at other gains, through for a block.
  if (monitor) {
    raise_peak(ctx.peak_levels[1], monitor->mix());
    // Kept for a later block in which the monitor is live but can't be opened.
    monitor_repeat_.keep(monitor->output());
  }
  if (listen_server) {
    // Everything else is thrown away and only the listened broadcast is mixed in. Step 16 was
    // skipped for this case, so the broadcast is mixed once per block either way.
    std::fill(room_left.begin(), room_left.end(), 0.0f);
    std::fill(room_right.begin(), room_right.end(), 0.0f);
    std::fill_n(local_left_.begin(), m, 0.0f);
    std::fill_n(local_right_.begin(), m, 0.0f);
    mix_listening(ctx.listen_state, room_left, room_right, m);
  } else if (monitor_live && monitor) {
    // Interleaved left and right; the loop's second condition keeps it from reading past the end.
    const std::span<const float> live = monitor->output();
    for (std::size_t i = 0; i < m && 2 * i + 1 < live.size(); ++i) {
      room_left_[i] = live[2 * i];
      room_right_[i] = live[2 * i + 1];
    }
    // A live monitor block takes only this gain. The master level, master mute and in-room test of
    // final_gain do not apply to it.
    g = others_gain_;
  } else if (monitor_live) {
    monitor_repeat_.play(room_left, room_right);
    g = others_gain_;
  }
  // Comes after the last read of the monitor's output, which the span above points into.
  if (monitor) monitor->release();

  // 12. Tap beep: the member's own, after the monitor mix, which may have
  // replaced the room.
  mix_tap_beep(m, solo);

  // Needs the gain settled by step 18 and the tap beep already mixed, and must come before
  // write_device, which puts the result into the level history.
  measure_local_sounds(m, g);

  // 19. Output resampling.
  const std::size_t out_frames = resample_to_device(m, n);

  // 21. Chime requests.
  take_chime_requests(*session);

  // 20-22. Channel map, limiter, device buffer.
  write_device(output, out_frames, g, now_us, monitor_live ? LevelHistoryFeed::skip : LevelHistoryFeed::feed);

  // 23. Publication.
  if (lowest_found_) atomic_min(counters.queue_min, static_cast<std::uint64_t>(std::max(lowest_level_, 0.0)));
  slots_.publish(counters);
}

// Takes each slot through playout, meter, taps and fader, in that order. Playout, meter and taps
// come before the fader, so a muted member's stream keeps playing out, shows its level and still
// reaches the recorder and broadcast.
void OutputCallback::mix_members(std::size_t m, bool solo, Taps taps) noexcept {
  EngineContext& ctx = *context_;
  const Backlog backlog = receiver_.backlog() ? Backlog::queued : Backlog::none;
  for (std::size_t k = 0; k < slots_.size(); ++k) {
    MemberSlot& slot = slots_[k];
    // There may be more slots than meters; those beyond the end go without one.
    StreamLevel* meter = k < ctx.stream_levels.size() ? &ctx.stream_levels[k] : nullptr;
    if (!slot.in_use()) {
      if (meter != nullptr) {
        // 0 marks an unused meter, which is why a used one stores the stream id plus one: stream 0
        // shows as 1.
        meter->stream.store(0, std::memory_order_relaxed);
        meter->peak_bits.store(0, std::memory_order_relaxed);
      }
      continue;
    }
    // Playout.
    if (const auto level = slot.playout(m, backlog)) {
      // The lowest level has meaning only once lowest_found_ is set. Step 23 raises a negative
      // level to 0 before the unsigned conversion.
      if (!lowest_found_ || *level < lowest_level_) lowest_level_ = *level;
      lowest_found_ = true;
    }
    const float* left = slot.left_out().data();
    const float* right = slot.right_out().data();
    // Meter.
    if (meter != nullptr) {
      raise_peak(meter->peak_bits, block_peak(left, m));
      raise_peak(meter->peak_bits, block_peak(right, m));
      meter->stream.store(static_cast<std::uint32_t>(slot.source()) + 1, std::memory_order_relaxed);
    }
    const std::uint16_t id = slot.source();
    const bool dry = ctx.is_sub_stream(id);
    const std::span<const float> l(left, m);
    const std::span<const float> r(right, m);

    // Taps, before the fader. The member's own stream, returned by the relay, is
    // never part of the broadcast or the monitor.
    if (!slot.own_stream()) {
      const bool metronome = ctx.metronome_stream.load(std::memory_order_relaxed) == id;
      if (taps.packet != nullptr) {
        taps.packet->add(id,
                         static_cast<std::uint8_t>((metronome ? PushTap::kFlagMetronome : 0) |
                                                   (dry ? PushTap::kFlagDry : 0)),
                         l, r);
      }
      if (taps.monitor != nullptr) {
        taps.monitor->add(Ear::TrackInfo{id, static_cast<std::uint8_t>(metronome ? 1 : 0),
                                         static_cast<std::uint8_t>(dry ? 1 : 0)},
                          l, r);
      }
    }
    // Unlike the broadcast and the monitor, the recorder also gets the member's own returned
    // stream; only its mix track leaves that stream out.
    if (taps.recorder != nullptr) (void)taps.recorder->add_member(id, slot.channels(), l, r);
    const bool in_mix_track = taps.recorder != nullptr && !slot.own_stream() && taps.recorder->mixes(id, dry);

    // Fader.
    const MixWord w = ctx.member_mixes.word(id);
    // Mute wins over solo: a member with both is silent. At -59 dB a member is still heard, at -60
    // not.
    const bool heard = (w.solo() || !solo) && !w.mute() && w.gain_db() >= LOWEST_HEARD_DB;
    // A member no longer heard is rendered down to 0 across one block, then
    // skipped until it is heard again (and fades in).
    if (!heard && slot.filter().settle_silent()) continue;
    // A member who has just fallen silent still gets one block rendered with a target of 0, so the
    // sound fades instead of breaking off.
    const float gain = heard ? db_to_gain(static_cast<float>(w.gain_db())) : 0.0f;
    // Dry streams go to the bus that mix_room adds after the reverb.
    std::vector<float>& bus_left = dry ? dry_left_ : room_left_;
    std::vector<float>& bus_right = dry ? dry_right_ : room_right_;
    if (slot.own_stream()) {
      // Hearing oneself back follows the input by a round trip: the echo check
      // must leave it aside, as it leaves the metronome.
      for (std::size_t i = 0; i < m; ++i) {
        // The same subtract-and-add-back as in call(): after rendering, the local bus has gained
        // exactly this stream's share. It works on the bus the stream is rendered into, room or
        // dry.
        local_left_[i] -= bus_left[i];
        local_right_[i] -= bus_right[i];
      }
      render_member(slot.filter(), bus_left, bus_right, l, r, m, gain, w.pan(), w.tone());
      for (std::size_t i = 0; i < m; ++i) {
        local_left_[i] += bus_left[i];
        local_right_[i] += bus_right[i];
      }
      continue;
    }
    if (!in_mix_track) {
      render_member(slot.filter(), bus_left, bus_right, l, r, m, gain, w.pan(), w.tone());
      continue;
    }
    // The mix track holds the member after its fader and pan, as heard.
    std::fill_n(scratch_left_.begin(), m, 0.0f);
    // The fader's filter carries its state from block to block, so the member is rendered once,
    // into scratch, and that result is added both to the bus and to the mix track.
    std::fill_n(scratch_right_.begin(), m, 0.0f);
    render_member(slot.filter(), scratch_left_, scratch_right_, l, r, m, gain, w.pan(), w.tone());
    for (std::size_t i = 0; i < m; ++i) {
      bus_left[i] += scratch_left_[i];
      bus_right[i] += scratch_right_[i];
    }
    // Added before mix_room runs, so the mix track holds the member without reverb.
    taps.recorder->add_to_mix(std::span<const float>(scratch_left_.data(), m),
                              std::span<const float>(scratch_right_.data(), m));
  }
}

void OutputCallback::mix_room(std::size_t m, std::uint32_t space) noexcept {
  // Reverb over the room bus; a reverb switched on starts without an old tail.
  const std::uint32_t amount = (space >> SPACE_REVERB_SHIFT) & 0xFF;
  // The 8-bit amount is a percentage capped at 100 and mapped to a wet level of at most 0.5: 30
  // gives 0.15, and 200 gives 0.5 like 100.
  if (amount != 0) {
    if (!reverb_was_on_) reverb_.clear();
    reverb_.add_wet(std::span<float>(room_left_.data(), m), std::span<float>(room_right_.data(), m),
                    static_cast<float>(std::min<std::uint32_t>(amount, 100)) * 0.5f / 100.0f);
  }
  reverb_was_on_ = amount != 0;
  for (std::size_t i = 0; i < m; ++i) {
    // Joined after the reverb, which is what keeps these streams dry.
    room_left_[i] += dry_left_[i];
    room_right_[i] += dry_right_[i];
  }

}

void OutputCallback::ClickSender::send_click_block(std::span<const float> block) noexcept {
  ClickConnection& c = ctx_->click_link;
  // The number is taken and the block encoded even if sending is held, so the count follows blocks
  // made, not packets sent.
  const std::uint32_t number = c.frame_counter.fetch_add(1, std::memory_order_relaxed);
  const std::size_t length = encode_and_seal_audio(encoder_ ? &*encoder_ : nullptr, c.link, number, sender_clock_,
                                                   block, 1, datagram_);
  // Nothing is sent when no packet was produced, while the hold is set, or before begin() has
  // supplied a session.
  if (length != 0 && c.hold.load(std::memory_order_acquire) == 0 && session_ != nullptr) {
    (void)send_from(c.socket.load(std::memory_order_relaxed), *session_, Bytes(datagram_.data(), length));
  }
}

void OutputCallback::mix_metronome(std::size_t m, bool solo, const Taps& taps, const Session& session,
                                   Instant instant, std::uint64_t now_us) noexcept {
  EngineContext& ctx = *context_;
  const std::span<float> clicks(clicks_.data(), m);
  // Must come before the synthesis, which may hand finished blocks to the sender while it runs.
  click_sender_.begin(session, static_cast<std::uint32_t>(now_us));
  // Runs while off too: an off word resets the synthesis and gives silence.
  click_synth_.run(ctx.clicker, static_cast<std::uint32_t>(micros_since(instant, process_origin_)), clicks,
                   click_sender_);
  if ((ctx.clicker.word() & 1u) == 0) return;
  const Fader f = metronome_fader(solo);
  const float gl = f.gain * f.left;
  const float gr = f.gain * f.right;
  for (std::size_t i = 0; i < m; ++i) {
    room_left_[i] += clicks[i] * gl;
    room_right_[i] += clicks[i] * gr;
  }
  // The recorder receives the plain clicks with their gains beside them; the packet and monitor
  // get them with no fader applied.
  if (taps.recorder != nullptr) taps.recorder->add_metronome(clicks, gl, gr);
  const std::uint32_t id = ctx.metronome_stream.load(std::memory_order_relaxed);
  // Without a stream id the clicks are still heard and recorded, but the broadcast and monitor
  // have nothing to file them under.
  if (id <= 0xFFFF) {
    const auto source = static_cast<std::uint16_t>(id);
    const bool dry = ctx.is_sub_stream(source);
    if (taps.packet != nullptr) {
      taps.packet->add_mono(source,
                            static_cast<std::uint8_t>(PushTap::kFlagMetronome | (dry ? PushTap::kFlagDry : 0)),
                            clicks);
    }
    if (taps.monitor != nullptr) {
      taps.monitor->add_mono(Ear::TrackInfo{source, 1, static_cast<std::uint8_t>(dry ? 1 : 0)}, clicks);
    }
  }
}

void OutputCallback::mix_tap_beep(std::size_t m, bool solo) noexcept {
  // Tap beep, on the metronome's fader.
  if (context_->tap_request.exchange(0, std::memory_order_relaxed) != 0) tap_beep_.restart();
  if (tap_beep_.playing()) {
    const Fader f = metronome_fader(solo);
    // The beep is one of the sounds the echo check leaves aside: what it adds to
    // the room goes into the local sounds too.
    for (std::size_t i = 0; i < m; ++i) {
      local_left_[i] -= room_left_[i];
      local_right_[i] -= room_right_[i];
    }
    tap_beep_.add(room_left_, room_right_, m, f.gain * f.left, f.gain * f.right);
    for (std::size_t i = 0; i < m; ++i) {
      local_left_[i] += room_left_[i];
      local_right_[i] += room_right_[i];
    }
  }
}

void OutputCallback::mix_backing_track(std::size_t m, bool solo, const Taps& taps, const Session& session,
                                       std::uint64_t now_us) noexcept {
  EngineContext& ctx = *context_;
  const std::uint32_t own_music = ctx.own_music_stream.load(std::memory_order_relaxed);
  // A value beyond 16 bits becomes an empty optional, passed on as no stream.
  const std::optional<std::uint16_t> stream =
      own_music <= 0xFFFF ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(own_music)) : std::nullopt;
  const PgmSender::Gains gains = pgm_sender_.play(
      ctx.pgm, ctx.member_mixes, session,
      PgmSender::Call{m, static_cast<std::uint32_t>(now_us), solo, std::span<float>(room_left_.data(), m),
                      std::span<float>(room_right_.data(), m), std::span<float>(pgm_left_.data(), m),
                      std::span<float>(pgm_right_.data(), m), stream});
  // Nothing was played, so the two track buffers hold nothing to give to the taps.
  if (!gains.played) return;
  const std::span<const float> l(pgm_left_.data(), m);
  const std::span<const float> r(pgm_right_.data(), m);
  // Without a source id the track goes to the recorder alone.
  if (gains.source) {
    const bool dry = ctx.is_sub_stream(*gains.source);
    if (taps.packet != nullptr) {
      taps.packet->add(*gains.source, static_cast<std::uint8_t>(dry ? PushTap::kFlagDry : 0), l, r);
    }
    if (taps.monitor != nullptr) {
      taps.monitor->add(Ear::TrackInfo{*gains.source, 0, static_cast<std::uint8_t>(dry ? 1 : 0)}, l, r);
    }
  }
  if (taps.recorder != nullptr) taps.recorder->add_pgm(l, r, gains.left, gains.right);
}

// Collects three kinds of request, each read and reset in one atomic step so that one arriving in
// between is not lost. It must run before write_device, which draws the chime samples one per
// frame.
void OutputCallback::take_chime_requests(Session& session) noexcept {
  EngineContext& ctx = *context_;
  const bool time_warning = ctx.time_warning_request.exchange(0, std::memory_order_acq_rel) != 0;
  const std::uint8_t room = session.chime.exchange(0, std::memory_order_acq_rel);
  const std::uint8_t asked = ctx.chime_request.exchange(0, std::memory_order_acq_rel);
  chimes_.begin_block(room, asked, time_warning, ctx.in_room.load(std::memory_order_relaxed));
}

float OutputCallback::final_gain(const Session& session) const noexcept {
  const EngineContext& ctx = *context_;
  const float master = ctx.master_level_db.load(std::memory_order_relaxed);
  const float g = db_to_gain(master);  // 0 at or below -60 dB and for a non-number
  // Silence outside a room or under master mute. Chimes are added after this gain, so they still
  // sound.
  if (!ctx.in_room.load(std::memory_order_relaxed) || session.master_mute.load(std::memory_order_relaxed)) {
    return 0.0f;
  }
  return g * others_gain_;
}

// Measures what the local mix would peak at after limiting. It works on copies and has its own
// limiter, so neither the room nor the output limiter's state is touched.
void OutputCallback::meter_mix(std::size_t m, float g) noexcept {
  float peak = 0.0f;
  for (std::size_t i = 0; i < m; ++i) {
    float l = room_left_[i] * g;
    float r = room_right_[i] * g;
    peak = std::max(peak, mix_limiter_.process(l, r));
  }
  raise_peak(context_->peak_levels[0], peak);
}

std::size_t OutputCallback::resample_to_device(std::size_t m, std::size_t n) noexcept {
  // With equal rates the final pointers refer straight to the room buffers, without a copy; these
  // must not change until write_device has read them.
  if (!resample_left_.converts()) {
    final_left_ = room_left_.data();
    final_right_ = room_right_.data();
    return m;
  }
  // m is inputs_for(n): every engine frame is consumed, and the outputs due after
  // the n-th wait for the next call.
  const auto convert = [n](CatmullRomResampler& r, const std::vector<float>& in, std::size_t m_in,
                           std::vector<float>& out) {
    const std::size_t have =
        r.process(std::span<const float>(in.data(), m_in), std::span<float>(out.data(), n)).produced;
    // A shortfall, as when engine_frames has capped m, is filled by holding the last sample, since
    // dropping to 0 would click. If nothing was produced the fill is silence.
    const float last = have > 0 ? out[have - 1] : 0.0f;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(have), out.begin() + static_cast<std::ptrdiff_t>(n), last);
  };
  // Both sides get equal input and output counts, which keeps their positions in step, as
  // engine_frames relies on.
  convert(resample_left_, room_left_, m, device_left_);
  convert(resample_right_, room_right_, m, device_right_);
  final_left_ = device_left_.data();
  final_right_ = device_right_.data();
  return n;
}

void OutputCallback::write_device(std::span<float> output, std::size_t n, float g, std::uint64_t now_us,
                                  LevelHistoryFeed history) noexcept {
  EngineContext& ctx = *context_;
  // Clears the whole buffer first: unmapped channels and frames past n are never written below.
  std::fill(output.begin(), output.end(), 0.0f);

  // Channel map: a pair, or mono into one channel; an invalid map falls back to
  // the first pair.
  const std::uint64_t channels = device_channels_;
  bool mono = channels == 1;
  std::uint64_t left_ch = 0;
  std::uint64_t right_ch = 1;
  if (!mono) {
    // The low 16 bits are the left channel counted from 0; the high 16 bits are the right channel
    // plus one, with 0 meaning mono. On an 8-channel device 0x00020000 maps left to 0 and right to
    // 1, and 3 sends mono to channel 3.
    const std::uint32_t map = ctx.output_channels.load(std::memory_order_relaxed);
    const std::uint64_t low = map & 0xFFFF;
    const std::uint64_t high = map >> 16;
    if (low >= channels || (high != 0 && high - 1 >= channels)) {
      // Channels 0 and 1 exist here, because this branch needs a device with at least two.
      left_ch = 0;
      right_ch = 1;
    } else if (high == 0) {
      mono = true;
      left_ch = low;
    } else {
      left_ch = low;
      right_ch = high - 1;
    }
  }

  const std::size_t frames = std::min<std::size_t>(n, output.size() / channels);
  // Buckets of 10 ms: 1,234,567 µs falls in bucket 123. The whole call counts toward the bucket of
  // its start time.
  const std::uint64_t bucket = now_us / 10'000;
  float peak = 0.0f;
  for (std::size_t i = 0; i < frames; ++i) {
    // The chimes are the member's alone: after the gain, before the limiter.
    const float chime = chimes_.next();
    float l = final_left_[i] * g + chime;
    float r = final_right_[i] * g + chime;
    peak = std::max(peak, output_limiter_.process(l, r));
    float* frame = output.data() + i * channels;
    if (mono) {
      // Averaging after the limiter keeps the mono sample within the larger of the two sides.
      frame[left_ch] = (l + r) * 0.5f;
    } else {
      frame[left_ch] = l;
      frame[right_ch] = r;
    }
    if (history == LevelHistoryFeed::feed) {
      const float mid = (l + r) * 0.5f;
      feed_level_history(level_, ctx.output_level_history(), mid * mid, 1, bucket);
    }
  }
  // Fed or skipped together with the output level, so the two histories cover the same stretches
  // of time. These squares were counted in engine frames and the output's in device frames; each
  // is divided by its own count.
  if (history == LevelHistoryFeed::feed) {
    feed_level_history(local_level_, ctx.local_level_history(), local_squares_, local_frames_, bucket);
  }
  // Stored as an integer in millionths: a peak of 0.5 becomes 500,000.
  atomic_max(counters_->output_peak, static_cast<std::uint64_t>(peak * 1e6f));
}

// Sums the squares of the local sounds' mono mix at the final gain, before limiter and chimes, and
// leaves the sum and frame count for write_device.
void OutputCallback::measure_local_sounds(std::size_t m, float g) noexcept {
  float squares = 0.0f;
  for (std::size_t i = 0; i < m; ++i) {
    const float mid = (local_left_[i] + local_right_[i]) * 0.5f * g;
    squares += mid * mid;
  }
  local_squares_ = squares;
  local_frames_ = static_cast<std::uint32_t>(m);
}

void OutputCallback::feed_level_history(LevelAccumulator& level, LevelHistory& history, float squares,
                                        std::uint32_t count, std::uint64_t bucket) noexcept {
  // A new bucket first publishes the one before it as a root mean square: a sum of 4.8 over 480
  // frames gives 0.1. The all-ones bucket means nothing has been gathered yet, and a zero count is
  // skipped to avoid dividing by it. The current bucket stays unpublished until a later one
  // begins.
  if (bucket != level.bucket) {
    if (level.bucket != ~std::uint64_t{0} && level.count != 0) {
      // The entries form a ring, so a new bucket overwrites an old one; the stored tick tells
      // which bucket an entry belongs to.
      LevelEntry& e = history.entries[level.bucket % LevelHistory::ENTRIES];
      // Level before tick: a reader that sees the tick sees its level.
      e.level.store(std::sqrt(level.sum / static_cast<float>(level.count)), std::memory_order_relaxed);
      e.tick.store(level.bucket, std::memory_order_release);
    }
    level = LevelAccumulator{bucket, 0.0f, 0};
  }
  level.sum += squares;
  level.count += count;
}

}  // namespace tova
