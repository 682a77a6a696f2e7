/*
 * Plays the engine's output through a PulseAudio server. A private client thread asks for bytes,
 * and the write callback answers by having the client fill whole device buffers in the server's
 * own memory. Opening runs in a fixed order: connect, find the sink by description, connect a
 * corked stream; starting then uncorks it. The control thread and the library's callbacks share
 * one state object under the loop's lock, and each blocking step sleeps on the loop until a
 * callback signals or a timer ends the wait.
 */
#include "engine/src/audio/pulse_playback_linux.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tova {
namespace {

// Empty for a format with no PulseAudio counterpart here, which open() turns into an error before
// it creates anything.
std::optional<pa_sample_format_t> pulse_format(SampleFormat f) noexcept {
  switch (f) {
    case SampleFormat::f32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::i32: return PA_SAMPLE_S32NE;
    case SampleFormat::i24: return PA_SAMPLE_S24LE;  // the converter packs three bytes, little-endian
    case SampleFormat::i16: return PA_SAMPLE_S16NE;
    default: return std::nullopt;
  }
}

// [control-thread] With the loop's lock held: an operation still running is
// cancelled, so its callback never runs after this.
void drop_operation(pa_operation* op) {
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  // Our reference is dropped in either case: cancelling an operation does not release it.
  pa_operation_unref(op);
}

// 1'500'000 us becomes 1 s and 500'000'000 ns. The remainder is at most 999'999 us, so the product
// fits 32 bits.
PlaybackDelay delay_of(std::uint64_t usec) noexcept {
  return PlaybackDelay{usec / 1'000'000, static_cast<std::uint32_t>(usec % 1'000'000) * 1000};
}

// The target buffer in bytes for a stream of `frame_bytes`-byte frames.
std::uint32_t target_bytes(std::uint32_t rate, std::uint32_t buffer_frames, std::uint32_t frame_bytes) noexcept {
  // Rounded up so the minimum is never undercut: at 44100 Hz a 25 ms minimum would be 1103 frames,
  // not 1102.
  const std::uint64_t min_frames =
      (static_cast<std::uint64_t>(rate) * PulsePlayback::MIN_TARGET.count() + 999) / 1000;
  const std::uint64_t frames =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(buffer_frames) * PulsePlayback::TARGET_BUFFERS, min_frames);
  // Whole device buffers, so every request is met by whole fills.
  const std::uint64_t buffers = (frames + buffer_frames - 1) / std::max<std::uint32_t>(buffer_frames, 1);
  // With 256-frame buffers, 1103 frames round up to 5 buffers, 1280 frames, or 10240 bytes at 8
  // bytes a frame. The cap keeps the narrowing from wrapping and stays clear of the all-ones
  // value, which PulseAudio reads as "choose for me".
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(buffers * buffer_frames * frame_bytes, UINT32_MAX / 2));
}

}  // namespace

// Everything on the PulseAudio side. Callbacks of the library come on the loop's
// thread with the loop's lock held; the control thread takes the lock for every
// call it makes.
struct PulsePlayback::Loop {
  // Null until created, and again if its thread fails to start; the destructor then has nothing to
  // tear down.
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  // Not owned. Callbacks use it until the destructor has detached them, so it must outlive this
  // object.
  PulsePlaybackClient* client = nullptr;
  std::uint32_t buffer_frames = 0;
  // Bytes of one device buffer with all its channels, the unit in which every write is made.
  std::size_t block_bytes = 0;
  std::uint32_t rate = 0;
  // [loop-thread] Until the start the stream is corked; what the server asks for
  // meanwhile is silence.
  bool started = false;
  // Context and stream can both fail for one cause; this lets only the first reach the client.
  bool lost_reported = false;
  bool timed_out = false;
  // Set only while wait_for() is waiting.
  pa_time_event* timer = nullptr;

  // Sink lookup.
  std::string wanted;
  // The server's internal name for the sink whose description equals `wanted`; empty while none
  // has matched.
  std::optional<std::string> sink_name;
  bool list_done = false;

  // Callbacks are detached before the disconnects, so closing on purpose is not reported as a
  // loss. The lock is released before the stop, which joins the loop's thread: that thread may
  // need the lock to finish.
  ~Loop() {
    if (loop != nullptr) {
      pa_threaded_mainloop_lock(loop);
      if (timer != nullptr) pa_threaded_mainloop_get_api(loop)->time_free(timer);
      if (stream != nullptr) {
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
      }
      if (context != nullptr) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
      }
      pa_threaded_mainloop_unlock(loop);
      pa_threaded_mainloop_stop(loop);
      pa_threaded_mainloop_free(loop);
    }
  }

  // [loop-thread]
  void report_lost(const char* why) noexcept {
    if (lost_reported || client == nullptr) return;
    lost_reported = true;
    client->lost(why);
  }

  // [control-thread] With the lock held: waits until `done` holds or the server
  // has not answered for ANSWER_LIMIT. False on the timeout.
  template <class Done>
  bool wait_for(Done done) {
    // `done` should also hold on failure, or a refused request would sit out the whole limit. The
    // wait gives up the lock while sleeping, so callbacks can run and change what `done` reads.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    timed_out = false;
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(std::chrono::microseconds(ANSWER_LIMIT).count()));
    timer = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
          auto& l = *static_cast<Loop*>(user);
          l.timed_out = true;
          pa_threaded_mainloop_signal(l.loop, 0);
        },
        this);
    while (!done() && !timed_out) pa_threaded_mainloop_wait(loop);
    api->time_free(timer);
    timer = nullptr;
    // Asked once more, so an answer that arrives together with the timeout still counts as
    // success.
    return done();
  }

  // The server's word on the last failure.
  std::string context_error() const { return fmt::format("PulseAudio: {}", pa_strerror(pa_context_errno(context))); }
};

namespace {

// Signals on every change, not just failures, because open() waits on this state for the
// connection to become ready.
void on_context_state(pa_context* c, void* user) {
  auto& l = *static_cast<PulsePlayback::Loop*>(user);
  const pa_context_state_t state = pa_context_get_state(c);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    l.report_lost(pa_strerror(pa_context_errno(c)));
  }
  pa_threaded_mainloop_signal(l.loop, 0);
}

// Only a failure counts as lost. The signal wakes open() or start(), which judge the new state
// themselves.
void on_stream_state(pa_stream* s, void* user) {
  auto& l = *static_cast<PulsePlayback::Loop*>(user);
  if (pa_stream_get_state(s) == PA_STREAM_FAILED) l.report_lost(pa_strerror(pa_context_errno(l.context)));
  pa_threaded_mainloop_signal(l.loop, 0);
}

void on_underflow(pa_stream*, void* user) {
  auto& l = *static_cast<PulsePlayback::Loop*>(user);
  // Before the start a corked stream has nothing of the client's to run out of, so its underflows
  // are not counted.
  if (l.started) l.client->underflow();
}

// [loop-thread] The server asks for `nbytes`: answered in whole device buffers
// (rounded up: a little more than asked is kept by the server), written straight
// into the server's memory block.
void on_write(pa_stream* s, std::size_t nbytes, void* user) {
  auto& l = *static_cast<PulsePlayback::Loop*>(user);
  // With 2048-byte buffers, a request for 3000 bytes gives 2 blocks. At least one is written even
  // for a request of 0.
  std::size_t blocks = std::max<std::size_t>((nbytes + l.block_bytes - 1) / l.block_bytes, 1);
  std::optional<std::uint64_t> latency_us;
  if (l.started) {
    pa_usec_t usec = 0;
    int negative = 0;
    // Read once per request. A negative latency is taken as 0, and if none is known yet the client
    // gets no delay at all.
    if (pa_stream_get_latency(s, &usec, &negative) == 0) latency_us = negative != 0 ? 0 : usec;
  }
  const std::uint64_t block_us = static_cast<std::uint64_t>(l.buffer_frames) * 1'000'000 / l.rate;
  std::size_t written = 0;
  while (blocks > 0) {
    void* data = nullptr;
    std::size_t size = blocks * l.block_bytes;
    // `size` goes in as the wish and comes back as what the server's block holds, possibly less;
    // the outer loop then asks for another block.
    if (pa_stream_begin_write(s, &data, &size) < 0 || data == nullptr) return;
    const std::size_t fit = std::min(size / l.block_bytes, blocks);
    if (fit == 0) {
      // The block begun must be given back, since not even one whole buffer fits in it.
      pa_stream_cancel_write(s);
      return;
    }
    auto* bytes = static_cast<std::uint8_t*>(data);
    // `i` restarts with each memory block while `written` runs through the whole request, so
    // delays keep growing across blocks.
    for (std::size_t i = 0; i < fit; ++i, ++written) {
      if (!l.started) {
        std::memset(bytes + i * l.block_bytes, 0, l.block_bytes);
        continue;
      }
      std::optional<PlaybackDelay> delay;
      // Each buffer is heard after those written before it: at 48 kHz with 256 frames (5333 us)
      // and a latency of 20000 us, the third gets 30666 us.
      if (latency_us) delay = delay_of(*latency_us + written * block_us);
      l.client->fill(bytes + i * l.block_bytes, l.buffer_frames, delay);
    }
    if (pa_stream_write(s, data, fit * l.block_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    blocks -= fit;
  }
}

}  // namespace

PulsePlayback::PulsePlayback(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

// Defined here because destroying the loop needs its complete type.
PulsePlayback::~PulsePlayback() = default;

// Blocks the caller for up to three waits: connection, sink list and stream. On any error the
// partly built loop is destroyed on return; on success the stream is ready but corked until
// start().
Result<std::unique_ptr<PulsePlayback>> PulsePlayback::open(const PulsePlaybackRequest& r, PulsePlaybackClient& client) {
  const auto format = pulse_format(r.format);
  if (!format) return fail(fmt::format("PulseAudio cannot play {}", sample_format_name(r.format)));
  // The zero checks protect the divisions in on_write(), and the channel limit lets the count fit
  // the 8-bit field below.
  if (r.buffer_frames == 0 || r.channels == 0 || r.channels > PA_CHANNELS_MAX || r.rate == 0) {
    return fail(fmt::format("PulseAudio cannot play {} channels at {} Hz in buffers of {} frames", r.channels, r.rate,
                            r.buffer_frames));
  }
  pa_sample_spec sampling{};
  sampling.format = *format;
  sampling.rate = r.rate;
  sampling.channels = static_cast<std::uint8_t>(r.channels);
  if (pa_sample_spec_valid(&sampling) == 0) return fail(fmt::format("PulseAudio cannot play at {} Hz", r.rate));

  // Declared before the unlock guard and so destroyed after it: on an early return the lock is
  // free again when the destructor takes it.
  auto l = std::make_unique<Loop>();
  l->client = &client;
  l->buffer_frames = r.buffer_frames;
  l->block_bytes = pa_frame_size(&sampling) * r.buffer_frames;
  l->rate = r.rate;
  l->wanted = r.device;
  l->loop = pa_threaded_mainloop_new();
  if (l->loop == nullptr) return fail("PulseAudio: no client loop");
  if (pa_threaded_mainloop_start(l->loop) < 0) {
    pa_threaded_mainloop_free(l->loop);
    // Cleared so the destructor does not lock and stop a loop that never ran.
    l->loop = nullptr;
    return fail("PulseAudio: the client loop did not start");
  }

  pa_threaded_mainloop_lock(l->loop);
  struct Unlock {
    pa_threaded_mainloop* m;
    ~Unlock() { pa_threaded_mainloop_unlock(m); }
  } unlock{l->loop};

  l->context = pa_context_new(pa_threaded_mainloop_get_api(l->loop), "Tova Lune");
  if (l->context == nullptr) return fail("PulseAudio: no client context");
  // Installed before connecting, so no state change goes unsignalled.
  pa_context_set_state_callback(l->context, on_context_state, l.get());
  // Never start a server of our own: the device list came from the running one.
  if (pa_context_connect(l->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(l->context_error());
  }
  const auto context_settled = [&] {
    const pa_context_state_t s = pa_context_get_state(l->context);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  };
  if (!l->wait_for(context_settled)) return fail("PulseAudio: the server did not answer");
  if (pa_context_get_state(l->context) != PA_CONTEXT_READY) {
    return fail(l->context_error());
  }

  // The device list names sinks by their description.
  pa_operation* list = pa_context_get_sink_info_list(
      l->context,
      [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto& loop = *static_cast<Loop*>(user);
        // The callback runs once per sink, then once more with `eol` set; a negative `eol` is an
        // error and ends the list too.
        if (eol != 0) {
          loop.list_done = true;
          pa_threaded_mainloop_signal(loop.loop, 0);
          return;
        }
        const char* description = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_DESCRIPTION);
        // The first match wins when two sinks share a description. The name is copied because
        // `info` is valid only during this call.
        if (!loop.sink_name && description != nullptr && loop.wanted == description) loop.sink_name = info->name;
      },
      l.get());
  if (list == nullptr) return fail(l->context_error());
  const bool listed =
      l->wait_for([&] { return l->list_done || pa_context_get_state(l->context) != PA_CONTEXT_READY; });
  // Dropped before either outcome is examined, so no return below leaves the operation behind.
  drop_operation(list);
  if (!listed || !l->list_done) return fail("PulseAudio: the server did not list its outputs");
  if (!l->sink_name) return fail(fmt::format("PulseAudio has no output named \"{}\" any more", r.device));

  pa_channel_map map{};
  // Channel counts without a standard layout still get a map, with the extra channels marked
  // auxiliary.
  pa_channel_map_init_extend(&map, sampling.channels, PA_CHANNEL_MAP_DEFAULT);
  l->stream = pa_stream_new(l->context, "Tova Lune", &sampling, &map);
  if (l->stream == nullptr) return fail(l->context_error());
  pa_stream_set_state_callback(l->stream, on_stream_state, l.get());
  pa_stream_set_write_callback(l->stream, on_write, l.get());
  pa_stream_set_underflow_callback(l->stream, on_underflow, l.get());

  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = target_bytes(r.rate, r.buffer_frames, static_cast<std::uint32_t>(pa_frame_size(&sampling)));
  // All ones leaves the choice to the server; by default playback begins once the target length is
  // filled.
  attr.prebuf = static_cast<std::uint32_t>(-1);
  // Asks the server to request at least one device buffer at a time.
  attr.minreq = static_cast<std::uint32_t>(l->block_bytes);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  // The timing flags keep a local latency estimate up to date, so on_write() can read it without a
  // round trip to the server.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_playback(l->stream, l->sink_name->c_str(), &attr, flags, nullptr, nullptr) < 0) {
    return fail(l->context_error());
  }
  const auto stream_settled = [&] {
    const pa_stream_state_t s = pa_stream_get_state(l->stream);
    return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
  };
  if (!l->wait_for(stream_settled)) return fail("PulseAudio: the server did not open the stream");
  if (pa_stream_get_state(l->stream) != PA_STREAM_READY) {
    return fail(l->context_error());
  }
  return std::unique_ptr<PulsePlayback>(new PulsePlayback(std::move(l)));
}

std::optional<Error> PulsePlayback::start() {
  Loop& l = *loop_;
  pa_threaded_mainloop_lock(l.loop);
  struct Unlock {
    pa_threaded_mainloop* m;
    ~Unlock() { pa_threaded_mainloop_unlock(m); }
  } unlock{l.loop};
  if (pa_stream_get_state(l.stream) != PA_STREAM_READY) return Error("PulseAudio: the output stream is gone");
  // Set before the uncork and under the lock, so requests from here on are filled by the client
  // instead of with silence.
  l.started = true;
  struct Outcome {
    Loop* loop;
    bool done = false;
    bool ok = false;
  } outcome{&l};
  pa_operation* op = pa_stream_cork(
      l.stream, 0,
      [](pa_stream*, int success, void* user) {
        auto& o = *static_cast<Outcome*>(user);
        o.done = true;
        o.ok = success != 0;
        pa_threaded_mainloop_signal(o.loop->loop, 0);
      },
      &outcome);
  if (op == nullptr) return Error(l.context_error());
  // Also ends when the stream stops being ready, since the uncork might then never be answered.
  const bool answered = l.wait_for([&] { return outcome.done || pa_stream_get_state(l.stream) != PA_STREAM_READY; });
  // A cancelled operation never calls back into `outcome`, which dies here.
  drop_operation(op);
  if (!answered || !outcome.done) return Error("PulseAudio: the server did not start the output");
  // The server did answer, but refused the uncork.
  if (!outcome.ok) return Error(l.context_error());
  return std::nullopt;
}

}  // namespace tova
