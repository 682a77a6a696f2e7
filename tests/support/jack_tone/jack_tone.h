#pragma once

// Listening to and playing into engines on a JACK server, for tests that run
// whole engines (the end-to-end rig, the local stack's tests, the page's scenes
// in the real shell): a tap that records what an engine plays out, the reading
// of a tone's frequency and level, and a tone source that plays a set tone into
// an engine's input. One copy for all of them.

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tova::test {

// A JACK client of the test that records what an engine plays out.
// With a voice, the tap also has an output port ("out") that plays a sine once
// told to sing (silence before): an engine may then take the tap as its
// interface, recording the voice and playing into the tap.
enum class TapVoice : bool { none, sings };

class JackTap {
 public:
  static constexpr std::size_t kRing = 1 << 21;  // about 43 s at 48 kHz

  explicit JackTap(const std::string& server, const std::string& client_name = "e2e-tap")
      : JackTap(server, TapVoice::none, client_name) {}
  JackTap(const std::string& server, TapVoice voice, const std::string& client_name = "e2e-tap") {
    jack_status_t status{};
    client_ = jack_client_open(client_name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                               server.c_str());
    if (client_ == nullptr) return;
    port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (voice == TapVoice::sings) voice_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &JackTap::process, this);
    rate_ = jack_get_sample_rate(client_);
    if (port_ == nullptr || (voice == TapVoice::sings && voice_ == nullptr) || jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~JackTap() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  JackTap(const JackTap&) = delete;
  JackTap& operator=(const JackTap&) = delete;

  [[nodiscard]] bool open() const { return client_ != nullptr; }
  [[nodiscard]] std::uint32_t rate() const { return rate_; }

  // Connects the first output port of the client whose name starts with
  // `prefix` (the engine's output stream) to the tap; its name, or empty.
  std::string connect_first_output(const std::string& prefix) {
    const char** ports = jack_get_ports(client_, (prefix + ".*").c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    std::string name;
    if (ports != nullptr) {
      for (const char** p = ports; *p != nullptr && name.empty(); ++p) name = *p;
      jack_free(ports);
    }
    if (!name.empty() && jack_connect(client_, name.c_str(), jack_port_name(port_)) != 0) name.clear();
    return name;
  }

  // Connects again when the connection is gone (the engine reopened its
  // stream, whose ports are new); false when there is nothing to connect to.
  bool stay_connected(const std::string& prefix) {
    if (jack_port_connected(port_) > 0) return true;
    return !connect_first_output(prefix).empty();
  }

  // The newest `n` frames (fewer when not yet recorded).
  [[nodiscard]] std::vector<float> last(std::size_t n) const {
    const std::uint64_t end = written_.load(std::memory_order_acquire);
    n = std::min<std::uint64_t>({n, end, kRing / 2});
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = ring_[(end - n + i) % kRing];
    return out;
  }
  [[nodiscard]] std::uint64_t frames() const { return written_.load(std::memory_order_acquire); }

  // The voice plays a sine of `hz` at `db` dBFS from the next period on.
  void sing(double hz, double db) {
    step_.store(2.0 * M_PI * hz / rate_, std::memory_order_relaxed);
    amplitude_.store(static_cast<float>(std::pow(10.0, db / 20.0)), std::memory_order_release);
  }

  // The clients on the server with ports whose names start with `prefix`, in
  // the order of their first port.
  [[nodiscard]] std::vector<std::string> clients_named(const std::string& prefix) const {
    std::vector<std::string> names;
    const char** ports = jack_get_ports(client_, ("^" + prefix).c_str(), nullptr, 0);
    for (const char** p = ports; p != nullptr && *p != nullptr; ++p) {
      const std::string port = *p;
      const std::string name = port.substr(0, port.find(':'));
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    if (ports != nullptr) jack_free(ports);
    return names;
  }

 private:
  static int process(jack_nframes_t n, void* self_ptr) {
    auto* self = static_cast<JackTap*>(self_ptr);
    const auto* in = static_cast<const float*>(jack_port_get_buffer(self->port_, n));
    std::uint64_t at = self->written_.load(std::memory_order_relaxed);
    for (jack_nframes_t i = 0; i < n; ++i) self->ring_[(at + i) % kRing] = in[i];
    self->written_.store(at + n, std::memory_order_release);
    if (self->voice_ != nullptr) {
      auto* out = static_cast<float*>(jack_port_get_buffer(self->voice_, n));
      const float amplitude = self->amplitude_.load(std::memory_order_acquire);
      const double step = self->step_.load(std::memory_order_relaxed);
      for (jack_nframes_t i = 0; i < n; ++i) {
        out[i] = amplitude * static_cast<float>(std::sin(self->phase_));
        self->phase_ = std::fmod(self->phase_ + step, 2.0 * M_PI);
      }
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  jack_port_t* voice_ = nullptr;
  std::atomic<double> step_{0.0};
  std::atomic<float> amplitude_{0.0f};
  double phase_ = 0.0;  // the process thread's
  std::uint32_t rate_ = 48000;
  std::vector<float> ring_ = std::vector<float>(kRing, 0.0f);
  std::atomic<std::uint64_t> written_{0};
};

// Frequency (median period between upward zero crossings) and level (dBFS of a
// sine's peak, RMS × √2, of the median 10 ms block) of a stretch of samples. The
// medians keep a block the loaded server dropped from spoiling the whole stretch.
struct Tone {
  double hz = 0;
  double db = -200;
};

inline Tone measure(const std::vector<float>& x, std::uint32_t rate) {
  Tone t;
  const std::size_t block = rate / 100;
  if (x.size() < block) return t;
  std::vector<double> crossings;
  std::vector<double> blocks;
  double sum = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sum += double{x[i]} * x[i];
    if ((i + 1) % block == 0) {
      blocks.push_back(sum / double(block));
      sum = 0;
    }
    if (i > 0 && x[i - 1] < 0 && x[i] >= 0) crossings.push_back(double(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
  }
  if (crossings.size() > 2) {
    std::vector<double> periods;
    for (std::size_t k = 1; k < crossings.size(); ++k) periods.push_back(crossings[k] - crossings[k - 1]);
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    t.hz = double(rate) / periods[periods.size() / 2];
  }
  std::nth_element(blocks.begin(), blocks.begin() + blocks.size() / 2, blocks.end());
  const double peak = std::sqrt(blocks[blocks.size() / 2]) * std::sqrt(2.0);
  t.db = peak > 0 ? 20.0 * std::log10(peak) : -200.0;
  return t;
}

inline std::string tone_text(const Tone& t) {
  return std::to_string(t.hz) + " Hz at " + std::to_string(t.db) + " dBFS";
}

// A JACK client of the test that plays a sine of a set frequency and level
// (dBFS of its peak) from its output port "out", as an instrument into an
// engine's input.
class JackToneSource {
 public:
  JackToneSource(const std::string& server, double hz, double db, const std::string& client_name = "tone-source")
      : hz_(hz), amplitude_(std::pow(10.0, db / 20.0)) {
    jack_status_t status{};
    client_ = jack_client_open(client_name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                               &status, server.c_str());
    if (client_ == nullptr) return;
    port_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    rate_ = jack_get_sample_rate(client_);
    jack_set_process_callback(client_, &JackToneSource::process, this);
    if (port_ == nullptr || jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~JackToneSource() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  JackToneSource(const JackToneSource&) = delete;
  JackToneSource& operator=(const JackToneSource&) = delete;

  [[nodiscard]] bool open() const { return client_ != nullptr; }
  [[nodiscard]] std::uint32_t rate() const { return rate_; }
  // Silent while off; the phase runs on.
  void play(bool on) { on_.store(on, std::memory_order_relaxed); }

  // Connects the tone to the first input port of the client whose name starts
  // with `prefix`, as an instrument plugged into input 1; whether it reached it.
  bool connect_to_first_input(const std::string& prefix) {
    const char** ports = jack_get_ports(client_, (prefix + ".*").c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
    bool reached = false;
    if (ports != nullptr && ports[0] != nullptr) {
      const int rc = jack_connect(client_, jack_port_name(port_), ports[0]);
      reached = rc == 0 || rc == EEXIST;
    }
    if (ports != nullptr) jack_free(ports);
    return reached;
  }

  // Connects the tone to every input port of the client whose name starts with
  // `prefix` (an engine's capture stream); how many it reached.
  int connect_to_inputs(const std::string& prefix) {
    const char** ports = jack_get_ports(client_, (prefix + ".*").c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
    int reached = 0;
    if (ports != nullptr) {
      for (const char** p = ports; *p != nullptr; ++p) {
        const int rc = jack_connect(client_, jack_port_name(port_), *p);
        if (rc == 0 || rc == EEXIST) ++reached;
      }
      jack_free(ports);
    }
    return reached;
  }

 private:
  static int process(jack_nframes_t n, void* self_ptr) {
    auto* self = static_cast<JackToneSource*>(self_ptr);
    auto* out = static_cast<float*>(jack_port_get_buffer(self->port_, n));
    const double step = 2.0 * M_PI * self->hz_ / double(self->rate_);
    const double amplitude = self->on_.load(std::memory_order_relaxed) ? self->amplitude_ : 0.0;
    for (jack_nframes_t i = 0; i < n; ++i) {
      out[i] = static_cast<float>(amplitude * std::sin(self->phase_));
      self->phase_ += step;
      if (self->phase_ >= 2.0 * M_PI) self->phase_ -= 2.0 * M_PI;
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::uint32_t rate_ = 48000;
  double hz_;
  double amplitude_;
  double phase_ = 0;  // the process callback's alone
  std::atomic<bool> on_{true};
};

}  // namespace tova::test
