// The session thread's check-in work per pass, against its 50 ms pass: one drain
// of a full control ring (16 opened bodies of the largest size, each a roster
// that parses and leads to the member line), and one register_loop pass of a
// member already checked in. Reported in microseconds per drain or pass.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/src/rt/clock.h"
#include "engine/src/session/checkin.h"
#include "engine/src/session/control_drain.h"

namespace tova {
namespace {

std::shared_ptr<EngineContext> bench_context() {
  SessionInit init;
  init.relay = SocketAddress::parse("127.0.0.1", 9);
  auto ctx = std::make_shared<EngineContext>(*Session::bind(init), std::make_shared<EngineCounters>());
  ctx->room_present.store(true);
  return ctx;
}

// A roster body of exactly MAX_CONTROL_BODY bytes: members up to the limit, then
// the blanks JSON allows after the value.
std::string full_roster_body() {
  std::string members;
  std::string body;
  for (int id = 1;; ++id) {
    std::string next = members + (members.empty() ? "" : ",") + R"({"id":)" + std::to_string(id) +
                       R"(,"name":"Member number )" + std::to_string(id) + R"(","look":"h=spiky,hc=green,i=bass"})";
    std::string candidate = R"({"type":"roster","v":1,"part":0,"of":1,"members":[)" + next + "]}";
    if (candidate.size() > MAX_CONTROL_BODY) break;
    members = std::move(next);
    body = std::move(candidate);
  }
  body.resize(MAX_CONTROL_BODY, ' ');
  return body;
}

void BM_DrainFullControlRing(benchmark::State& state) {
  auto ctx = bench_context();
  auto session = ctx->session.load();
  RoomView view;
  view.you = 1;
  for (std::uint16_t id = 1; id <= 8; ++id) {
    RoomMember m;
    m.id = id;
    m.name = "Member number " + std::to_string(id);
    view.members.push_back(m);
  }
  session->room_view.set(view);
  ControlRing ring = make_control_ring();
  {
    const std::lock_guard lock(ctx->control_ring_mutex);
    ctx->control_ring_handoff = std::move(ring.consumer);
  }
  ManualClock clock;
  CheckinEnv env;
  env.clock = &clock;
  ControlRingState ring_state;
  drain_control_ring(*ctx, ring_state, env);  // takes the consumer
  const std::string body = full_roster_body();
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  for (std::size_t i = 0; i < ControlRingStorage::CAPACITY; ++i) ring.producer.push(session->generation, 0, bytes, 1);
  drain_control_ring(*ctx, ring_state, env);  // writes the member line once

  for (auto _ : state) {
    for (std::size_t i = 0; i < ControlRingStorage::CAPACITY; ++i) {
      ring.producer.push(session->generation, 0, bytes, 1);
    }
    drain_control_ring(*ctx, ring_state, env);
  }
  state.counters["bodies"] = static_cast<double>(ControlRingStorage::CAPACITY);
}
BENCHMARK(BM_DrainFullControlRing)->Unit(benchmark::kMicrosecond);

void BM_CheckedInRegisterPass(benchmark::State& state) {
  auto ctx = bench_context();
  auto session = ctx->session.load();
  Key key{};
  key.fill(0x42);
  session->link.install_key(7, key);
  ManualClock clock;
  CheckinEnv env;
  env.clock = &clock;
  for (auto _ : state) {
    register_loop(*ctx, clock.now(), env);
    clock.advance(std::chrono::milliseconds(50));
  }
}
BENCHMARK(BM_CheckedInRegisterPass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova
