// One tick of the event pump for the largest room the page draws: ten members
// (their roster, places, pongs and strips), 50 chat lines, ten stream records,
// 32 inputs with fresh peaks and eight snapshot readers. A tick builds the
// snapshot from the shared state, turns it into its value form, splits the
// meters off, compares the state with the last one sent and writes the event
// texts. Ten ticks a second must stay under 1 % of a core: under 1 ms a tick.
//
// Arg 0: nothing but the meters changes (the state is compared, not written).
// Arg 1: a strip changes every tick, so the state text is written too.
//
// Counters: longest_hold_us, the longest time one lock was held (its wait
// included) over all ticks, and the lock's name as the label. That hold is what
// the snapshot can keep another thread (a command, the session thread) waiting.

#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/src/api/chat.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/events/ui_events.h"
#include "engine/src/session/room_state.h"
#include "engine/src/ui/build_snapshot.h"

namespace tova {
namespace {

constexpr int MEMBERS = 10;

std::shared_ptr<EngineContext> full_room() {
  SessionInit init;
  init.name = "bench";
  auto ctx = std::make_shared<EngineContext>(*Session::bind(init), std::make_shared<EngineCounters>());
  Session& s = *ctx->session.load();
  RoomView view;
  view.you = 1;
  view.capacity = 10;
  std::vector<RosterMember> roster;
  std::vector<MemberTotals> totals;
  for (int i = 1; i <= MEMBERS; ++i) {
    const auto id = static_cast<std::uint16_t>(i);
    RoomMember m;
    m.id = id;
    m.name = "團員" + std::to_string(i);
    m.account = "AAECAwQFBgcICQoLDA0OD" + std::string(1, static_cast<char>('A' + i));
    m.at = Spot{static_cast<std::uint8_t>(i), 3, Facing::down};
    Geo geo;
    geo.city = "Taipei";
    geo.isp = "HiNet";
    m.geo = geo;
    m.net = NetKind::wifi;
    view.members.push_back(m);
    RosterMember r;
    r.id = id;
    r.name = m.name;
    r.account = m.account;
    roster.push_back(r);
    totals.push_back(MemberTotals{id, 12.5, LinkTotals{1000, 3, 2, 500000, 999}, LinkTotals{900, 1, 0, 400000, 899}});
    ctx->member_mixes.set(id, MixWord::make(-3, false, false, 20, 0));
    s.looks.with([&](RoomLooks& looks) { looks[id] = "b=1,h=2,i=gtr"; });
  }
  s.room_view.set(view);
  s.roster.with([&](RosterAssembly& a) { a.members = roster; });
  s.pong_history.with([&](std::deque<PongEntry>& h) {
    record_pong(h, Instant{}, totals);
    record_pong(h, Instant{} + std::chrono::seconds(5), totals);
  });
  {
    const std::lock_guard lock(s.chat->mutex);
    std::vector<UiChatLine> lines;
    for (int i = 0; i < 60; ++i) {
      UiChatLine line;
      line.account_id = view.members[static_cast<std::size_t>(i % MEMBERS)].account.value();
      line.name = "團員";
      line.text = "這一段再來一次,從第二段副歌開始 " + std::to_string(i);
      line.said_at = "2026-12-16T23:00:00Z";
      line.seq = static_cast<std::uint64_t>(i + 1);
      line.nonce = static_cast<std::uint32_t>(i);
      lines.push_back(line);
    }
    (void)merge_chat_lines(s.chat->chat, lines, FromPoll::yes, std::nullopt);
  }
  {
    const std::lock_guard lock(ctx->counters->summary_mutex);
    AudioSummary& summary = ctx->counters->summary;
    summary.rtt_present = 1;
    summary.rtt_avg_ms = 20.0;
    for (int i = 1; i <= MEMBERS; ++i) {
      MemberSummary m;
      m.source_id = static_cast<std::int16_t>(i);
      m.has_range = true;
      m.queue_min_ms = 2.0;
      m.queue_max_ms = 6.0;
      summary.members.push_back(m);
    }
  }
  for (int slot = 0; slot < MEMBERS; ++slot) ctx->stream_levels[static_cast<std::size_t>(slot)].stream.store(static_cast<std::uint32_t>(slot + 2));
  ctx->input_device_channels.store(32);
  ctx->in_room.store(true);
  ctx->room_present.store(true);
  // Seven more readers beside the pump: the table is full.
  for (int r = 0; r < 7; ++r) (void)build_snapshot(*ctx, "panel" + std::to_string(r));
  return ctx;
}

// What the audio callbacks do between two ticks.
void raise_meters(EngineContext& ctx, float peak) {
  for (auto& word : ctx.input_peaks) raise_peak(word, peak);
  for (auto& level : ctx.stream_levels) raise_peak(level.peak_bits, peak);
  raise_peak(ctx.peak_levels[0], peak);
}

void BM_SnapshotTick(benchmark::State& state) {
  const bool strip_changes = state.range(0) != 0;
  const auto ctx = full_room();
  ManualClock clock;
  nlohmann::json last_state;
  LockHolds longest;
  std::size_t bytes = 0;
  int tick = 0;
  for (auto _ : state) {
    ++tick;
    raise_meters(*ctx, 0.25f + static_cast<float>(tick % 7) * 0.01f);
    if (strip_changes) ctx->member_mixes.set(2, MixWord::make(-(tick % 20), false, false, 0, 0));
    LockHolds holds;
    nlohmann::json value = snapshot_to_value(build_snapshot(*ctx, EVENTS_READER, clock, &holds));
    nlohmann::json meters = split_meters(value);
    bytes = 0;
    if (value != last_state) {
      std::string text = ui_event_text("state", value);
      bytes += text.size();
      benchmark::DoNotOptimize(text);
      last_state = std::move(value);
    }
    std::string meters_text = ui_event_text("meters", meters);
    bytes += meters_text.size();
    benchmark::DoNotOptimize(meters_text);
    if (holds.longest > longest.longest) longest = holds;
  }
  state.counters["longest_hold_us"] = static_cast<double>(longest.longest.count()) / 1000.0;
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetLabel(std::string(longest.lock));
}
BENCHMARK(BM_SnapshotTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova
