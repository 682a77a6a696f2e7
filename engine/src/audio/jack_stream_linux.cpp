#include "engine/src/audio/jack_stream_linux.h"

#include <jack/jack.h>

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

struct JackStream::Client {
  jack_client_t* jack = nullptr;
  JackStreamClient* client = nullptr;
  StreamDirection direction = StreamDirection::output;
  std::string device;
  std::vector<jack_port_t*> ports;
  std::vector<float> interleaved;  // PIECE_FRAMES × channels
  std::uint32_t latency = 0;
  std::atomic<bool> paused{false};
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

  // [audio-thread] One period, in pieces of at most PIECE_FRAMES.
  int process(jack_nframes_t frames) noexcept {
    for (std::uint32_t done = 0; done < frames;) {
      const std::uint32_t n = std::min<std::uint32_t>(frames - done, PIECE_FRAMES);
      serve_piece([&](std::size_t c) { return static_cast<float*>(jack_port_get_buffer(ports[c], frames)) + done; },
                  n);
      done += n;
    }
    return 0;
  }

  template <class Buffer>
  void serve_piece(Buffer buffer, std::uint32_t n) noexcept {
    const std::size_t channels = ports.size();
    float* x = interleaved.data();
    const bool quiet_now = paused.load(std::memory_order_acquire);
    if (direction == StreamDirection::input) {
      if (quiet_now) return;
      for (std::size_t c = 0; c < channels; ++c) {
        const float* in = buffer(c);
        for (std::uint32_t f = 0; f < n; ++f) x[f * channels + c] = in[f];
      }
      client->process(x, n);
      return;
    }
    if (quiet_now) {
      for (std::size_t c = 0; c < channels; ++c) std::fill_n(buffer(c), n, 0.0f);
      return;
    }
    client->process(x, n);
    for (std::size_t c = 0; c < channels; ++c) {
      float* out = buffer(c);
      for (std::uint32_t f = 0; f < n; ++f) out[f] = x[f * channels + c];
    }
  }
};

namespace {

int on_process(jack_nframes_t frames, void* arg) noexcept {
  return static_cast<JackStream::Client*>(arg)->process(frames);
}

int on_xrun(void* arg) noexcept {
  auto& c = *static_cast<JackStream::Client*>(arg);
  c.client->xrun();
  return 0;
}

// [any-thread] On one of libjack's threads, which may be cancelled at any
// instruction: no lock, no allocation, no stdio.
void on_shutdown(jack_status_t, const char* reason, void* arg) noexcept {
  auto& c = *static_cast<JackStream::Client*>(arg);
  if (c.shut_down.exchange(true, std::memory_order_acq_rel)) return;
  c.client->lost(reason != nullptr ? std::string_view(reason) : std::string_view("the JACK server went away"));
}

}  // namespace

std::uint64_t libjack_cleanups() noexcept { return dead_server_cleanups.load(std::memory_order_acquire); }

void keep_libjack_quiet() {
  jack_set_error_function(note_error);
  jack_set_info_function(quiet);
}

JackStream::JackStream(std::unique_ptr<Client> c) : c_(std::move(c)) {}
JackStream::~JackStream() = default;

Result<std::unique_ptr<JackStream>> JackStream::open(const JackStreamRequest& r, JackStreamClient& client) {
  keep_libjack_quiet();
  const bool is_input = r.direction == StreamDirection::input;
  if (r.channels == 0) return fail("a JACK stream of no channels");
  auto c = std::make_unique<Client>();
  c->client = &client;
  c->direction = r.direction;
  c->device = r.device;
  jack_status_t status{};
  c->jack = jack_client_open(r.client_name.c_str(), JackNoStartServer, &status);
  // Read after the open: a cleanup inside it freed only older clients.
  c->cleanups_at_open = dead_server_cleanups.load(std::memory_order_acquire);
  if (c->jack == nullptr) return fail(fmt::format("JACK: no server to connect to (status 0x{:x})", static_cast<unsigned>(status)));

  const jack_nframes_t server_rate = jack_get_sample_rate(c->jack);
  if (server_rate != r.rate) {
    return fail(fmt::format("JACK runs at {} Hz, not {} Hz", server_rate, r.rate));
  }
  // The device's ports on the other side: its outputs feed our input stream.
  const PortList device_ports(jack_get_ports(c->jack, jack_client_port_pattern(r.device).c_str(),
                                             JACK_DEFAULT_AUDIO_TYPE, is_input ? JackPortIsOutput : JackPortIsInput));
  if (count(device_ports) < r.channels) {
    return fail(fmt::format("JACK device \"{}\" has {} {} ports, not {}", r.device, count(device_ports),
                            is_input ? "capture" : "playback", r.channels));
  }
  jack_latency_range_t range{0, 0};
  jack_port_get_latency_range(jack_port_by_name(c->jack, device_ports.get()[0]),
                              is_input ? JackCaptureLatency : JackPlaybackLatency, &range);
  c->latency = range.min;

  for (std::uint64_t i = 0; i < r.channels; ++i) {
    const std::string name = fmt::format("{} {}", is_input ? "inport" : "outport", i);
    jack_port_t* p = jack_port_register(c->jack, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                        is_input ? JackPortIsInput : JackPortIsOutput, 0);
    if (p == nullptr) return fail(fmt::format("JACK: could not register port \"{}\"", name));
    c->ports.push_back(p);
  }
  c->interleaved.assign(static_cast<std::size_t>(PIECE_FRAMES) * r.channels, 0.0f);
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
  const bool is_input = c.direction == StreamDirection::input;
  const PortList device_ports(jack_get_ports(c.jack, jack_client_port_pattern(c.device).c_str(),
                                             JACK_DEFAULT_AUDIO_TYPE, is_input ? JackPortIsOutput : JackPortIsInput));
  if (count(device_ports) < c.ports.size()) return Error(fmt::format("JACK device \"{}\" is gone", c.device));
  for (std::size_t i = 0; i < c.ports.size(); ++i) {
    const char* ours = jack_port_name(c.ports[i]);
    const char* theirs = device_ports.get()[i];
    const int rc = is_input ? jack_connect(c.jack, theirs, ours) : jack_connect(c.jack, ours, theirs);
    if (rc != 0 && rc != EEXIST) return Error(fmt::format("JACK: could not connect {} and {}", ours, theirs));
  }
  return std::nullopt;
}

void JackStream::set_paused(bool paused) noexcept { c_->paused.store(paused, std::memory_order_release); }

std::uint32_t JackStream::buffer_frames() const noexcept { return jack_get_buffer_size(c_->jack); }
std::uint32_t JackStream::latency_frames() const noexcept { return c_->latency; }

}  // namespace tova
