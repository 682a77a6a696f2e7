// The hear-self round trip and the whole engine's CPU, on a JACK dummy server at
// 48 kHz with 64-frame periods (never run by the tests; takes about six minutes).
//
//   CodecDelay        the same probe signal through the room's Opus Custom
//                     encoder and decoder alone (mono, 64 frames, 96 kbit/s):
//                     the codec's share of the round trip, and a check that the
//                     block judge passes what the codec does to the signal
//   ProbeOwnLoop      the probe's output wired straight to its input: what the
//                     measurement itself adds (JACK's graph, the probe's period)
//   HearSelfRoundTrip/0, /15, /10, /6
//                     one engine in a room on the relay double with hear self on,
//                     the probe chosen as its interface; the probe clicks into
//                     the engine's input every 250 ms and finds each click in the
//                     engine's output: median, 5th and 95th percentile (ms), and
//                     the share of 64-frame output blocks that were concealed or
//                     silent while clicks were expected back; beside them what
//                     the engine's link report said meanwhile (its own stream's
//                     jitter-buffer target and fill, underruns, the relay's ping
//                     round trip). /0 at the default settings (targets: median
//                     <= 7.0 ms, <= 1 % damaged); /15, /10 and /6 with the queue
//                     cap (the largest jitter target) at that many ms: the curve
//                     of latency against damage (target at 6 ms: <= 2 % damaged)
//   EngineCpu/1, /4   the engine process's user and system CPU time over 30 s
//                     per 64-frame period, alone in the room (its own stream
//                     coming back, as above) and with three more members playing
//                     their test tone on the null driver (target <= 73 us with
//                     one member, goal 62 us), and the wake-ups of its callbacks'
//                     threads per period (their voluntary context switches)
//
// Every run also says how steady the device clock was (the dummy driver is a
// timer: on a busy machine its periods stall and then catch up).
//
// Nothing is subtracted from the round trip: it holds the probe's own loop, the
// engine's two callbacks, the codec, the relay double's turnaround on loopback
// and the jitter buffer's target. Knobs: TOVA_BENCH_CLICKS (at least 200 for
// the figures; default 240), TOVA_BENCH_REALTIME=0 (JACK as the tests run it,
// without real-time priority), TOVA_BENCH_DUMP=PATH (each click's lag and the
// recording), TOVA_BENCH_KEEP_LOG=PATH (the engine's log when a run fails).

#include <jack/jack.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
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

// Real-time scheduling, as a musician's JACK runs (where the system allows it;
// otherwise JACK runs plainly and says so on its own output);
// TOVA_BENCH_REALTIME=0 runs the server as the tests do.
bool realtime() {
  const char* v = std::getenv("TOVA_BENCH_REALTIME");
  return v == nullptr || std::string(v) != "0";
}

test::JackDummyServer& jack_server() {
  static test::JackDummyServer server(PROBE_RATE, BLOCK_FRAMES,
                                      realtime() ? test::JackScheduling::realtime : test::JackScheduling::plain);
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

// With TOVA_BENCH_DUMP=PATH: every click's lag in PATH.lags (index, found,
// lag in ms, correlation) and the recording in PATH.f32 (raw 32-bit floats at
// 48 kHz, the first click at the frame PATH.lags names), for a closer look.
void dump(const RoundTrip& rt, const ClickProbe& probe, std::uint64_t recorded) {
  const char* path = std::getenv("TOVA_BENCH_DUMP");
  if (path == nullptr) return;
  std::ofstream lags(std::string(path) + ".lags");
  lags << "# first click at frame " << probe.first_click().value_or(0) << "\n";
  for (const auto& c : rt.clicks) {
    lags << c.index << " " << c.found << " " << c.lag_frames * 1000.0 / PROBE_RATE << " " << c.correlation << "\n";
  }
  std::ofstream raw(std::string(path) + ".f32", std::ios::binary);
  raw.write(reinterpret_cast<const char*>(probe.recorded().data()),
            static_cast<std::streamsize>(std::min<std::uint64_t>(recorded, probe.recorded().size()) * sizeof(float)));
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
  state.counters["realtime"] = realtime() ? 1 : 0;
  state.counters["device_longest_gap_ms"] = static_cast<double>(probe.longest_gap_us()) / 1000.0;
  state.counters["device_late_pct"] =
      100.0 * static_cast<double>(probe.late_periods()) / std::max<double>(1.0, static_cast<double>(probe.frames() / BLOCK_FRAMES));
}

// The JACK server, or nothing when it could not start (the run skipped).
test::JackDummyServer* running_server(benchmark::State& state) {
  auto& server = jack_server();
  if (!server.why_not().empty()) {
    state.SkipWithError(server.why_not().c_str());
    return nullptr;
  }
  return &server;
}

// A round trip measured, and the frames the probe had recorded for it.
struct Measured {
  RoundTrip rt;
  std::uint64_t recorded = 0;
};

// Plays `clicks` clicks through whatever the probe is wired to, stops the
// probe and reports the round trip as the iteration's time; nothing (the run
// skipped) when the probe stalled.
std::optional<Measured> measure_round_trip(benchmark::State& state, ClickProbe& probe, std::uint32_t clicks) {
  if (!play_clicks(probe, clicks)) {
    state.SkipWithError("the JACK server stopped running the probe");
    return std::nullopt;
  }
  const std::uint64_t recorded = probe.frames();
  probe.stop();
  const RoundTrip rt = analyse(probe.recorded(), recorded, *probe.first_click(), clicks);
  state.SetIterationTime(rt.median_ms / 1000.0);
  report(state, rt, clicks, probe);
  return Measured{rt, recorded};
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
  if (running_server(state) == nullptr) return;
  const std::uint32_t clicks = click_count();
  for (auto _ : state) {
    ClickProbe probe("tovalune-probe-loop", run_seconds(clicks));
    if (!probe.start()) {
      state.SkipWithError(probe.why_not().c_str());
      return;
    }
    probe.play();
    if (jack_connect(probe.client(), probe.out_port().c_str(), probe.in_port().c_str()) != 0) {
      state.SkipWithError("the probe's output could not be wired to its input");
      return;
    }
    std::this_thread::sleep_for(500ms);
    if (!measure_round_trip(state, probe, clicks)) return;
  }
}
BENCHMARK(BM_ProbeOwnLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A real relay is a compiled program on a machine of its own; the double is
// Python on this one, sharing it with everything else. With real-time JACK its
// threads (the child python3 of this process) get real-time priority as well,
// below the audio threads, so the room's turnaround is not the machine's load.
void relay_threads_realtime() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(proc.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.substr(open + 1, close - open - 1) != "python3") continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent) || parent != ::getpid()) continue;
    for (const auto& task : fs::directory_iterator(proc.path() / "task", ec)) {
      sched_param p{};
      p.sched_priority = 2;
      (void)::sched_setscheduler(static_cast<pid_t>(std::stol(task.path().filename().string())), SCHED_FIFO, &p);
    }
  }
}

// ---------------------------------------------------------------------------
// The room: the relay double relaying on loopback, and the service double
// handing out a fresh ticket into the relay's running room on every ticket
// request, each naming the member who asked.

struct RelayRoom {
  test::RelayDouble relay;
  test::ServiceDouble service;
  int port = 0;

  RelayRoom() {
    port = relay.call({{"cmd", "udp_open"}})["port"].get<int>();
    relay.call({{"cmd", "auto"}});
    if (realtime()) relay_threads_realtime();
    service.set_responder([this](const test::LoggedRequest& r) { return answer(r); });
  }
  ~RelayRoom() { service.set_responder(nullptr); }
  RelayRoom(const RelayRoom&) = delete;
  RelayRoom& operator=(const RelayRoom&) = delete;

  std::optional<test::ScriptedReply> answer(const test::LoggedRequest& r) {
    const std::string account = r.header("x-dev-account").value_or("");
    const std::string room = "/v1/rooms/" + std::to_string(ROOM_ID);
    if (r.method == "GET" && r.path == "/v1/me") {
      return test::ScriptedReply::json(200, json{{"account_id", "acct-" + account},
                                                 {"display_name", account},
                                                 {"flags", json::array()},
                                                 {"skin", json::array()}}
                                                .dump());
    }
    if (r.method == "GET" && r.path == room) {
      return test::ScriptedReply::json(200, json{{"capacity", 5},
                                                 {"code", ROOM_CODE},
                                                 {"id", ROOM_ID},
                                                 {"minutes", 120},
                                                 {"open", true},
                                                 {"public", false},
                                                 {"region", "taiwan"},
                                                 {"state", "open"}}
                                                .dump());
    }
    if (r.method == "POST" && r.path == std::string("/v1/rooms/") + ROOM_CODE + "/tickets") return ticket(account);
    if (r.method == "GET" && r.path == "/v1/events") {
      // A quiet room: the long poll is held a while and comes back empty.
      std::this_thread::sleep_for(1500ms);
      return test::ScriptedReply::json(200, R"({"cursor":"0"})");
    }
    return std::nullopt;
  }

  test::ScriptedReply ticket(const std::string& account) {
    const auto expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(4))
                             .count();
    const json minted = relay.call({{"cmd", "mint_ticket"}, {"expires_ms", expires}, {"code", ROOM_CODE},
                                    {"room", ROOM_CODE}, {"name", account}});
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
std::unique_ptr<test::EngineHost> start_member(RelayRoom& room, int n, bool jack, std::string& why,
                                               int queue_cap_ms = 0) {
  test::EngineHostOptions o;
  o.api_url = room.service.base_url();
  o.dev_account = "bench-member-" + std::to_string(n);
  o.label = "member " + std::to_string(n);
  o.null_audio = !jack;
  o.settings_json = R"({"mic_opened":true})";
  // Only JACK: a PulseAudio server of the desktop would be preferred to it.
  o.env = {{"PULSE_SERVER", "unix:/nonexistent/tovalune-bench"}};
  if (queue_cap_ms > 0) o.env["TOVALUNE_HOST_QUEUE_CAP_MS"] = std::to_string(queue_cap_ms);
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

// The link report's stream entries (the "meters" event carries the report).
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

std::string port_list(jack_client_t* c) {
  std::string out;
  if (const char** ports = jack_get_ports(c, nullptr, nullptr, 0)) {
    for (const char** p = ports; *p != nullptr; ++p) out += std::string(out.empty() ? "" : ", ") + *p;
    jack_free(ports);
  }
  return out;
}

// The end of an engine's log (all of it into TOVA_BENCH_KEEP_LOG when set).
std::string log_tail(const test::EngineHost& host) {
  const std::string log = host.log_text();
  if (const char* keep = std::getenv("TOVA_BENCH_KEEP_LOG")) std::ofstream(keep) << log;
  return "its log ends: " + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

// User and system CPU seconds of a running process, as getrusage would give
// them to the process itself (all its threads; the kernel's tick accounting),
// and the share of them spent on its real-time threads: with real-time JACK
// those are the process threads of its JACK clients, which run the engine's
// two callbacks.
struct CpuTimes {
  double user = 0.0, system = 0.0, realtime_threads = 0.0;
  // Context switches of the real-time threads: each voluntary one is a wake-up.
  unsigned long long realtime_voluntary = 0, realtime_involuntary = 0;
  int realtime_thread_count = 0;
};

// Voluntary and involuntary context switches of one thread (its status file).
struct Switches {
  unsigned long long voluntary = 0, involuntary = 0;
};

Switches switches_of(const std::filesystem::path& task) {
  std::ifstream f(task / "status");
  Switches s;
  std::string line;
  while (std::getline(f, line)) {
    const auto value = [&line] { return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10); };
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntary = value();
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.involuntary = value();
  }
  return s;
}

// Fields 14 (utime), 15 (stime) and 41 (policy) of a /proc stat line.
bool read_stat(const std::filesystem::path& path, unsigned long long& utime, unsigned long long& stime, int& policy) {
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 13; ++i) rest >> field;
  if (!(rest >> utime >> stime)) return false;
  for (int i = 16; i <= 40; ++i) rest >> field;
  policy = 0;
  rest >> policy;
  return true;
}

std::optional<CpuTimes> cpu_of(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  unsigned long long utime = 0, stime = 0;
  int policy = 0;
  if (!read_stat(proc / "stat", utime, stime, policy)) return std::nullopt;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  CpuTimes t{utime / tick, stime / tick, 0.0};
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    unsigned long long u = 0, s = 0;
    int p = 0;
    if (!read_stat(task.path() / "stat", u, s, p) || (p != SCHED_FIFO && p != SCHED_RR)) continue;
    t.realtime_threads += (u + s) / tick;
    const Switches sw = switches_of(task.path());
    t.realtime_voluntary += sw.voluntary;
    t.realtime_involuntary += sw.involuntary;
    ++t.realtime_thread_count;
  }
  return t;
}

// The measured member's engine on the JACK server, wired to a probe, with
// `others` more members on the null driver; the own stream comes back.
struct Session {
  RelayRoom room;
  std::unique_ptr<ClickProbe> probe;
  std::unique_ptr<test::EngineHost> measured;
  std::vector<std::unique_ptr<test::EngineHost>> others;
  std::string why;

  // `queue_cap_ms` 0: the measured member's default queue cap.
  Session(int others_count, double seconds, int queue_cap_ms = 0) {
    probe = std::make_unique<ClickProbe>("tovalune-probe", seconds);
    if (!probe->start()) {
      why = probe->why_not();
      return;
    }
    measured = start_member(room, 0, true, why, queue_cap_ms);
    if (!measured) return;
    // The member chooses the probe as its interface, and the engine wires its
    // own ports to it (its input to the probe's output, its output to the
    // probe's input). On a loaded machine the device list may fail to read the
    // probe once; the member then chooses again.
    jack_client_t* c = probe->client();
    const auto wired = [&] {
      return jack_port_connected(jack_port_by_name(c, probe->out_port().c_str())) > 0 &&
             jack_port_connected(jack_port_by_name(c, probe->in_port().c_str())) > 0;
    };
    bool chosen = false;
    for (int attempt = 0; attempt < 4 && !chosen; ++attempt) {
      (void)measured->call("device.set", {{"input", "tovalune-probe"}, {"output", "tovalune-probe"}});
      chosen = test::wait_until(wired, 20s);
    }
    if (!chosen) {
      why = "the engine never opened the probe as its device; ports: " + port_list(c) + "; " + log_tail(*measured);
      return;
    }
    probe->play();
    for (int i = 1; i <= others_count; ++i) {
      auto host = start_member(room, i, false, why);
      if (!host) return;
      others.push_back(std::move(host));
    }
    // The own stream comes back, and so does every other member's.
    const std::size_t streams = static_cast<std::size_t>(others_count) + 1;
    if (!measured->wait_latest(
            "meters",
            [&](const json& d) {
              const json* s = find_streams(d);
              if (s == nullptr || s->size() < streams) return false;
              return own_stream(d).has_value();
            },
            60s)) {
      why = "the engine never played its own stream back: " + measured->latest("meters").dump().substr(0, 1500) +
            "; " + log_tail(*measured);
      return;
    }
    std::this_thread::sleep_for(SETTLE);
  }
};

// The session on the running JACK server for one iteration, the probe
// playing for `seconds`; nothing (the run skipped) when the server or the
// session could not start.
std::unique_ptr<Session> open_session(benchmark::State& state, int others_count, double seconds,
                                      int queue_cap_ms = 0) {
  if (running_server(state) == nullptr) return nullptr;
  auto session = std::make_unique<Session>(others_count, seconds, queue_cap_ms);
  if (!session->why.empty()) {
    state.SkipWithError(session->why.c_str());
    return nullptr;
  }
  return session;
}

void BM_HearSelfRoundTrip(benchmark::State& state) {
  const std::uint32_t clicks = click_count();
  const int queue_cap_ms = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto session = open_session(state, 0, 120.0 + run_seconds(clicks), queue_cap_ms);
    if (!session) return;
    ClickProbe& probe = *session->probe;
    const std::size_t mark = session->measured->mark();
    const auto measured = measure_round_trip(state, probe, clicks);
    if (!measured) return;
    dump(measured->rt, probe, measured->recorded);
    // What the engine says of its own stream meanwhile (the link report of its
    // "meters" events): the jitter buffer's target and fill, its underruns, and
    // the round trip of its pings through the relay.
    std::vector<double> targets, fill_low, fill_high, rtts;
    std::optional<json> first_own, last_own;
    for (const json& d : session->measured->events("meters", mark)) {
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
    state.counters["queue_cap_ms"] = queue_cap_ms > 0 ? queue_cap_ms : 25;
    if (first_own && last_own) {
      state.counters["underruns"] = (*last_own).value("underruns", 0.0) - (*first_own).value("underruns", 0.0);
      state.counters["skipped"] = (*last_own).value("skipped", 0.0) - (*first_own).value("skipped", 0.0);
    }
  }
}
BENCHMARK(BM_HearSelfRoundTrip)
    ->Arg(0)
    ->Arg(15)
    ->Arg(10)
    ->Arg(6)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_EngineCpu(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double window = std::chrono::duration<double>(CPU_WINDOW).count();
    const auto session = open_session(state, members - 1, 120.0 + window);
    if (!session) return;
    const pid_t pid = session->measured->pid();
    const std::uint64_t frames_before = session->probe->frames();
    const auto before = cpu_of(pid);
    std::this_thread::sleep_for(CPU_WINDOW);
    const auto after = cpu_of(pid);
    const std::uint64_t periods = (session->probe->frames() - frames_before) / BLOCK_FRAMES;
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
    // Threads that ended within the window take their share with them; the
    // callbacks' threads live as long as the device stays open.
    state.counters["callback_threads_us"] =
        (after->realtime_threads - before->realtime_threads) * 1e6 / static_cast<double>(periods);
    // A thread that ended within the window takes its switches with it, one
    // that started brings all of its own: the callbacks' threads do neither.
    state.counters["callback_threads"] = after->realtime_thread_count;
    state.counters["wakeups_per_period"] =
        static_cast<double>(after->realtime_voluntary - before->realtime_voluntary) / static_cast<double>(periods);
    state.counters["preempted_per_period"] =
        static_cast<double>(after->realtime_involuntary - before->realtime_involuntary) / static_cast<double>(periods);
  }
}
BENCHMARK(BM_EngineCpu)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova::bench
