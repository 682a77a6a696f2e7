// One pass of chat_task_loop as the session thread runs it twenty times a
// second: in a room, the room's poll running (held by the service double) and no
// line to send. The pass only takes a few short locks and compares numbers.

#include <benchmark/benchmark.h>

#include <memory>

#include "engine/src/api/chat.h"
#include "engine/src/session/room_events.h"
#include "tests/support/service_double/service_double.h"

namespace tova {
namespace {

void BM_ChatTaskLoopPollRunning(benchmark::State& state) {
  test::ServiceDouble svc;
  auto hold = std::make_shared<test::Hold>();
  test::ScriptedReply held = test::ScriptedReply::json(200, "{}");
  held.hold = hold;
  svc.set_default("GET", "/v1/events", held);

  ApiSettings settings;
  settings.api_url = svc.base_url();
  settings.dev_account = "bench";
  auto api = make_api(settings);
  if (!api) {
    state.SkipWithError("no api");
    return;
  }
  SessionInit lobby_init;
  auto lobby = Session::bind(lobby_init);
  SessionInit room_init;
  room_init.generation = 1;
  room_init.room_id = 42;
  auto room = Session::bind(room_init);
  if (!lobby || !room) {
    state.SkipWithError("no socket");
    return;
  }
  EngineContext ctx(*lobby, std::make_shared<EngineCounters>());
  ctx.api = std::make_shared<Api>(*api);
  ctx.in_room = true;
  RoomView view;
  view.you = 1;
  view.members.resize(8);
  (*room)->room_view.set(view);
  ctx.session.store(*room);
  const std::shared_ptr<Session> session = ctx.session.load();

  chat_task_loop(ctx, session, system_clock().now());
  if (!hold->wait_arrived()) {
    state.SkipWithError("the poll never arrived");
    return;
  }
  for (auto _ : state) chat_task_loop(ctx, session, system_clock().now());

  bool one_poll = false;
  {
    std::lock_guard lock(ctx.event_poll->mutex);
    one_poll = ctx.event_poll->poll.serial == 1 && ctx.event_poll->poll.running.has_value();
  }
  if (!one_poll) state.SkipWithError("the pass restarted the poll");
  ctx.api->tasks().abort_all();
  hold->release();
}
BENCHMARK(BM_ChatTaskLoopPollRunning)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova
