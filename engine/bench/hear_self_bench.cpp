// The hear-self round trip and the whole engine's CPU, on a JACK dummy server at
// 48 kHz with 64-frame periods (never run by the tests; takes about four minutes).
//
//   CodecDelay        the same probe signal through the room's Opus Custom
//                     encoder and decoder alone (mono, 64 frames, 96 kbit/s):
//                     the codec's share of the round trip, and a check that the
//                     block judge passes what the codec does to the signal
//   ProbeOwnLoop      the probe's output wired straight to its input: what the
//                     measurement itself adds (JACK's graph, the probe's period)
//   HearSelfRoundTrip one engine in a room on the relay double with hear self on;
//                     the probe clicks into the engine's input every 250 ms and
//                     finds each click in the engine's output: median, 5th and
//                     95th percentile (ms), and the share of 64-frame output
//                     blocks that were concealed or silent while clicks were
//                     expected back (target: median <= 6.0 ms, <= 1 % damaged)
//   EngineCpu/1, /4   the engine process's user + system CPU time over 30 s per
//                     64-frame period, alone in the room (its own stream coming
//                     back, as above) and with three more members playing their
//                     test tone on the null driver (target <= 62 us)
//
// Nothing is subtracted from the round trip: it holds the probe's own loop, the
// engine's two callbacks, the codec, the relay double's turnaround on loopback
// and the jitter buffer's target. TOVA_BENCH_CLICKS sets the number of clicks
// (at least 200 for the figures; default 240).

#include <benchmark/benchmark.h>

#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/src/opus.h"
#include "engine/bench/hear_self/click_probe.h"
#include "tests/support/audio_servers/audio_servers.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/relay_double/relay_double.h"
#include "tests/support/service_double/service_double.h"

namespace tova::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* ROOM_CODE = "HSLF22";
constexpr std::int64_t ROOM_ID = 77;
// After the room is entered: the jitter buffer holds its start-up target (10 ms)
// until 200 arrivals, then comes down by 2 ms a second to what the arrivals ask.
constexpr auto SETTLE = 15s;
constexpr auto CPU_WINDOW = 30s;

std::uint32_t click_count() {
  const char* v = std::getenv("TOVA_BENCH_CLICKS");
  const long n = v != nullptr ? std::strtol(v, nullptr, 10) : 240;
  return static_cast<std::uint32_t>(n > 0 ? n : 240);
}

test::JackDummyServer& jack_server() {
  static test::JackDummyServer server(PROBE_RATE, BLOCK_FRAMES);
  return server;
}

double run_seconds(std::uint32_t clicks) { return 5.0 + clicks * (CLICK_SPACING / double(PROBE_RATE)) + 2.0; }

// Lets the probe play `clicks` clicks and waits until the last one had time to
// come back; false when the probe stalled.
bool play_clicks(ClickProbe& probe, std::uint32_t clicks) {
  probe.arm(clicks);
  const std::uint64_t until = *probe.first_click() + std::uint64_t{clicks} * CLICK_SPACING + SEARCH_FRAMES + CLICK_FRAMES;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(run_seconds(clicks) * 3);
  while (probe.frames() < until) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void report(benchmark::State& state, const RoundTrip& rt, std::uint32_t clicks, const ClickProbe& probe) {
  state.counters["clicks"] = clicks;
  state.counters["found"] = rt.found;
  state.counters["median_ms"] = rt.median_ms;
  state.counters["p5_ms"] = rt.p5_ms;
  state.counters["p95_ms"] = rt.p95_ms;
  state.counters["min_ms"] = rt.min_ms;
  state.counters["max_ms"] = rt.max_ms;
  state.counters["blocks"] = static_cast<double>(rt.verdicts.blocks);
  state.counters["damaged_pct"] = rt.verdicts.damaged_pct();
  state.counters["silent_pct"] = rt.verdicts.silent_pct();
  state.counters["concealed_pct"] = rt.verdicts.concealed_pct();
  state.counters["gain"] = rt.gain;
  state.counters["uneven_periods"] = static_cast<double>(probe.uneven_periods());
}

void BM_CodecDelay(benchmark::State& state) {
  const std::uint32_t clicks = 40;
  const std::uint64_t first = 4800;
  const std::uint64_t frames = first + std::uint64_t{clicks} * CLICK_SPACING + SEARCH_FRAMES + CLICK_FRAMES + 4800;
  auto encoder = OpusEncoder::create(OPUS_ROOM_FRAME, 1);
  auto decoder = OpusDecoder::create(OPUS_ROOM_FRAME, 1);
  if (!encoder || !decoder) {
    state.SkipWithError("no Opus Custom codec");
    return;
  }
  for (auto _ : state) {
    std::vector<float> decoded(frames, 0.0f);
    std::array<float, OPUS_ROOM_FRAME> in{};
    std::array<std::uint8_t, 64> packet{};
    for (std::uint64_t at = 0; at + OPUS_ROOM_FRAME <= frames; at += OPUS_ROOM_FRAME) {
      for (std::uint32_t i = 0; i < OPUS_ROOM_FRAME; ++i) in[i] = probe_signal(at + i, first, clicks);
      const int n = encoder->encode(in, packet, encoder->budget());
      if (n <= 0 || decoder->decode(std::span(packet.data(), static_cast<std::size_t>(n)),
                                    std::span(decoded.data() + at, OPUS_ROOM_FRAME)) != int(OPUS_ROOM_FRAME)) {
        state.SkipWithError("the codec failed on the probe signal");
        return;
      }
    }
    const RoundTrip rt = analyse(decoded, frames, first, clicks);
    state.SetIterationTime(rt.median_ms / 1000.0);
    state.counters["median_ms"] = rt.median_ms;
    state.counters["found"] = rt.found;
    state.counters["gain"] = rt.gain;
    state.counters["blocks"] = static_cast<double>(rt.verdicts.blocks);
    state.counters["damaged_pct"] = rt.verdicts.damaged_pct();
  }
}
BENCHMARK(BM_CodecDelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ProbeOwnLoop(benchmark::State& state) {
  auto& server = jack_server();
  if (!server.why_not().empty()) {
    state.SkipWithError(server.why_not().c_str());
    return;
  }
  const std::uint32_t clicks = click_count();
  for (auto _ : state) {
    ClickProbe probe("tovalune-probe-loop", run_seconds(clicks));
    if (!probe.start()) {
      state.SkipWithError(probe.why_not().c_str());
      return;
    }
    if (jack_connect(probe.client(), probe.out_port().c_str(), probe.in_port().c_str()) != 0) {
      state.SkipWithError("the probe's output could not be wired to its input");
      return;
    }
    std::this_thread::sleep_for(500ms);
    if (!play_clicks(probe, clicks)) {
      state.SkipWithError("the JACK server stopped running the probe");
      return;
    }
    const std::uint64_t recorded = probe.frames();
    probe.stop();
    const RoundTrip rt = analyse(probe.recorded(), recorded, *probe.first_click(), clicks);
    state.SetIterationTime(rt.median_ms / 1000.0);
    report(state, rt, clicks, probe);
  }
}
BENCHMARK(BM_ProbeOwnLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The room: the relay double relaying on loopback, and the service double
// handing out its tickets for the room's code, one fresh ticket per check-in.

struct RelayRoom {
  test::ServiceDouble service;
  test::RelayDouble relay;
  int port = 0;

  explicit RelayRoom(int check_ins) {
    port = relay.call({{"cmd", "udp_open"}})["port"].get<int>();
    relay.call({{"cmd", "auto"}});
    service.set_default("GET", "/v1/rooms/" + std::to_string(ROOM_ID),
                        test::ScriptedReply::json(200, json{{"capacity", 5},
                                                            {"code", ROOM_CODE},
                                                            {"id", ROOM_ID},
                                                            {"minutes", 120},
                                                            {"open", true},
                                                            {"public", false},
                                                            {"region", "hongkong"},
                                                            {"state", "open"}}
                                                           .dump()));
    const std::string path = std::string("/v1/rooms/") + ROOM_CODE + "/tickets";
    for (int i = 0; i < check_ins; ++i) service.script("POST", path, ticket());
    service.set_default("POST", path, ticket());
  }

  test::ScriptedReply ticket() {
    const auto expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(4))
                             .count();
    const json minted = relay.call({{"cmd", "mint_ticket"}, {"expires_ms", expires}, {"code", ROOM_CODE}});
    return test::ScriptedReply::json(200, json{{"connection_key", minted["key_b64"]},
                                               {"expires_at", "2099-01-01T00:00:00+00:00"},
                                               {"host", false},
                                               {"relay", "127.0.0.1:" + std::to_string(port)},
                                               {"room_id", ROOM_ID},
                                               {"ticket", minted["ticket_b64"]}}
                                              .dump());
  }
};

// One member's engine in a host of its own: on the JACK server with hear self
// on (the measured one), or on the null driver playing its 440 Hz test input
// (the others).
std::unique_ptr<test::EngineHost> start_member(RelayRoom& room, int n, bool jack, std::string& why) {
  test::EngineHostOptions o;
  o.api_url = room.service.base_url();
  o.dev_account = "bench-member-" + std::to_string(n);
  o.label = "member " + std::to_string(n);
  o.null_audio = !jack;
  o.settings_json = R"({"mic_opened":true})";
  // Only JACK: a PulseAudio server of the desktop would be preferred to it.
  o.env = {{"PULSE_SERVER", "unix:/nonexistent/tovalune-bench"}};
  auto host = std::make_unique<test::EngineHost>(o);
  why = host->wait_started();
  if (!why.empty()) return nullptr;
  const auto fails = [&](const json& r, const char* what) {
    if (r.contains("ok")) return false;
    why = std::string(what) + ": " + r.dump() + "; " + host->recent();
    return true;
  };
  if (fails(host->call("audio.capture", {{"on", true}}), "audio.capture") ||
      fails(host->call("room.join", {{"code", ROOM_CODE}}, 60s), "room.join") ||
      fails(host->call("presence.set", {{"in_room", true}, {"joined", true}}), "presence.set") ||
      (jack && fails(host->call("mixer.space", {{"hear_self", true}}), "mixer.space"))) {
    return nullptr;
  }
  return host;
}

// The link report's stream entries of a state snapshot, wherever it keeps them.
const json* find_streams(const json& j) {
  if (j.is_object()) {
    if (const auto it = j.find("streams"); it != j.end() && it->is_array()) return &*it;
    for (const auto& [k, v] : j.items()) {
      if (const json* found = find_streams(v)) return found;
    }
  }
  return nullptr;
}

const json* find_key(const json& j, const std::string& key) {
  if (j.is_object()) {
    if (const auto it = j.find(key); it != j.end()) return &*it;
    for (const auto& [k, v] : j.items()) {
      if (const json* found = find_key(v, key)) return found;
    }
  }
  return nullptr;
}

std::optional<json> own_stream(const json& state) {
  const json* streams = find_streams(state);
  if (streams == nullptr) return std::nullopt;
  for (const auto& s : *streams) {
    if (s.value("own", false)) return s;
  }
  return std::nullopt;
}

bool jack_ports_there(jack_client_t* c, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (jack_port_by_name(c, n) == nullptr) return false;
  }
  return true;
}

std::string port_list(jack_client_t* c) {
  std::string out;
  if (const char** ports = jack_get_ports(c, nullptr, nullptr, 0)) {
    for (const char** p = ports; *p != nullptr; ++p) out += std::string(out.empty() ? "" : ", ") + *p;
    jack_free(ports);
  }
  return out;
}

// User and system CPU seconds of a running process, as getrusage would give
// them to the process itself (all its threads; the kernel's tick accounting).
struct CpuTimes {
  double user = 0.0, system = 0.0;
};
std::optional<CpuTimes> cpu_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  unsigned long long utime = 0, stime = 0;
  if (!(rest >> utime >> stime)) return std::nullopt;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return CpuTimes{utime / tick, stime / tick};
}

// The measured member's engine on the JACK server, wired to a probe, with
// `others` more members on the null driver; the own stream comes back.
struct Session {
  RelayRoom room;
  std::unique_ptr<ClickProbe> probe;
  std::unique_ptr<test::EngineHost> measured;
  std::vector<std::unique_ptr<test::EngineHost>> others;
  std::string why;

  Session(int others_count, double seconds) : room((others_count + 1) * 4) {
    probe = std::make_unique<ClickProbe>("tovalune-probe", seconds);
    if (!probe->start()) {
      why = probe->why_not();
      return;
    }
    measured = start_member(room, 0, true, why);
    if (!measured) return;
    jack_client_t* c = probe->client();
    if (!test::wait_until([&] { return jack_ports_there(c, {"tovalune-in:inport 0", "tovalune-out:outport 0"}); },
                          60s)) {
      why = "the engine's JACK ports never came: " + measured->recent();
      return;
    }
    // The probe is the instrument on the first input; both output channels
    // come back summed into the probe's input.
    const std::string out = probe->out_port(), in = probe->in_port();
    for (const auto& [from, to] : {std::pair<std::string, std::string>{out, "tovalune-in:inport 0"},
                                   {"tovalune-out:outport 0", in},
                                   {"tovalune-out:outport 1", in}}) {
      if (jack_port_by_name(c, from.c_str()) == nullptr) continue;  // a mono output
      // Refused while the engine's client is registered but not yet active.
      int rc = 0;
      (void)test::wait_until(
          [&] {
            rc = jack_connect(c, from.c_str(), to.c_str());
            return rc == 0 || rc == EEXIST;
          },
          20s);
      if (rc != 0 && rc != EEXIST) {
        why = "the probe could not wire " + from + " to " + to + " (" + std::to_string(rc) + "); ports: " + port_list(c);
        return;
      }
    }
    for (int i = 1; i <= others_count; ++i) {
      auto host = start_member(room, i, false, why);
      if (!host) return;
      others.push_back(std::move(host));
    }
    // The own stream comes back, and so does every other member's.
    const std::size_t streams = static_cast<std::size_t>(others_count) + 1;
    if (!measured->wait_latest(
            "state",
            [&](const json& d) {
              const json* s = find_streams(d);
              if (s == nullptr || s->size() < streams) return false;
              return own_stream(d).has_value();
            },
            60s)) {
      const std::string log = measured->log_text();
      why = "the engine never played its own stream back: " + measured->latest("state").dump().substr(0, 1500) +
            "; its log ends: " + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
      return;
    }
    std::this_thread::sleep_for(SETTLE);
  }
};

void BM_HearSelfRoundTrip(benchmark::State& state) {
  auto& server = jack_server();
  if (!server.why_not().empty()) {
    state.SkipWithError(server.why_not().c_str());
    return;
  }
  const std::uint32_t clicks = click_count();
  for (auto _ : state) {
    Session session(0, 120.0 + run_seconds(clicks));
    if (!session.why.empty()) {
      state.SkipWithError(session.why.c_str());
      return;
    }
    ClickProbe& probe = *session.probe;
    const std::size_t mark = session.measured->mark();
    if (!play_clicks(probe, clicks)) {
      state.SkipWithError("the JACK server stopped running the probe");
      return;
    }
    const std::uint64_t recorded = probe.frames();
    probe.stop();
    const RoundTrip rt = analyse(probe.recorded(), recorded, *probe.first_click(), clicks);
    state.SetIterationTime(rt.median_ms / 1000.0);
    report(state, rt, clicks, probe);
    // What the engine says of its own stream meanwhile: the jitter buffer's
    // target and fill, its underruns, and the round trip of its pings.
    std::vector<double> targets, fill_low, fill_high, rtts;
    std::optional<json> first_own, last_own;
    for (const json& d : session.measured->events("state", mark)) {
      const auto own = own_stream(d);
      if (!own) continue;
      if (!first_own) first_own = own;
      last_own = own;
      if ((*own)["target_ms"].is_number()) targets.push_back((*own)["target_ms"].get<double>());
      if ((*own)["queue_ms"].is_array()) {
        fill_low.push_back((*own)["queue_ms"][0].get<double>());
        fill_high.push_back((*own)["queue_ms"][1].get<double>());
      }
      if (const json* rtt = find_key(d, "rtt_ms"); rtt != nullptr && rtt->is_number()) rtts.push_back(rtt->get<double>());
    }
    const auto mid = [](std::vector<double> v) {
      if (v.empty()) return -1.0;
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    state.counters["jb_target_ms"] = mid(targets);
    state.counters["jb_fill_min_ms"] = mid(fill_low);
    state.counters["jb_fill_max_ms"] = mid(fill_high);
    state.counters["relay_rtt_ms"] = mid(rtts);
    if (first_own && last_own) {
      state.counters["underruns"] = (*last_own).value("underruns", 0.0) - (*first_own).value("underruns", 0.0);
      state.counters["skipped"] = (*last_own).value("skipped", 0.0) - (*first_own).value("skipped", 0.0);
    }
  }
}
BENCHMARK(BM_HearSelfRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EngineCpu(benchmark::State& state) {
  auto& server = jack_server();
  if (!server.why_not().empty()) {
    state.SkipWithError(server.why_not().c_str());
    return;
  }
  const int members = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double window = std::chrono::duration<double>(CPU_WINDOW).count();
    Session session(members - 1, 120.0 + window);
    if (!session.why.empty()) {
      state.SkipWithError(session.why.c_str());
      return;
    }
    const pid_t pid = session.measured->pid();
    const std::uint64_t frames_before = session.probe->frames();
    const auto before = cpu_of(pid);
    std::this_thread::sleep_for(CPU_WINDOW);
    const auto after = cpu_of(pid);
    const std::uint64_t periods = (session.probe->frames() - frames_before) / BLOCK_FRAMES;
    if (!before || !after || periods == 0) {
      state.SkipWithError("the engine's CPU time could not be read");
      return;
    }
    const double user_us = (after->user - before->user) * 1e6 / static_cast<double>(periods);
    const double system_us = (after->system - before->system) * 1e6 / static_cast<double>(periods);
    state.SetIterationTime((user_us + system_us) / 1e6);
    state.counters["members"] = members;
    state.counters["periods"] = static_cast<double>(periods);
    state.counters["cpu_us_per_period"] = user_us + system_us;
    state.counters["user_us"] = user_us;
    state.counters["system_us"] = system_us;
  }
}
BENCHMARK(BM_EngineCpu)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova::bench
