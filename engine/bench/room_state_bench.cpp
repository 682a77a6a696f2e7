// The room's two largest messages applied on the session thread, against its
// 50 ms pass: a room state of the largest body size, and a roster completed from
// three parts of that size, each parsed and run through handle_control and the
// room update (saved strips, automatic panning, sub-streams, metronome stream).
// Reported in microseconds per message.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/src/packet.h"
#include "core/src/rt/clock.h"
#include "engine/src/session/control_drain.h"

namespace tova {
namespace {

std::shared_ptr<EngineContext> bench_context() {
  SessionInit init;
  init.relay = SocketAddress::parse("127.0.0.1", 9);
  auto ctx = std::make_shared<EngineContext>(*Session::bind(init), std::make_shared<EngineCounters>());
  ctx->room_present.store(true);
  ctx->in_room.store(true);
  return ctx;
}

// `make(n)` with as many entries as fit in MAX_CONTROL_BODY, padded with the
// blanks JSON allows after the value.
template <class Make>
std::string full_body(Make&& make) {
  std::string body;
  for (int n = 1;; ++n) {
    std::string candidate = make(n).serialize();
    if (candidate.size() > MAX_CONTROL_BODY) break;
    body = std::move(candidate);
  }
  body.resize(MAX_CONTROL_BODY, ' ');
  return body;
}

RoomSnapshot state_of(int members) {
  RoomSnapshot s;
  s.you = 1;
  s.capacity = 5;
  s.metronome.on = true;
  s.metronome.bpm = 120;
  s.metronome.of = 1;
  for (int id = 1; id <= members; ++id) {
    s.members.push_back(Presence{static_cast<std::uint16_t>(id), Spot{10, 12, Facing::down}, false});
  }
  return s;
}

msg::Roster roster_part(std::uint32_t v, std::uint8_t part, int members) {
  msg::Roster r{v, part, 3, {}};
  for (int i = 0; i < members; ++i) {
    RosterMember m;
    m.id = static_cast<std::uint16_t>(1 + part * 64 + i);
    m.name = "Member number " + std::to_string(m.id);
    m.look = "h=spiky,hc=green,i=g";
    r.members.push_back(std::move(m));
  }
  return r;
}

Control parsed(const std::string& body) { return *Control::parse(body); }

void BM_RoomStateMessage(benchmark::State& st) {
  auto ctx = bench_context();
  Session& s = *ctx->session.load();
  const std::string body = full_body([](int n) { return Control(state_of(n)); });
  for (auto _ : st) handle_control(*ctx, s, parsed(body), 1000);
  st.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_RoomStateMessage)->Unit(benchmark::kMicrosecond);

void BM_RosterCompletedFromThreeParts(benchmark::State& st) {
  auto ctx = bench_context();
  Session& s = *ctx->session.load();
  handle_control(*ctx, s, parsed(full_body([](int n) { return Control(state_of(n)); })), 1000);
  std::uint32_t v = 1;
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<std::string> parts;
    for (std::uint8_t part : {2, 0, 1}) {
      parts.push_back(full_body([&](int n) { return Control(roster_part(v, part, n)); }));
    }
    ++v;
    st.ResumeTiming();
    for (const std::string& body : parts) handle_control(*ctx, s, parsed(body), 1000);
  }
  // Time per iteration covers three messages.
  st.counters["messages"] = 3;
}
BENCHMARK(BM_RosterCompletedFromThreeParts)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova
