// The rig of the two-engine tests: the service and relay doubles as one world,
// two engine hosts meeting in its room, a JACK tap on what an engine plays, and
// readings of tones and snapshots. Each scene file includes it.

#pragma once

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/audio_servers/audio_servers.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/real_peers/real_peers.h"
#include "tests/support/relay_double/relay_double.h"
#include "tests/support/service_double/service_double.h"

namespace tova::e2e {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineHost;
using test::EngineHostOptions;
using test::LoggedRequest;
using test::ScriptedReply;
using test::ServiceDouble;

// The threads a released engine leaves in its process: the process-lifetime ones
// (the credential service's "api" with its pool, "storage"), GLib's own, and the
// host's main thread.
inline bool may_outlive_release(const std::string& name) {
  static const std::set<std::string> kept = {"api", "api-pool", "storage", "engine_host", "gmain", "gdbus", "pool", "pool-spawner"};
  return kept.contains(name) || name.rfind("pool-", 0) == 0;
}

inline std::string joined(const std::multiset<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// The error code of a result, or "ok".
inline std::string outcome(const json& result) {
  if (result.contains("ok")) return "ok";
  if (result.contains("error")) return result["error"].value("code", std::string("?"));
  return "missing";
}

// Ends a host and checks what it leaves: the release returns, only the threads
// that live as long as the process remain, then exit status 0.
inline void expect_clean_end(EngineHost& host) {
  ASSERT_TRUE(host.release(30s)) << host.label() << " did not say it released\n" << host.recent();
  std::multiset<std::string> left;
  const bool settled = test::wait_until(
      [&] {
        left = host.thread_names();
        for (const auto& n : left) {
          if (!may_outlive_release(n)) return false;
        }
        return true;
      },
      20s);
  EXPECT_TRUE(settled) << host.label() << " keeps engine threads after its release: " << joined(left);
  EXPECT_EQ(host.finish(30s), 0) << host.recent();
}

// ----------------------------------------------------------------------------
// The service and the relay

inline constexpr const char* kCode = "ABC234";
inline constexpr std::int64_t kRoomId = 42;
inline constexpr std::uint64_t kTicketExpiryMs = 1'893'456'000'000;  // 2030-01-01, as expires_at says

// The service double as a service with a room: dev accounts, a room that opens
// at once on the relay double, a fresh relay ticket for every ticket request
// (so a member who checks in again after a relay restart gets in), and the
// events long poll carrying the room's chat.
class World {
 public:
  World() {
    relay_port = relay.call({{"cmd", "udp_open"}})["port"].get<std::uint16_t>();
    relay.call({{"cmd", "auto"}});
    service.set_responder([this](const LoggedRequest& r) { return answer(r); });
  }
  ~World() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    service.set_responder(nullptr);
  }

  EngineHostOptions host(const std::string& account) const {
    EngineHostOptions options;
    options.api_url = service.base_url();
    options.dev_account = account;
    options.label = account;
    // A member who allowed the microphone before.
    options.settings_json = R"({"mic_opened":true})";
    return options;
  }

  // The relay's members (see relay_double.py) now.
  json members() { return relay.call({{"cmd", "members"}})["members"]; }
  // The newest member record named `name` in the room, or null.
  json member(const std::string& name) {
    json found;
    for (const auto& m : members()) {
      if (m.value("name", json()).is_string() && m["name"] == name) found = m;
    }
    return found;
  }
  std::size_t tickets() const {
    const std::lock_guard lock(mutex_);
    return tickets_;
  }
  std::vector<json> chat() const {
    const std::lock_guard lock(mutex_);
    return chat_;
  }

  // The doubles, declared below the state their answers use: the service (and
  // its threads) ends before that state does.

 private:
  std::string room_text() const {
    return json{{"capacity", 5},     {"closes_at", nullptr}, {"code", kCode},     {"foh_account_id", nullptr},
                {"id", kRoomId},     {"minutes", 120},       {"open", true},      {"public", false},
                {"region", "taiwan"}, {"relay", "127.0.0.1:" + std::to_string(relay_port)}, {"state", "open"}}
        .dump();
  }

  ScriptedReply ticket(const std::string& account) {
    const json minted = relay.call({{"cmd", "mint_ticket"}, {"expires_ms", kTicketExpiryMs}, {"code", kCode},
                                    {"room", kCode}, {"name", account}});
    {
      const std::lock_guard lock(mutex_);
      ++tickets_;
    }
    return ScriptedReply::json(200, json{{"connection_key", minted["key_b64"]},
                                         {"expires_at", "2030-01-01T00:00:00Z"},
                                         {"host", false},
                                         {"relay", "127.0.0.1:" + std::to_string(relay_port)},
                                         {"room_id", kRoomId},
                                         {"ticket", minted["ticket_b64"]}}
                                         .dump());
  }

  ScriptedReply say(const std::string& account, const std::string& body) {
    const json asked = json::parse(body, nullptr, false);
    if (!asked.is_object() || !asked["text"].is_string() || !asked["nonce"].is_number_integer()) {
      return ScriptedReply::json(400, R"({"error":"bad_request","message":"看不懂"})");
    }
    json line;
    {
      const std::lock_guard lock(mutex_);
      line = {{"account_id", "acct-" + account},
              {"name", account},
              {"nonce", asked["nonce"]},
              {"said_at", "2026-01-01T00:00:00Z"},
              {"seq", chat_.size() + 1},
              {"text", asked["text"]}};
      chat_.push_back(line);
    }
    changed_.notify_all();
    return ScriptedReply::json(200, line.dump());
  }

  // The long poll: held until a chat line newer than the cursor is there (or a
  // while passed), as the service holds it.
  ScriptedReply events(const std::string& target) {
    const bool room = target.find("where=room") != std::string::npos;
    std::size_t cursor = 0;
    if (const auto at = target.find("cursor="); at != std::string::npos) {
      cursor = static_cast<std::size_t>(std::strtoull(target.c_str() + at + 7, nullptr, 10));
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 1500ms, [&] { return closing_ || (room && chat_.size() > cursor); });
    json reply{{"cursor", std::to_string(chat_.size())}};
    if (room) {
      json lines = json::array();
      for (std::size_t i = std::min(cursor, chat_.size()); i < chat_.size(); ++i) lines.push_back(chat_[i]);
      reply["chat"] = {{"room_id", kRoomId}, {"lines", lines}};
    }
    return ScriptedReply::json(200, reply.dump());
  }

  std::optional<ScriptedReply> answer(const LoggedRequest& r) {
    const std::string account = r.header("x-dev-account").value_or("");
    const std::string room = "/v1/rooms/" + std::to_string(kRoomId);
    if (r.method == "GET" && r.path == "/v1/me") {
      return ScriptedReply::json(
          200, json{{"account_id", "acct-" + account}, {"display_name", account}, {"flags", json::array()},
                    {"skin", json::array()}}
                   .dump());
    }
    if (r.method == "POST" && r.path == "/v1/rooms") return ScriptedReply::json(202, room_text());
    if (r.method == "GET" && r.path == room) return ScriptedReply::json(200, room_text());
    if (r.method == "POST" && (r.path == std::string("/v1/rooms/") + kCode + "/tickets" || r.path == room + "/seat-tickets")) {
      return ticket(account);
    }
    if (r.method == "POST" && r.path == room + "/leave") return ScriptedReply::json(204, "");
    if (r.method == "DELETE" && r.path == room) return ScriptedReply::json(204, "");
    if (r.method == "POST" && r.path == room + "/chat") return say(account, r.body);
    if (r.method == "GET" && r.path == "/v1/events") return events(r.target);
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::size_t tickets_ = 0;
  std::vector<json> chat_;

 public:
  test::RelayDouble relay;
  std::uint16_t relay_port = 0;
  ServiceDouble service;
};

// ----------------------------------------------------------------------------
// Reading the engines' snapshots

// The names in the room's member list of a state, in order.
inline std::vector<std::string> member_names(const json& state) {
  std::vector<std::string> names;
  if (!state.is_object() || !state["room_state"].is_object()) return names;
  for (const auto& m : state["room_state"].value("members", json::array())) {
    names.push_back(m.value("name", std::string("?")));
  }
  return names;
}

inline bool shows_members(const json& state, const std::vector<std::string>& wanted) {
  auto names = member_names(state);
  std::sort(names.begin(), names.end());
  auto sorted = wanted;
  std::sort(sorted.begin(), sorted.end());
  return names == sorted;
}

inline std::string names_text(const json& state) {
  std::string out;
  for (const auto& n : member_names(state)) out += (out.empty() ? "" : ",") + n;
  return "[" + out + "]";
}

// ----------------------------------------------------------------------------
// A JACK client of the test that records what an engine plays out

// With a voice, the tap also has an output port ("out") that plays a sine once
// told to sing (silence before): an engine may then take the tap ("e2e-tap") as
// its interface, recording the voice and playing into the tap.
enum class TapVoice : bool { none, sings };

class JackTap {
 public:
  static constexpr std::size_t kRing = 1 << 21;  // about 43 s at 48 kHz

  explicit JackTap(const std::string& server, TapVoice voice = TapVoice::none) {
    jack_status_t status{};
    client_ = jack_client_open("e2e-tap", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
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

// ----------------------------------------------------------------------------
// Two members in one room

// The null driver's input tone.
inline constexpr double kToneHz = 440.0;
inline constexpr double kToneDb = -40.0;

class TwoEngines : public ::testing::Test {
 protected:
  // Starts A (null driver, its 440 Hz test input sent) and B (the null driver,
  // or the JACK server when one is given). With `a_on_jack` the two change
  // places: A plays out on the JACK server and B runs on the null driver.
  void start(const test::JackDummyServer* jack = nullptr, bool a_on_jack = false) {
    EngineHostOptions a_options = world.host("ann");
    a_options.env.insert(a_env.begin(), a_env.end());
    EngineHostOptions b_options = world.host("bob");
    if (jack != nullptr) {
      EngineHostOptions& on_jack = a_on_jack ? a_options : b_options;
      on_jack.null_audio = false;
      on_jack.settings_json = R"({"mic_opened":false})";
      // JACK only: a PulseAudio server of the machine would be taken first.
      on_jack.env["PULSE_SERVER"] = "unix:/nonexistent/e2e-no-pulse";
    }
    a = std::make_unique<EngineHost>(a_options);
    b = std::make_unique<EngineHost>(b_options);
    ASSERT_EQ(a->wait_started(), "") << a->recent();
    ASSERT_EQ(b->wait_started(), "") << b->recent();
    EXPECT_EQ(outcome(a->call("audio.capture", {{"on", true}})), "ok");
    // Each plays before it enters the room, as a musician's audio runs before
    // they join.
    for (EngineHost* host : {a.get(), b.get()}) {
      const auto opened = [](const json& s) { return s["audio"].is_object(); };
      const auto settled = [](const json& s) { return s["audio"].is_object() || s["audio_error"].is_string(); };
      auto playing = host->wait_latest("state", settled, 30s);
      // A JACK server just started on a loaded machine can refuse the first
      // probe; the musician then picks the device again, and so does the test
      // (again when the next choice, too, did not open it).
      for (int again = 0; again < 3 && jack != nullptr && !(playing && opened(*playing)); ++again) {
        const json last = host->latest("state");
        std::printf("%s's audio did not open (%s): choosing the device again\n", host->label().c_str(),
                    last.is_object() ? last.value("audio_error", json()).dump().c_str() : "no state");
        const std::size_t from = host->mark();
        EXPECT_EQ(outcome(host->call("device.set", {{"input", "system"}, {"output", "system"}})), "ok");
        playing = host->wait_event("state", opened, 30s, from);
      }
      ASSERT_TRUE(playing && opened(*playing)) << host->label() << "'s audio did not open\n" << host->recent();
    }
  }

  // Scene: A opens the room, B joins by its code; both check in and each
  // snapshot's roster shows the other. `b_joined` is when B's join returned.
  void meet() {
    const json opened = a->call("room.open", {{"capacity", 5}, {"minutes", 120}}, 60s);
    ASSERT_EQ(outcome(opened), "ok") << opened.dump() << "\n" << a->recent();
    EXPECT_EQ(opened["ok"].value("code", ""), kCode);
    EXPECT_EQ(outcome(a->call("presence.set", {{"in_room", true}})), "ok");
    const json joined_b = b->call("room.join", {{"code", kCode}}, 60s);
    ASSERT_EQ(outcome(joined_b), "ok") << joined_b.dump() << "\n" << b->recent();
    b_joined = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(b->call("presence.set", {{"in_room", true}})), "ok");

    // Within 3 s of the check-in (generously more on a loaded machine: the
    // figure a musician feels is printed, not asserted on wall time).
    const auto both = [](const json& s) { return shows_members(s, {"ann", "bob"}); };
    const auto seen_a = a->wait_latest("state", both, 20s);
    const auto seen_b = b->wait_latest("state", both, 20s);
    ASSERT_TRUE(seen_a) << "ann's roster: " << names_text(a->latest("state")) << "\n"
                        << a->recent() << "relay: " << world.members().dump();
    ASSERT_TRUE(seen_b) << "bob's roster: " << names_text(b->latest("state")) << "\n"
                        << b->recent() << "relay: " << world.members().dump();
  }

  // Each member's id in the room, as the relay gave it.
  std::uint16_t id_of(const std::string& name) {
    const json m = world.member(name);
    return m.is_object() && m["id"].is_number() ? m["id"].get<std::uint16_t>() : 0;
  }

  void TearDown() override {
    // Scene: both engines released as the shell's quit does.
    if (b) expect_clean_end(*b);
    if (a) expect_clean_end(*a);
  }

  World world;
  // Added to A's environment by start() (a scene sets it before).
  std::map<std::string, std::string> a_env;
  std::unique_ptr<EngineHost> a;
  std::unique_ptr<EngineHost> b;
  std::chrono::steady_clock::time_point b_joined;
};

// The chat lines of a state whose text is `text`.
inline std::vector<json> chat_lines_saying(const json& state, const std::string& text) {
  std::vector<json> found;
  if (!state.is_object() || !state["chat"].is_object()) return found;
  for (const auto& line : state["chat"].value("lines", json::array())) {
    if (line.value("text", std::string()) == text) found.push_back(line);
  }
  return found;
}

// What a shell command (of the test's own making, no outside text in it) writes
// to its standard output.
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

// sox's reading of one channel of a WAV file from `from_s` on: RMS amplitude and
// rough frequency (negative when sox read none).
inline std::pair<double, double> sox_stat(const std::string& file, double from_s) {
  const std::string out =
      command_output("sox '" + file + "' -n remix 1 trim " + std::to_string(from_s) + " stat 2>&1");
  double rms = -1, hz = -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto value = [&] { return std::atof(line.substr(line.find(':') + 1).c_str()); };
    if (line.rfind("RMS     amplitude:", 0) == 0) rms = value();
    if (line.rfind("Rough   frequency:", 0) == 0) hz = value();
  }
  return {rms, hz};
}

// Waits until the newest `window` frames of the tap satisfy `heard`; the last
// measurement either way.
inline std::pair<bool, Tone> wait_tone(JackTap& tap, const std::function<bool(const Tone&)>& heard,
                                std::chrono::milliseconds limit, std::size_t window = 4800) {
  Tone last;
  const bool ok = test::wait_until(
      [&] {
        tap.stay_connected("tovalune");
        last = measure(tap.last(window), tap.rate());
        return heard(last);
      },
      limit);
  return {ok, last};
}

inline bool is_the_tone(const Tone& t, double db) {
  return std::abs(t.hz - kToneHz) <= 0.02 * kToneHz && std::abs(t.db - db) <= 3.0;
}
inline bool is_silent(const Tone& t) { return t.db < -80.0; }

// Sound: B, on a JACK server, plays A's tone from its output ports at the level
// its faders give it; muting A on B's mixer silences it, unmuting brings it back.
class TwoEnginesOnJack : public TwoEngines {
 protected:
  void SetUp() override {
    jack = std::make_unique<test::JackDummyServer>(48000, 64);
    if (!jack->why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << jack->why_not();
  }
  void TearDown() override {
    TwoEngines::TearDown();
    tap.reset();
  }

  // B's output on the tap, and A's tone heard there at A's fader level.
  void hear_a_on_b() {
    tap = std::make_unique<JackTap>(jack->name());
    ASSERT_TRUE(tap->open()) << "the test's JACK client did not open";
    std::string port;
    ASSERT_TRUE(test::wait_until([&] { return !(port = tap->connect_first_output("tovalune")).empty(); }, 20s))
        << "bob's output ports never appeared\n" << b->recent();
    a_id = id_of("ann");
    ASSERT_NE(a_id, 0) << world.members().dump();
    // A in the middle at 0 dB: what the faders say is the tone's own level.
    EXPECT_EQ(outcome(b->call("mixer.space", {{"auto_pan", false}})), "ok");
    EXPECT_EQ(outcome(b->call("mixer.channel", {{"source", a_id}, {"db", 0}, {"pan", 0}, {"mute", false}})), "ok");
    const auto [heard, tone] = wait_tone(*tap, [](const Tone& t) { return is_the_tone(t, kToneDb); }, 20s);
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - b_joined).count();
    ASSERT_TRUE(heard) << "bob's output " << port << ": " << tone_text(tone) << "\n"
                       << b->recent() << "relay: " << world.members().dump();
    std::printf("A's tone on B's output %.2f s after B's check-in: %s\n", after, tone_text(tone).c_str());
  }

  std::unique_ptr<test::JackDummyServer> jack;
  std::unique_ptr<JackTap> tap;
  std::uint16_t a_id = 0;
};

// The longest run of 64-frame blocks whose peak is below -80 dBFS, in blocks.
inline std::size_t longest_silence(const std::vector<float>& x) {
  std::size_t longest = 0, run = 0;
  for (std::size_t at = 0; at + 64 <= x.size(); at += 64) {
    float peak = 0;
    for (std::size_t i = at; i < at + 64; ++i) peak = std::max(peak, std::abs(x[i]));
    run = peak < 1e-4f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

}  // namespace tova::e2e
