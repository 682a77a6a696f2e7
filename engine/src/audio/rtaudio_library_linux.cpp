#include "engine/src/audio/rtaudio_library_linux.h"

#include <RtAudio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/src/rt/realtime_scope.h"
#include "engine/src/audio/deadline_call.h"
#include "engine/src/audio/jack_devices_linux.h"
#include "engine/src/audio/jack_stream_linux.h"
#include "engine/src/audio/pulse_playback_linux.h"
#include "engine/src/audio/sample_convert.h"

namespace tova {
namespace {

RtAudio::Api rtaudio_api(LinuxAudioApi api) noexcept {
  switch (api) {
    case LinuxAudioApi::pulse: return RtAudio::LINUX_PULSE;
    case LinuxAudioApi::jack: return RtAudio::UNIX_JACK;
    case LinuxAudioApi::alsa: return RtAudio::LINUX_ALSA;
  }
  return RtAudio::LINUX_ALSA;
}

// The format a stream on this device would use: the engine's own F32 when the
// device offers it, else the widest integer, else what is left (which the open
// then refuses by name).
SampleFormat preferred_format(RtAudioFormat native) noexcept {
  if (native & RTAUDIO_FLOAT32) return SampleFormat::f32;
  if (native & RTAUDIO_SINT32) return SampleFormat::i32;
  if (native & RTAUDIO_SINT24) return SampleFormat::i24;
  if (native & RTAUDIO_SINT16) return SampleFormat::i16;
  if (native & RTAUDIO_SINT8) return SampleFormat::i8;
  if (native & RTAUDIO_FLOAT64) return SampleFormat::f64;
  return SampleFormat::f32;  // RtAudio converts to anything; a device naming nothing takes F32
}

std::uint16_t channel_count(unsigned int n) noexcept {
  return static_cast<std::uint16_t>(std::min<unsigned int>(n, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

struct RtAudioLibrary::Info {
  std::string name;
  unsigned int inputs = 0;
  unsigned int outputs = 0;
  std::vector<unsigned int> rates;
  unsigned int preferred_rate = 0;
  RtAudioFormat formats = 0;
};

Result<std::unique_ptr<RtAudioLibrary>> RtAudioLibrary::create(LinuxAudioApi api, AudioLog& log,
                                                               const Clock& clock) {
  // JACK's devices are listed through the process's listing client and its
  // streams are our own clients: RtAudio has nothing to do there.
  if (api == LinuxAudioApi::jack) {
    keep_libjack_quiet();
    return std::unique_ptr<RtAudioLibrary>(new RtAudioLibrary(api, nullptr, log, clock));
  }
  try {
    auto rt = std::make_unique<RtAudio>(rtaudio_api(api));
    rt->showWarnings(false);
    return std::unique_ptr<RtAudioLibrary>(new RtAudioLibrary(api, std::move(rt), log, clock));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::unique_ptr<RtAudioLibrary>> RtAudioLibrary::create_detected(AudioLog& log, const Clock& clock) {
  return create(detect_linux_api(), log, clock);
}

RtAudioLibrary::RtAudioLibrary(LinuxAudioApi api, std::unique_ptr<RtAudio> rt, AudioLog& log, const Clock& clock)
    : api_(api), rt_(std::move(rt)), log_(log), clock_(clock) {}
RtAudioLibrary::~RtAudioLibrary() = default;

std::string RtAudioLibrary::api_name() const { return tova::api_name(api_); }

Result<std::vector<DeviceId>> RtAudioLibrary::enumerate() {
  if (api_ == LinuxAudioApi::jack) {
    if (auto e = read_jack()) return tl::unexpected(std::move(*e));
    std::vector<DeviceId> ids(jack_graph_->devices.size());
    for (DeviceId i = 0; i < ids.size(); ++i) ids[i] = i;
    return ids;
  }
  try {
    const unsigned int count = rt_->getDeviceCount();
    std::vector<DeviceId> ids(count);
    for (unsigned int i = 0; i < count; ++i) ids[i] = i;
    return ids;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::optional<Error> RtAudioLibrary::read_jack() {
  auto graph = read_jack_graph();
  if (!graph) return std::move(graph.error());
  jack_graph_ = std::move(*graph);
  return std::nullopt;
}

Result<RtAudioLibrary::Info> RtAudioLibrary::info(DeviceId id) {
  if (api_ == LinuxAudioApi::jack) {
    // Ids name the devices of the last enumeration.
    if (!jack_graph_) {
      if (auto e = read_jack()) return tl::unexpected(std::move(*e));
    }
    if (id >= jack_graph_->devices.size()) return fail("JACK device " + std::to_string(id) + " is gone");
    const JackDevice& d = jack_graph_->devices[id];
    // JACK runs every client at the server's rate, in 32-bit float.
    return Info{d.name, d.captures, d.playbacks, {jack_graph_->rate}, jack_graph_->rate, RTAUDIO_FLOAT32};
  }
  try {
    // Each read asks the server afresh: a device gone since the list throws here.
    const RtAudio::DeviceInfo d = rt_->getDeviceInfo(id);
    if (!d.probed) return fail("audio device " + std::to_string(id) + " could not be probed");
    return Info{d.name, d.inputChannels, d.outputChannels, d.sampleRates, d.preferredSampleRate, d.nativeFormats};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::string> RtAudioLibrary::name(DeviceId id) {
  auto i = info(id);
  if (!i) return tl::unexpected(i.error());
  return std::move(i->name);
}

Result<DeviceDirection> RtAudioLibrary::direction(DeviceId id) {
  const auto i = info(id);
  if (!i) return tl::unexpected(i.error());
  if (i->inputs > 0 && i->outputs > 0) return DeviceDirection::duplex;
  if (i->inputs > 0) return DeviceDirection::input;
  if (i->outputs > 0) return DeviceDirection::output;
  return DeviceDirection::neither;
}

Result<std::vector<RateRange>> RtAudioLibrary::supported_ranges(DeviceId id, StreamDirection d) {
  const auto i = info(id);
  if (!i) return tl::unexpected(i.error());
  std::vector<RateRange> ranges;
  if ((d == StreamDirection::input ? i->inputs : i->outputs) == 0) return ranges;
  // RtAudio lists single rates it probed, not ranges.
  for (const unsigned int r : i->rates) ranges.push_back(RateRange{r, r});
  return ranges;
}

Result<DeviceConfig> RtAudioLibrary::default_config(DeviceId id, StreamDirection d) {
  const auto i = info(id);
  if (!i) return tl::unexpected(i.error());
  const unsigned int channels = d == StreamDirection::input ? i->inputs : i->outputs;
  if (channels == 0) {
    return fail(std::string("audio device has no ") + (d == StreamDirection::input ? "input" : "output"));
  }
  unsigned int rate = i->preferred_rate;
  if (rate == 0 && !i->rates.empty()) rate = i->rates.front();
  return DeviceConfig{rate, channel_count(channels), preferred_format(i->formats)};
}

bool RtAudioLibrary::is_program(DeviceId id) {
  if (api_ != LinuxAudioApi::jack) return false;
  if (!jack_graph_ && read_jack()) return false;
  return id < jack_graph_->devices.size() && !jack_graph_->devices[id].hardware;
}

std::optional<DeviceId> RtAudioLibrary::default_device(StreamDirection d) {
  if (api_ == LinuxAudioApi::jack) {
    // The server's own hardware: its first device with ports of that direction.
    if (read_jack()) return std::nullopt;
    const auto& devices = jack_graph_->devices;
    for (DeviceId i = 0; i < devices.size(); ++i) {
      const JackDevice& dev = devices[i];
      if (dev.hardware && (d == StreamDirection::input ? dev.captures : dev.playbacks) > 0) return i;
    }
    return std::nullopt;
  }
  try {
    if (rt_->getDeviceCount() == 0) return std::nullopt;
    const unsigned int id = d == StreamDirection::input ? rt_->getDefaultInputDevice() : rt_->getDefaultOutputDevice();
    const auto i = info(id);
    // RtAudio answers device 0 when it knows no default; take it only when it fits.
    if (!i || (d == StreamDirection::input ? i->inputs : i->outputs) == 0) return std::nullopt;
    return id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}


// ---------------------------------------------------------------------------
// Device streams

namespace {

constexpr const char* INPUT_OPEN_FAILED = "開不了輸入(buffer 太小或取樣率不支援?)";
constexpr const char* OUTPUT_OPEN_FAILED = "開不了輸出「{}」(不支援 48 / 44.1 kHz?藍牙耳機常見,請改用錄音介面或有線耳機)";

class EngineDeviceCallbacks final : public DeviceCallbacks {
 public:
  EngineDeviceCallbacks(std::unique_ptr<InputCallback> input, std::unique_ptr<OutputCallback> output)
      : input_(std::move(input)), output_(std::move(output)) {}
  void input(std::span<const float> samples, std::optional<CaptureLatency> latency) noexcept override {
    if (input_) input_->call(samples, latency);
  }
  void output(std::span<float> samples, std::optional<PlaybackDelay> delay) noexcept override {
    if (output_) output_->call(samples, delay);
  }

 private:
  std::unique_ptr<InputCallback> input_;
  std::unique_ptr<OutputCallback> output_;
};

RtAudioFormat rtaudio_format(SampleFormat f) noexcept {
  switch (f) {
    case SampleFormat::i16: return RTAUDIO_SINT16;
    case SampleFormat::i24: return RTAUDIO_SINT24;  // packed three bytes
    case SampleFormat::i32: return RTAUDIO_SINT32;
    default: return RTAUDIO_FLOAT32;
  }
}

LibraryErrorType library_error_type(RtAudioError::Type t) noexcept {
  switch (t) {
    case RtAudioError::WARNING:
    case RtAudioError::DEBUG_WARNING: return LibraryErrorType::warning;
    case RtAudioError::DRIVER_ERROR: return LibraryErrorType::driver_error;
    case RtAudioError::SYSTEM_ERROR: return LibraryErrorType::system_error;
    default: return LibraryErrorType::other;
  }
}

// What the streams of one start share with the library's callbacks.
struct StreamsShared {
  StreamsShared(AudioLog& log, const Clock& clock) : sink(log, clock) {}
  StreamErrorSink sink;
  std::atomic<StreamPhase> phase{StreamPhase::starting};
  std::mutex start_mutex;
  std::optional<std::string> start_error;  // the first error reported while starting
};

// The streams whose errors the library's context-free error callback reports to:
// the last ones started and not yet dropped. The engine runs one pair of streams
// at a time. A stream left to a helper thread past its stop deadline may still
// report into its successor; it is stopping, so at worst that costs one reopen.
//
// The callback may run on a stream's real-time thread, so it finds the current
// streams without a lock: through `lock_free`, counted in `readers` for as long as
// it uses them. Whoever changes the pointer then waits until no reader is left, so
// the streams it replaced may be freed once it returns. A reader holds it for a
// few loads and stores.
struct CurrentStreams {
  std::mutex mutex;
  std::shared_ptr<StreamsShared> shared;
  std::atomic<StreamsShared*> lock_free{nullptr};
  std::atomic<std::uint32_t> readers{0};
};
CurrentStreams& current_streams() {
  static CurrentStreams current;
  return current;
}

// [control-thread] With `mutex` held.
void publish_current(CurrentStreams& current, StreamsShared* shared) {
  current.lock_free.store(shared, std::memory_order_seq_cst);
  while (current.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void make_current(const std::shared_ptr<StreamsShared>& shared) {
  CurrentStreams& current = current_streams();
  const std::lock_guard lock(current.mutex);
  current.shared = shared;
  publish_current(current, shared.get());
}

void drop_current(const std::shared_ptr<StreamsShared>& shared) {
  CurrentStreams& current = current_streams();
  const std::lock_guard lock(current.mutex);
  if (current.shared == shared) current.shared.reset();
  publish_current(current, current.shared.get());
}

// [any-thread] Counted among the readers of the current streams while it lives.
class CurrentReader {
 public:
  CurrentReader() noexcept : current_(current_streams()) { current_.readers.fetch_add(1, std::memory_order_seq_cst); }
  ~CurrentReader() { current_.readers.fetch_sub(1, std::memory_order_release); }
  CurrentReader(const CurrentReader&) = delete;
  CurrentReader& operator=(const CurrentReader&) = delete;
  StreamsShared* streams() const noexcept { return current_.lock_free.load(std::memory_order_seq_cst); }

 private:
  CurrentStreams& current_;
};

// [audio-thread] Counts, for the control thread to log, a report the streams go
// on after (while closing nothing ends them any more). True when counted, or when
// no streams are current any more (nobody acts on it then).
bool count_if_harmless(LibraryErrorType type, std::string_view text) noexcept {
  const CurrentReader reader;
  StreamsShared* const shared = reader.streams();
  if (shared == nullptr) return true;
  const StreamPhase phase = shared->phase.load(std::memory_order_acquire);
  if (phase == StreamPhase::starting) return false;
  if (ends_streams(classify_library_error(type, text, phase))) return false;
  shared->sink.count_warning(text);
  return true;
}

// The library's error callback for every stream (see route_library_error).
void on_library_error(RtAudioError::Type type, const std::string& text) {
  route_library_error(library_error_type(type), text);
}

// One device stream: its RtAudio object, or our own JACK client or PulseAudio
// playback stream, and what its data callback owns. Owned by shared pointers so
// a helper thread stopping it keeps it alive.
struct DeviceStream final : PulsePlaybackClient, JackStreamClient {
  std::unique_ptr<RtAudio> rt;
  std::unique_ptr<PulsePlayback> pulse;
  // Our JACK client, when this stream owns it: an input stream's own, or the
  // output's, which serves the input too when both are on the server.
  std::unique_ptr<JackStream> jack;
  // The JACK client that calls this stream: `jack`, or for an input served by
  // the output's client, that one (which lives as long as the pair's handle).
  JackStream* on_jack = nullptr;
  // The input stream the output's JACK client also calls, kept alive until that
  // client is closed (the input's own close only stops its calls to the engine).
  std::shared_ptr<DeviceStream> served_input;
  StreamDirection direction = StreamDirection::output;
  std::optional<InputConverter> input;
  std::optional<OutputConverter> output;
  std::shared_ptr<DeviceCallbacks> callbacks;
  std::shared_ptr<StreamsShared> shared;
  std::optional<CaptureLatency> capture_latency;  // fixed before the start
  std::optional<PlaybackDelay> playback_delay;
  std::uint32_t rate = 0;
  std::uint32_t buffer_frames = 0;  // as the library settled it
  std::size_t output_frame_bytes = 0;  // of the library's output buffer
  std::atomic<bool> released{false};  // the handle let go: the engine is not called any more
  // Set once the converters and latencies are in place. The PulseAudio backend
  // starts its callback thread inside the open, before we have seen what the
  // library negotiated, so a call may come before the stream is ready.
  std::atomic<bool> ready{false};
  bool closed_reported = false;       // [control-thread]
  // Our JACK client or PulseAudio playback lost its server: its words, kept
  // without allocating or locking on the library's thread (which libjack may
  // cancel at any instruction) and reported from the control thread.
  std::atomic<bool> lost_server{false};
  std::array<char, 160> lost_text{};

  // [audio-thread] One callback of either library; `out` or `in` is null for the
  // other direction. Returns RtAudio's answer: 2 asks it to abort.
  int serve(void* out, const void* in, unsigned int frames, bool xrun, std::optional<PlaybackDelay> delay) noexcept {
    const bool failed = shared->sink.failed();
    if (failed || !ready.load(std::memory_order_acquire) || released.load(std::memory_order_acquire)) {
      if (out != nullptr) std::memset(out, 0, frames * output_frame_bytes);
      // Abort ends RtAudio's loop, which after a lost PulseAudio server would
      // otherwise call back without pause.
      return failed ? 2 : 0;
    }
    if (xrun) shared->sink.count_xrun(direction);
    const rt::RealtimeScope realtime;
    const rt::FlushDenormalsScope denormals;
    if (input) {
      input->process(in, frames, [&](std::span<const float> x) { callbacks->input(x, capture_latency); });
    } else if (output) {
      output->process(out, frames, [&](std::span<float> x) { callbacks->output(x, delay); });
    }
    return 0;
  }

  void fill(void* out, std::uint32_t frames, std::optional<PlaybackDelay> delay) noexcept override {
    (void)serve(out, nullptr, frames, false, delay);
  }
  void underflow() noexcept override { shared->sink.count_xrun(StreamDirection::output); }
  void process(float* interleaved, std::uint32_t frames) noexcept override {
    if (direction == StreamDirection::input) {
      (void)serve(nullptr, interleaved, frames, false, std::nullopt);
    } else {
      (void)serve(interleaved, nullptr, frames, false, playback_delay);
    }
  }
  void xrun() noexcept override { shared->sink.count_xrun(direction); }
  void lost(std::string_view why) noexcept override {
    const std::size_t n = std::min(why.size(), lost_text.size() - 1);
    std::memcpy(lost_text.data(), why.data(), n);
    lost_text[n] = '\0';
    lost_server.store(true, std::memory_order_release);
  }

  // [control-thread] The server shut our own client down (RtAudio reports its
  // losses through the error callback instead).
  std::optional<std::string_view> lost_why() const {
    if (!lost_server.load(std::memory_order_acquire)) return std::nullopt;
    return std::string_view(lost_text.data());
  }
};

// [audio-thread] The data callback of every RtAudio stream.
int on_library_data(void* out, void* in, unsigned int frames, double /*stream_time*/, RtAudioStreamStatus status,
                    void* user) noexcept {
  auto& s = *static_cast<DeviceStream*>(user);
  return s.serve(out, in, frames, status != 0, s.playback_delay);
}

// A stream's latency in frames as a time; 0 frames is the library not knowing.
template <class Interval>
std::optional<Interval> interval_of(long frames, std::uint32_t rate) {
  if (frames <= 0 || rate == 0) return std::nullopt;
  const auto ns = static_cast<std::uint64_t>(frames) * 1'000'000'000ull / rate;
  return Interval{ns / 1'000'000'000ull, static_cast<std::uint32_t>(ns % 1'000'000'000ull)};
}

template <class Interval>
std::optional<Interval> latency_of(const DeviceStream& s) {
  if (s.on_jack) return interval_of<Interval>(s.on_jack->latency_frames(s.direction), s.rate);
  if (!s.rt) return std::nullopt;  // our PulseAudio playback tells it with each call
  try {
    return interval_of<Interval>(s.rt->getStreamLatency(), s.rate);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// [control-thread] Stops (aborting, without draining) and closes a stream on a
// helper thread, which keeps it until the library returns.
void close_stream(std::shared_ptr<DeviceStream> s) {
  if (!s) return;
  s->released.store(true, std::memory_order_release);
  const DeadlineOutcome outcome = run_with_deadline(
      [s = std::move(s)]() mutable {
        // Closing our own clients stops their threads, and with them their calls.
        s->pulse.reset();
        s->jack.reset();
        s->served_input.reset();
        try {
          if (s->rt && s->rt->isStreamOpen()) {
            if (s->rt->isStreamRunning()) s->rt->abortStream();
            if (s->rt->isStreamOpen()) s->rt->closeStream();
          }
        } catch (const std::exception&) {
          // Nothing to report to: the streams are being dropped.
        }
        s.reset();
      },
      RtAudioLibrary::STOP_LIMIT, "audio-close");
  (void)outcome;  // abandoned: the helper owns the stream until the library returns
}

class SystemStreams final : public StreamHandle {
 public:
  SystemStreams(std::shared_ptr<StreamsShared> shared, std::shared_ptr<DeviceStream> input,
                std::shared_ptr<DeviceStream> output)
      : shared_(std::move(shared)), input_(std::move(input)), output_(std::move(output)) {}

  ~SystemStreams() override {
    shared_->phase.store(StreamPhase::closing, std::memory_order_release);
    close_stream(std::move(input_));
    close_stream(std::move(output_));
    drop_current(shared_);
    shared_->sink.log_xruns();
    shared_->sink.log_warnings();
    shared_->sink.flush_log();
  }

  std::optional<Error> set_input_active(InputActivity activity) override {
    if (!input_) return std::nullopt;
    if (input_->on_jack) {
      input_->on_jack->set_paused(StreamDirection::input, activity == InputActivity::paused);
      return std::nullopt;
    }
    auto result = std::make_shared<std::optional<Error>>();
    const DeadlineOutcome outcome = run_with_deadline(
        [s = input_, result, activity] {
          try {
            if (!s->rt->isStreamOpen()) {
              *result = Error("the input stream is closed");
              return;
            }
            const bool running = s->rt->isStreamRunning();
            if (activity == InputActivity::active && !running) s->rt->startStream();
            if (activity == InputActivity::paused && running) s->rt->stopStream();
            // The library reports a failed start or stop to the error callback, not
            // by exception: the state tells.
            if (s->rt->isStreamRunning() != (activity == InputActivity::active)) {
              *result = Error(activity == InputActivity::active ? "the input stream did not start"
                                                                 : "the input stream did not stop");
            }
          } catch (const std::exception& e) {
            *result = Error(e.what());
          }
        },
        RtAudioLibrary::STOP_LIMIT, "audio-pause");
    if (outcome == DeadlineOutcome::abandoned) return Error("the input stream did not answer in time");
    return *result;
  }

  std::optional<StreamEvent> take_event() override {
    for (const auto& s : {input_, output_}) {
      if (!s || s->closed_reported) continue;
      if (const auto why = s->lost_why()) {
        s->closed_reported = true;
        shared_->sink.report(StreamErrorKind::device_not_available, *why);
      }
    }
    shared_->sink.log_xruns();
    shared_->sink.log_warnings();
    return shared_->sink.take_event();
  }

 private:
  std::shared_ptr<StreamsShared> shared_;
  std::shared_ptr<DeviceStream> input_;
  std::shared_ptr<DeviceStream> output_;
};

}  // namespace

StreamErrorKind classify_library_error(LibraryErrorType type, std::string_view text, StreamPhase phase) noexcept {
  if (phase != StreamPhase::running) return StreamErrorKind::other;
  if (type == LibraryErrorType::driver_error || type == LibraryErrorType::system_error) {
    return StreamErrorKind::device_not_available;
  }
  // PulseAudio's own words for a server that went away, which RtAudio passes on
  // as a warning from its read or write.
  if (text.find("Connection terminated") != std::string_view::npos) return StreamErrorKind::device_not_available;
  return StreamErrorKind::other;
}

void route_library_error(LibraryErrorType type, std::string_view text) {
  if (count_if_harmless(type, text)) return;
  // Starting, or the streams cannot go on: off the real-time path from here (a
  // failed stream's data callbacks no longer call the engine).
  std::shared_ptr<StreamsShared> shared;
  {
    const std::lock_guard lock(current_streams().mutex);
    shared = current_streams().shared;
  }
  if (!shared) return;
  const StreamPhase phase = shared->phase.load(std::memory_order_acquire);
  if (phase == StreamPhase::starting) {
    const std::lock_guard lock(shared->start_mutex);
    if (!shared->start_error) shared->start_error = text;
    return;
  }
  shared->sink.report(classify_library_error(type, text, phase), text);
}

std::unique_ptr<DeviceCallbacks> engine_device_callbacks(std::unique_ptr<InputCallback> input,
                                                         std::unique_ptr<OutputCallback> output) {
  return std::make_unique<EngineDeviceCallbacks>(std::move(input), std::move(output));
}

Result<std::unique_ptr<StreamHandle>> RtAudioLibrary::start_streams(const OpenPlan& plan, const StreamPair& pair,
                                                                    std::unique_ptr<InputCallback> input,
                                                                    std::unique_ptr<OutputCallback> output) {
  // Without an input device the input callback is dropped without being called.
  if (!pair.input) input.reset();
  return start_device_streams(plan, pair, engine_device_callbacks(std::move(input), std::move(output)));
}

namespace {

struct StreamRequest {
  StreamDirection direction;
  DeviceId device;
  std::uint64_t channels;
  std::uint32_t rate;
  std::optional<std::uint32_t> fixed_buffer;
  SampleFormat format;
  std::string device_name;  // for our own JACK and PulseAudio streams, which find the device by it
};

// [control-thread] Our own JACK client of one direction (see
// jack_stream_linux.h for why not RtAudio's).
std::optional<Error> open_jack_stream(DeviceStream& s, const StreamRequest& r) {
  const bool is_input = r.direction == StreamDirection::input;
  JackStreamRequest request;
  request.client_name = is_input ? "tovalune-in" : "tovalune-out";
  request.rate = r.rate;
  (is_input ? request.input : request.output) = JackSideRequest{r.device_name, r.channels};
  auto j = JackStream::open(request, is_input ? &s : nullptr, is_input ? nullptr : &s);
  if (!j) return j.error();
  s.buffer_frames = (*j)->buffer_frames();
  s.jack = std::move(*j);
  s.on_jack = s.jack.get();
  return std::nullopt;
}

// [control-thread] Our own playback stream for the output on PulseAudio (see
// pulse_playback_linux.h for why not RtAudio's).
std::optional<Error> open_pulse_output(DeviceStream& s, const StreamRequest& r) {
  s.buffer_frames = r.fixed_buffer.value_or(PulsePlayback::DEFAULT_BUFFER_FRAMES);
  auto p = PulsePlayback::open(PulsePlaybackRequest{r.device_name, r.rate,
                                                    static_cast<std::uint16_t>(std::min<std::uint64_t>(r.channels, UINT16_MAX)),
                                                    r.format, s.buffer_frames},
                               s);
  if (!p) return p.error();
  s.pulse = std::move(*p);
  return std::nullopt;
}

// [control-thread] An RtAudio stream on `api`.
std::optional<Error> open_library_stream(DeviceStream& s, RtAudio::Api api, const StreamRequest& r) {
  const bool is_input = r.direction == StreamDirection::input;
  try {
    s.rt = std::make_unique<RtAudio>(api);
    s.rt->showWarnings(false);
    RtAudio::StreamParameters params;
    params.deviceId = r.device;
    params.nChannels = static_cast<unsigned int>(std::min<std::uint64_t>(r.channels, UINT16_MAX));
    params.firstChannel = 0;
    RtAudio::StreamOptions options;
    // The JACK client's name; other APIs ignore it.
    options.streamName = is_input ? "tovalune-in" : "tovalune-out";
    // PulseAudio has no period of its own: left to choose, RtAudio would read
    // fragments of 0 bytes and the input would never deliver a frame.
    unsigned int frames = r.fixed_buffer.value_or(api == RtAudio::LINUX_PULSE ? PulsePlayback::DEFAULT_BUFFER_FRAMES : 0);
    s.rt->openStream(is_input ? nullptr : &params, is_input ? &params : nullptr, rtaudio_format(r.format), r.rate,
                     &frames, on_library_data, &s, &options, on_library_error);
    s.buffer_frames = frames;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return std::nullopt;
}

// [control-thread] A stream of the request, not yet open.
Result<std::shared_ptr<DeviceStream>> new_stream(const StreamRequest& r, SampleFormat format,
                                                 const std::shared_ptr<StreamsShared>& shared,
                                                 const std::shared_ptr<DeviceCallbacks>& callbacks) {
  const bool is_input = r.direction == StreamDirection::input;
  // The format is checked before the device is touched.
  if (!is_streamable(r.format)) {
    return fail(fmt::format("不支援的{}格式 {}", is_input ? "輸入" : "輸出", sample_format_name(r.format)));
  }
  // RtAudio takes 0 frames as "choose for me"; a fixed buffer of none is refused.
  if (r.fixed_buffer && *r.fixed_buffer == 0) return fail("a fixed buffer of 0 frames");

  auto s = std::make_shared<DeviceStream>();
  s->direction = r.direction;
  s->callbacks = callbacks;
  s->shared = shared;
  s->rate = r.rate;
  // Known before the open: an early call (see `ready`) writes silence of this size.
  if (!is_input) s->output_frame_bytes = static_cast<std::size_t>(r.channels) * device_sample_bytes(format);
  return s;
}

// [control-thread] Readies an open stream for its calls: the conversion for
// what the library settled and the device's latency.
std::optional<Error> finish_stream(DeviceStream& s, const StreamRequest& r, SampleFormat format) {
  const std::uint32_t room = conversion_frames(s.buffer_frames);
  if (r.direction == StreamDirection::input) {
    auto c = InputConverter::create(format, r.channels, room);
    if (!c) return c.error();
    s.input = std::move(*c);
    s.capture_latency = latency_of<CaptureLatency>(s);
  } else {
    auto c = OutputConverter::create(format, r.channels, room);
    if (!c) return c.error();
    s.output = std::move(*c);
    s.playback_delay = latency_of<PlaybackDelay>(s);
  }
  s.ready.store(true, std::memory_order_release);
  return std::nullopt;
}

// [control-thread] Builds (does not start) one stream.
Result<std::shared_ptr<DeviceStream>> open_stream(RtAudio::Api api, const StreamRequest& r,
                                                  const std::shared_ptr<StreamsShared>& shared,
                                                  const std::shared_ptr<DeviceCallbacks>& callbacks) {
  const bool is_input = r.direction == StreamDirection::input;
  // JACK carries 32-bit float only.
  const SampleFormat format = api == RtAudio::UNIX_JACK ? SampleFormat::f32 : r.format;
  auto made = new_stream(r, format, shared, callbacks);
  if (!made) return made;
  DeviceStream& s = **made;
  const auto opened = api == RtAudio::UNIX_JACK                      ? open_jack_stream(s, r)
                      : !is_input && api == RtAudio::LINUX_PULSE ? open_pulse_output(s, r)
                                                                  : open_library_stream(s, api, r);
  if (opened) return tl::unexpected(*opened);
  if (auto e = finish_stream(s, r, format)) return tl::unexpected(std::move(*e));
  return made;
}

// Two streams built together, or why not and on which side.
struct BuiltPair {
  std::shared_ptr<DeviceStream> input;
  std::shared_ptr<DeviceStream> output;
};
struct PairFailure {
  Error error;
  StreamDirection side;
};

// [control-thread] The input and the output on one JACK client of ours, which
// the output owns: one process callback serves both, input first.
tl::expected<BuiltPair, PairFailure> open_jack_pair(const StreamRequest& in, const StreamRequest& out,
                                                    const std::shared_ptr<StreamsShared>& shared,
                                                    const std::shared_ptr<DeviceCallbacks>& callbacks) {
  constexpr SampleFormat format = SampleFormat::f32;  // JACK carries 32-bit float only
  auto input = new_stream(in, format, shared, callbacks);
  if (!input) return tl::unexpected(PairFailure{std::move(input.error()), StreamDirection::input});
  auto output = new_stream(out, format, shared, callbacks);
  if (!output) return tl::unexpected(PairFailure{std::move(output.error()), StreamDirection::output});
  BuiltPair pair{std::move(*input), std::move(*output)};
  // Until a side is known to be at fault the input is: it was the first opened
  // when each side had a client of its own.
  StreamDirection failed_side = StreamDirection::input;
  auto j = JackStream::open(JackStreamRequest{JackSideRequest{in.device_name, in.channels},
                                              JackSideRequest{out.device_name, out.channels}, "tovalune", out.rate},
                            pair.input.get(), pair.output.get(), &failed_side);
  if (!j) return tl::unexpected(PairFailure{std::move(j.error()), failed_side});
  DeviceStream& o = *pair.output;
  o.jack = std::move(*j);
  o.on_jack = o.jack.get();
  o.served_input = pair.input;
  pair.input->on_jack = o.on_jack;
  o.buffer_frames = pair.input->buffer_frames = o.jack->buffer_frames();
  if (auto e = finish_stream(*pair.input, in, format)) return tl::unexpected(PairFailure{std::move(*e), StreamDirection::input});
  if (auto e = finish_stream(o, out, format)) return tl::unexpected(PairFailure{std::move(*e), StreamDirection::output});
  return pair;
}

// [control-thread] Starts a built stream; the library reports a failed start to
// the error callback, so the running state decides.
std::optional<Error> start_stream(DeviceStream& s) {
  if (s.pulse) return s.pulse->start();
  if (s.jack) return s.jack->start();
  if (s.on_jack) return std::nullopt;  // the output's client, started with the output
  try {
    s.rt->startStream();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (s.rt->isStreamRunning()) return std::nullopt;
  const std::lock_guard lock(s.shared->start_mutex);
  return Error(s.shared->start_error.value_or("the audio stream did not start"));
}

}  // namespace

Result<std::unique_ptr<StreamHandle>> RtAudioLibrary::start_device_streams(const OpenPlan& plan,
                                                                           const StreamPair& pair,
                                                                           std::shared_ptr<DeviceCallbacks> callbacks) {
  auto shared = std::make_shared<StreamsShared>(log_, clock_);
  make_current(shared);
  const auto give_up = [&](std::shared_ptr<DeviceStream> input, std::shared_ptr<DeviceStream> output, Error e) {
    shared->phase.store(StreamPhase::closing, std::memory_order_release);
    close_stream(std::move(input));
    close_stream(std::move(output));
    drop_current(shared);
    return tl::unexpected(std::move(e));
  };

  const std::string output_failed = fmt::format(fmt::runtime(OUTPUT_OPEN_FAILED), plan.display_name);
  std::optional<StreamRequest> input_request;
  if (pair.input) {
    input_request = StreamRequest{StreamDirection::input, pair.input->id, plan.input_channels, plan.input_rate,
                                  plan.fixed_buffer, pair.input_format, {}};
    if (api_ == LinuxAudioApi::jack) {
      auto device = name(pair.input->id);
      if (!device) return give_up(nullptr, nullptr, device.error().wrap(INPUT_OPEN_FAILED));
      input_request->device_name = std::move(*device);
    }
  }
  StreamRequest output_request{StreamDirection::output, pair.output.id, plan.output_channels,
                               plan.output_rate, plan.fixed_buffer, pair.output_format, {}};
  if (api_ == LinuxAudioApi::pulse || api_ == LinuxAudioApi::jack) {
    auto device = name(pair.output.id);
    if (!device) return give_up(nullptr, nullptr, device.error().wrap(output_failed));
    output_request.device_name = std::move(*device);
  }

  std::shared_ptr<DeviceStream> input;
  std::shared_ptr<DeviceStream> output;
  if (input_request && api_ == LinuxAudioApi::jack) {
    // Both on the one server: one client of ours, one wake-up a period.
    auto built = open_jack_pair(*input_request, output_request, shared, callbacks);
    if (!built) {
      PairFailure& f = built.error();
      return give_up(nullptr, nullptr,
                     f.error.wrap(f.side == StreamDirection::input ? std::string(INPUT_OPEN_FAILED) : output_failed));
    }
    input = std::move(built->input);
    output = std::move(built->output);
  } else {
    if (input_request) {
      auto built = open_stream(rtaudio_api(api_), *input_request, shared, callbacks);
      if (!built) return give_up(nullptr, nullptr, built.error().wrap(INPUT_OPEN_FAILED));
      input = std::move(*built);
    }
    auto built = open_stream(rtaudio_api(api_), output_request, shared, callbacks);
    if (!built) return give_up(std::move(input), nullptr, built.error().wrap(output_failed));
    output = std::move(*built);
  }

  // Input first: the output's first callback then finds the input running.
  if (input) {
    if (auto e = start_stream(*input)) return give_up(std::move(input), std::move(output), std::move(*e));
  }
  if (auto e = start_stream(*output)) return give_up(std::move(input), std::move(output), std::move(*e));
  shared->phase.store(StreamPhase::running, std::memory_order_release);
  return std::unique_ptr<StreamHandle>(new SystemStreams(std::move(shared), std::move(input), std::move(output)));
}

}  // namespace tova
