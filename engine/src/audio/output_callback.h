#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/src/error.h"
#include "core/src/mix/jitter.h"
#include "core/src/mix/resample.h"
#include "core/src/mix/reverb.h"
#include "core/src/rt/clock.h"
#include "engine/src/audio/control_ring.h"
#include "engine/src/audio/member_slot.h"
#include "engine/src/audio/output_limiter.h"
#include "engine/src/audio/receive.h"
#include "engine/src/audio/tap_beep.h"
#include "engine/src/chimes/chimes.h"
#include "engine/src/metronome/click_synth.h"
#include "engine/src/pgm/pgm_sender.h"
#include "engine/src/context/engine_context.h"

namespace tova {

// The engine's rate; members, buses and taps all run at it.
inline constexpr std::uint32_t ENGINE_RATE = 48000;
// Most device frames one call writes: 3686 frames at 44.1 kHz need at most 4013
// engine frames, within the 4096 of every per-call buffer.
inline constexpr std::size_t MAX_DEVICE_FRAMES = 3686;

// [audio-thread] Cuts a device period of `frames` frames into consecutive pieces
// of at most `limit` frames (never more than MAX_DEVICE_FRAMES) and calls
// `serve(first_frame, piece_frames)` for each, in order. Every driver hands its
// periods to the engine's callbacks through this: a longer call would leave the
// frames past MAX_DEVICE_FRAMES silent.
template <class Serve>
void for_each_device_piece(std::size_t frames, Serve&& serve, std::size_t limit = MAX_DEVICE_FRAMES) noexcept {
  const std::size_t piece = limit < MAX_DEVICE_FRAMES ? limit : MAX_DEVICE_FRAMES;
  if (piece == 0) return;
  for (std::size_t done = 0; done < frames; done += piece) serve(done, frames - done < piece ? frames - done : piece);
}

// The interval from a call to the instant its buffer is played, as a driver
// reports it.
struct PlaybackDelay {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// What the audio opening fixes for one output stream.
struct OutputSetup {
  std::uint32_t device_rate = ENGINE_RATE;
  std::uint64_t device_channels = 2;  // at least 1
  JitterConfig jitter;
  float others_db = 0.0f;                       // the others-db option
  std::optional<std::uint64_t> test_glitch_us;  // the test-glitch option, microseconds
  const Clock* clock = nullptr;                 // the system clock when null
  Instant audio_clock_origin{};                 // shared with the input callback
  Instant process_clock_origin{};               // control receive times count from here
  // Frames per datagram of the metronome's and the backing track's senders: the
  // member's frame size (the input callback's), clamped to 1..256 where used.
  std::uint64_t frame_size = 64;
  // Opus only at 64-frame blocks; every other size, and Pcm16, sends PCM.
  Codec codec = Codec::OpusCustom;
};

// The receiving half of the engine and the place where everything the member
// hears is mixed. Each call fills one period of the output device:
//
//   receive   drain the socket: control to the session thread, member frames
//             into the receive slots, link statistics
//   members   play out every slot, meter, fader/pan/tone, solo, dry or room bus
//   taps      the recorder's rows, the broadcast packet and the monitor tracks
//             are opened after the receive loop, fed with every member before
//             its fader and closed before the output stage
//   room      reverb, dry bus, metronome (played and sent), tap beep, backing
//             track (played and sent), audience view, listening
//   output    master and others gain, mix meter, monitor mix, resampling to
//             the device rate, channel map, chimes, limiter, level history,
//             statistics
//
// Made by the audio opening for one stream (its channel count and rate are fixed
// for its life) and handed to the driver that runs it; one call at a time.
// Never blocks, never waits, allocates nothing after create(); everything it
// releases (session guards) is freed on other threads.
class OutputCallback {
 public:
  // [control-thread] Allocates every buffer, the slots and their decoders, the
  // reverb. The error is a decoder's creation failure.
  [[nodiscard]] static Result<std::unique_ptr<OutputCallback>> create(std::shared_ptr<EngineContext> context,
                                                                      ControlRingProducer ring,
                                                                      const OutputSetup& setup);

  OutputCallback(const OutputCallback&) = delete;
  OutputCallback& operator=(const OutputCallback&) = delete;

  // [audio-thread] Fills all of `output` (interleaved, device channels per frame):
  // zeros first, then at most 3686 frames; a trailing partial frame stays 0.
  void call(std::span<float> output, std::optional<PlaybackDelay> delay) noexcept;

  // For tests and the benchmark.
  const MemberSlots& slots() const noexcept { return slots_; }
  const Receiver& receiver() const noexcept { return receiver_; }
  const PeakLimiter& output_limiter() const noexcept { return output_limiter_; }
  std::size_t last_engine_frames() const noexcept { return last_engine_frames_; }

 private:
  struct Encoders {
    std::optional<OpusEncoder> click;
    std::optional<OpusEncoder> pgm_mono;
    std::optional<OpusEncoder> pgm_stereo;
  };
  OutputCallback(std::shared_ptr<EngineContext> context, ControlRingProducer ring, const OutputSetup& setup,
                 MemberSlots slots, Encoders encoders);

  // Encodes and sends each full click block on the metronome's connection.
  class ClickSender final : public ClickBlockSink {
   public:
    ClickSender(EngineContext& ctx, std::optional<OpusEncoder> encoder) noexcept
        : ctx_(&ctx), encoder_(std::move(encoder)) {}
    // Per call: the session whose relay gets the blocks and the sender clock.
    void begin(const Session& session, std::uint32_t sender_clock) noexcept {
      session_ = &session;
      sender_clock_ = sender_clock;
    }
    void send_click_block(std::span<const float> block) noexcept override;

   private:
    EngineContext* ctx_;
    std::optional<OpusEncoder> encoder_;
    const Session* session_ = nullptr;
    std::uint32_t sender_clock_ = 0;
    std::array<std::uint8_t, MAX_AUDIO_DATAGRAM> datagram_{};
  };

  struct Fader {
    float gain = 0.0f;  // 0 when not heard
    float left = 1.0f;  // pan gains
    float right = 1.0f;
  };
  Fader metronome_fader(bool solo_active) const noexcept;
  bool solo_active() const noexcept;

  // This call's open taps; each is null when its consumer is absent or its lock
  // was busy.
  struct Taps {
    RecordTaps::Block* recorder = nullptr;
    PushTap::Packet* packet = nullptr;
    Ear::Render* monitor = nullptr;
  };

  std::size_t engine_frames(std::size_t n) const noexcept;
  void mix_members(std::size_t m, bool solo, Taps taps) noexcept;
  void mix_room(std::size_t m, std::uint32_t space) noexcept;
  void mix_metronome(std::size_t m, bool solo, const Taps& taps, const Session& session, Instant instant,
                     std::uint64_t now_us) noexcept;
  void mix_tap_beep(std::size_t m, bool solo) noexcept;
  void mix_backing_track(std::size_t m, bool solo, const Taps& taps, const Session& session,
                         std::uint64_t now_us) noexcept;
  void take_chime_requests(Session& session) noexcept;
  // The output level history compares the room with the inputs; a monitor mix
  // played instead of the room stays out of it.
  enum class LevelHistoryFeed : bool { skip, feed };
  // This call's sum of squares of the sounds made here, after the gain.
  void measure_local_sounds(std::size_t m, float g) noexcept;
  float final_gain(const Session& session) const noexcept;
  void meter_mix(std::size_t m, float g) noexcept;
  std::size_t resample_to_device(std::size_t m, std::size_t n) noexcept;
  void write_device(std::span<float> output, std::size_t n, float g, std::uint64_t now_us,
                    LevelHistoryFeed history) noexcept;
  struct LevelAccumulator {
    std::uint64_t bucket = ~std::uint64_t{0};  // none
    float sum = 0.0f;
    std::uint32_t count = 0;
  };
  void feed_level_history(LevelAccumulator& level, LevelHistory& history, float squares, std::uint32_t count,
                          std::uint64_t bucket) noexcept;

  std::shared_ptr<EngineContext> context_;
  std::shared_ptr<EngineCounters> counters_;
  const Clock& clock_;
  Instant audio_origin_;
  Instant process_origin_;
  std::uint64_t device_channels_;
  std::uint32_t device_rate_;
  std::optional<std::uint64_t> test_glitch_us_;
  float others_gain_;

  std::optional<std::uint64_t> previous_call_us_;
  // The frames this stream's device has consumed: what the jitter buffers time
  // arrivals on.
  PlayoutClock playout_clock_;
  Receiver receiver_;
  MemberSlots slots_;
  Reverb reverb_;
  bool reverb_was_on_ = false;
  TapBeep tap_beep_;
  MonitorRepeat monitor_repeat_;
  ClickSynth click_synth_;
  ClickSender click_sender_;
  PgmSender pgm_sender_;
  Chimes chimes_;
  CatmullRomResampler resample_left_;
  CatmullRomResampler resample_right_;
  PeakLimiter mix_limiter_ = PeakLimiter::for_mix_meter();
  PeakLimiter output_limiter_;
  LevelAccumulator level_;
  LevelAccumulator local_level_;
  std::size_t last_engine_frames_ = 0;
  double lowest_level_ = 0.0;
  bool lowest_found_ = false;

  // Per-call buffers, one channel of MAX_ENGINE_FRAMES each.
  std::vector<float> room_left_, room_right_;
  std::vector<float> dry_left_, dry_right_;
  // One member after its fader, when it must also reach the recorder's mix track.
  std::vector<float> scratch_left_, scratch_right_;
  std::vector<float> device_left_, device_right_;
  std::vector<float> clicks_;
  std::vector<float> pgm_left_, pgm_right_;  // the backing track before its fader
  // The metronome, tap beep, backing track and the member's own returning
  // stream (hear-self) as mixed into the room bus: a player in time with the
  // first three looks like an echo of them, and the last is the player.
  std::vector<float> local_left_, local_right_;
  float local_squares_ = 0.0f;  // this call's, after the gain
  std::uint32_t local_frames_ = 0;
  // The buffers the final stage reads: the room bus itself, or the device-rate copy.
  const float* final_left_ = nullptr;
  const float* final_right_ = nullptr;
};

}  // namespace tova
