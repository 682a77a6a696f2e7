// The rig of the two-engine tests: the service and relay doubles as one world,
// two engine hosts meeting in its room, a JACK tap on what an engine plays, and
// readings of tones and snapshots. Each scene file includes it.

#pragma once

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
#include "tests/support/jack_tone/jack_tone.h"
#include "tests/support/real_peers/real_peers.h"
#include "tests/support/relay_double/relay_double.h"
#include "tests/support/room_world/room_world.h"
#include "tests/support/service_double/service_double.h"

namespace tova::e2e {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineHost;
using test::EngineHostOptions;
using test::member_options;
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

// The service double as the service with rooms (tests/support/room_world): dev
// accounts, a room that opens at once on the relay double, a fresh relay ticket
// for every ticket request (so a member who checks in again after a relay
// restart gets in), and the events long poll carrying the room's chat. The
// first room opened is kRoomId with the code kCode.
class World {
 public:
  World() : relay(rooms.relay()), relay_port(rooms.relay_port()) {
    service.set_responder([this](const LoggedRequest& r) { return rooms.answer(r); });
  }
  ~World() {
    rooms.close();
    service.set_responder(nullptr);
  }

  EngineHostOptions host(const std::string& account) const { return member_options(service.base_url(), account); }

  // The relay's members (see relay_double.py) now.
  json members() { return rooms.members(); }
  // The newest member record named `name` in the room, or null.
  json member(const std::string& name) { return rooms.member(name); }
  std::size_t tickets() const { return rooms.tickets(); }
  std::vector<json> chat() const { return rooms.chat(); }

  // Declared in the order they are needed: the service (and its threads) ends
  // before the rooms its answers use.
  test::RoomWorld rooms;
  test::RelayDouble& relay;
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
// Listening to an engine on JACK (tests/support/jack_tone)

using test::JackTap;
using test::TapVoice;
using test::measure;
using test::Tone;
using test::tone_text;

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
