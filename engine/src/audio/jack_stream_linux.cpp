#include "engine/src/audio/jack_stream_linux.h"

#include <jack/jack.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace tova {
namespace {

// Times libjack freed the clients of a server that died. Its next
// jack_client_open in this process (ours, or the device listing's) closes and
// deletes every client still open while the server is gone, and says so in an
// error line; a client of ours opened before such a cleanup must not be closed
// again.
std::atomic<std::uint64_t> dead_server_cleanups{0};

// libjack prints its errors and notes to stderr by default, sometimes from its
// own threads while they are being cancelled: a cancel inside a stdio write can
// abort the process. Its words are dropped (the calls' results say what
// matters), but the cleanup's line is counted. [any-thread] No lock, no
// allocation, no stdio.
void quiet(const char*) {}
void note_error(const char* text) {
  if (text != nullptr && std::strstr(text, "clients are still allocated, cleanup") != nullptr) {
    dead_server_cleanups.fetch_add(1, std::memory_order_acq_rel);
  }
}

// Frames interleaved per piece; a longer period is served in pieces, none longer
// than the engine's output callback fills in one call.
constexpr std::uint32_t PIECE_FRAMES = MAX_DEVICE_FRAMES;

struct FreePorts {
  void operator()(const char** p) const noexcept { jack_free(static_cast<void*>(p)); }
};
using PortList = std::unique_ptr<const char*, FreePorts>;

std::size_t count(const PortList& ports) noexcept {
  std::size_t n = 0;
  if (ports) {
    while (ports.get()[n] != nullptr) ++n;
  }
  return n;
}

}  // namespace

std::string jack_client_port_pattern(std::string_view name) {
  std::string pattern = "^";
  for (const char c : name) {
    if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) pattern += '\\';
    pattern += c;
  }
  pattern += ':';
  return pattern;
}

// One direction of a client: its ports and the stream it serves.
struct JackSide {
  StreamDirection direction = StreamDirection::output;
  JackStreamClient* client = nullptr;
  std::string device;
  std::vector<jack_port_t*> ports;
  std::vector<float*> buffers;     // this period's, one per port; sized at open
  std::vector<float> interleaved;  // PIECE_FRAMES × channels
  std::uint32_t latency = 0;
  std::atomic<bool> paused{false};

  // [audio-thread] One period, in pieces of at most PIECE_FRAMES. The buffers
  // are taken once a period: an input port fed by one of our own output ports
  // (a loopback connection) is a copy libjack makes at that moment, so the
  // input, served first, reads what the output played the period before.
  void serve(jack_nframes_t frames) noexcept {
    const std::size_t channels = ports.size();
    const bool quiet_now = paused.load(std::memory_order_acquire);
    const bool is_input = direction == StreamDirection::input;
    if (quiet_now && is_input) return;
    for (std::size_t c = 0; c < channels; ++c) buffers[c] = static_cast<float*>(jack_port_get_buffer(ports[c], frames));
    if (quiet_now) {
      for (std::size_t c = 0; c < channels; ++c) std::fill_n(buffers[c], frames, 0.0f);
      return;
    }
    float* x = interleaved.data();
    for (std::uint32_t done = 0; done < frames;) {
      const std::uint32_t n = std::min<std::uint32_t>(frames - done, PIECE_FRAMES);
      if (is_input) {
        for (std::size_t c = 0; c < channels; ++c) {
          const float* in = buffers[c] + done;
          for (std::uint32_t f = 0; f < n; ++f) x[f * channels + c] = in[f];
        }
        client->process(x, n);
      } else {
        client->process(x, n);
        for (std::size_t c = 0; c < channels; ++c) {
          float* out = buffers[c] + done;
          for (std::uint32_t f = 0; f < n; ++f) out[f] = x[f * channels + c];
        }
      }
      done += n;
    }
  }
};

struct JackStream::Client {
  jack_client_t* jack = nullptr;
  // Built in place at open and never moved: the callbacks hold the client's address.
  std::optional<JackSide> input;
  std::optional<JackSide> output;
  std::atomic<bool> shut_down{false};
  bool active = false;  // [control-thread]
  std::uint64_t cleanups_at_open = 0;  // dead_server_cleanups once `jack` was open

  ~Client() {
    if (jack == nullptr) return;
    // libjack closed and deleted it already: its server died and another client
    // was opened since.
    if (dead_server_cleanups.load(std::memory_order_acquire) != cleanups_at_open) return;
    // After a shutdown libjack has already let go of the server; closing still
    // stops and joins its threads, which call nothing of ours any more.
    if (active && !shut_down.load(std::memory_order_acquire)) jack_deactivate(jack);
    jack_client_close(jack);
  }

  JackSide* side(StreamDirection d) noexcept {
    auto& s = d == StreamDirection::input ? input : output;
    return s ? &*s : nullptr;
  }

  // [audio-thread] The input first: what it captured this period is sent before
  // the output mixes, as two clients would only do when the server happened to
  // run them in that order.
  int process(jack_nframes_t frames) noexcept {
    if (input) input->serve(frames);
    if (output) output->serve(frames);
    return 0;
  }
};

namespace {

// libjack stops its threads (jack_deactivate, jack_client_close) by cancelling
// them asynchronously, at whatever instruction they are. Unwinding out of our
// callbacks, which are noexcept, ends the process; so each of libjack's entry
// points into ours holds cancelling off while ours run, and a cancel that came
// meanwhile is acted upon when it is allowed again, in the entry point's own
// frame, which is not noexcept and has nothing to unwind: the thread ends
// there and the close that cancelled it waits for the call to finish. The
// calls are short; a close waits at most for one of them.

// [audio-thread]
void on_process_held(jack_nframes_t frames, void* arg, int& result) noexcept {
  result = static_cast<JackStream::Client*>(arg)->process(frames);
}

int on_process(jack_nframes_t frames, void* arg) {
  int state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  int result = 0;
  on_process_held(frames, arg, result);
  pthread_setcancelstate(state, nullptr);
  return result;
}

// [audio-thread] Every client of the server hears of an xrun: each side counts
// it in its own direction, as two clients of one direction each would.
void on_xrun_held(void* arg) noexcept {
  auto& c = *static_cast<JackStream::Client*>(arg);
  if (c.input) c.input->client->xrun();
  if (c.output) c.output->client->xrun();
}

int on_xrun(void* arg) {
  int state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  on_xrun_held(arg);
  pthread_setcancelstate(state, nullptr);
  return 0;
}

// [any-thread] On one of libjack's threads: no lock, no allocation, no stdio.
// One client lost is one device lost, told once.
void on_shutdown_held(const char* reason, void* arg) noexcept {
  auto& c = *static_cast<JackStream::Client*>(arg);
  if (c.shut_down.exchange(true, std::memory_order_acq_rel)) return;
  JackSide& told = c.output ? *c.output : *c.input;
  told.client->lost(reason != nullptr ? std::string_view(reason) : std::string_view("the JACK server went away"));
}

void on_shutdown(jack_status_t, const char* reason, void* arg) {
  int state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  on_shutdown_held(reason, arg);
  pthread_setcancelstate(state, nullptr);
}

PortList device_ports(jack_client_t* jack, const JackSide& side) {
  const bool is_input = side.direction == StreamDirection::input;
  return PortList(jack_get_ports(jack, jack_client_port_pattern(side.device).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                 is_input ? JackPortIsOutput : JackPortIsInput));
}

// [control-thread] Finds the side's device and registers its ports. `alias`
// names each port as a client of this direction alone would (empty: none).
std::optional<Error> register_side(jack_client_t* jack, JackSide& side, std::uint64_t channels,
                                   const std::string& alias_client) {
  const bool is_input = side.direction == StreamDirection::input;
  // The device's ports on the other side: its outputs feed our input.
  const PortList theirs = device_ports(jack, side);
  if (count(theirs) < channels) {
    return Error(fmt::format("JACK device \"{}\" has {} {} ports, not {}", side.device, count(theirs),
                             is_input ? "capture" : "playback", channels));
  }
  jack_latency_range_t range{0, 0};
  jack_port_get_latency_range(jack_port_by_name(jack, theirs.get()[0]), is_input ? JackCaptureLatency : JackPlaybackLatency,
                              &range);
  side.latency = range.min;
  for (std::uint64_t i = 0; i < channels; ++i) {
    const std::string name = fmt::format("{} {}", is_input ? "inport" : "outport", i);
    jack_port_t* p = jack_port_register(jack, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                        is_input ? JackPortIsInput : JackPortIsOutput, 0);
    if (p == nullptr) return Error(fmt::format("JACK: could not register port \"{}\"", name));
    // Only a name more to find it by: a failure costs nothing else.
    if (!alias_client.empty()) (void)jack_port_set_alias(p, fmt::format("{}:{}", alias_client, name).c_str());
    side.ports.push_back(p);
  }
  side.buffers.assign(side.ports.size(), nullptr);
  side.interleaved.assign(static_cast<std::size_t>(PIECE_FRAMES) * channels, 0.0f);
  return std::nullopt;
}

}  // namespace

std::uint64_t libjack_cleanups() noexcept { return dead_server_cleanups.load(std::memory_order_acquire); }

void keep_libjack_quiet() {
  jack_set_error_function(note_error);
  jack_set_info_function(quiet);
}

JackStream::JackStream(std::unique_ptr<Client> c) : c_(std::move(c)) {}
JackStream::~JackStream() = default;

Result<std::unique_ptr<JackStream>> JackStream::open(const JackStreamRequest& r, JackStreamClient* input,
                                                     JackStreamClient* output, StreamDirection* failed_side) {
  keep_libjack_quiet();
  if (!r.input && !r.output) return fail("a JACK stream of no direction");
  if ((r.input && (r.input->channels == 0 || input == nullptr)) ||
      (r.output && (r.output->channels == 0 || output == nullptr))) {
    return fail("a JACK stream of no channels");
  }
  auto c = std::make_unique<Client>();
  if (r.input) c->input.emplace().client = input;
  if (r.output) c->output.emplace().client = output;
  if (c->input) {
    c->input->direction = StreamDirection::input;
    c->input->device = r.input->device;
  }
  if (c->output) {
    c->output->direction = StreamDirection::output;
    c->output->device = r.output->device;
  }
  jack_status_t status{};
  c->jack = jack_client_open(r.client_name.c_str(), JackNoStartServer, &status);
  // Read after the open: a cleanup inside it freed only older clients.
  c->cleanups_at_open = dead_server_cleanups.load(std::memory_order_acquire);
  if (c->jack == nullptr) return fail(fmt::format("JACK: no server to connect to (status 0x{:x})", static_cast<unsigned>(status)));

  const jack_nframes_t server_rate = jack_get_sample_rate(c->jack);
  if (server_rate != r.rate) {
    return fail(fmt::format("JACK runs at {} Hz, not {} Hz", server_rate, r.rate));
  }
  // A client serving both directions keeps, as aliases, the names its ports
  // would have on a client of one direction ("tovalune-in:inport 0").
  const bool duplex = c->input && c->output;
  const std::string name = jack_get_client_name(c->jack);
  if (c->input) {
    if (auto e = register_side(c->jack, *c->input, r.input->channels, duplex ? name + "-in" : std::string())) {
      if (failed_side != nullptr) *failed_side = StreamDirection::input;
      return tl::unexpected(std::move(*e));
    }
  }
  if (c->output) {
    if (auto e = register_side(c->jack, *c->output, r.output->channels, duplex ? name + "-out" : std::string())) {
      if (failed_side != nullptr) *failed_side = StreamDirection::output;
      return tl::unexpected(std::move(*e));
    }
  }
  if (jack_set_process_callback(c->jack, on_process, c.get()) != 0 ||
      jack_set_xrun_callback(c->jack, on_xrun, c.get()) != 0) {
    return fail("JACK: the callbacks could not be set");
  }
  jack_on_info_shutdown(c->jack, on_shutdown, c.get());
  return std::unique_ptr<JackStream>(new JackStream(std::move(c)));
}

std::optional<Error> JackStream::start() {
  Client& c = *c_;
  if (jack_activate(c.jack) != 0) return Error("JACK: the client could not be activated");
  c.active = true;
  for (JackSide* side : {c.side(StreamDirection::input), c.side(StreamDirection::output)}) {
    if (side == nullptr) continue;
    const bool is_input = side->direction == StreamDirection::input;
    const PortList theirs = device_ports(c.jack, *side);
    if (count(theirs) < side->ports.size()) return Error(fmt::format("JACK device \"{}\" is gone", side->device));
    for (std::size_t i = 0; i < side->ports.size(); ++i) {
      const char* ours = jack_port_name(side->ports[i]);
      const char* other = theirs.get()[i];
      const int rc = is_input ? jack_connect(c.jack, other, ours) : jack_connect(c.jack, ours, other);
      if (rc != 0 && rc != EEXIST) return Error(fmt::format("JACK: could not connect {} and {}", ours, other));
    }
  }
  return std::nullopt;
}

void JackStream::set_paused(StreamDirection side, bool paused) noexcept {
  if (JackSide* s = c_->side(side)) s->paused.store(paused, std::memory_order_release);
}

std::uint32_t JackStream::buffer_frames() const noexcept { return jack_get_buffer_size(c_->jack); }
std::uint32_t JackStream::latency_frames(StreamDirection side) const noexcept {
  const JackSide* s = c_->side(side);
  return s != nullptr ? s->latency : 0;
}

}  // namespace tova
