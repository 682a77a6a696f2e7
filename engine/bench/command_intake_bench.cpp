// A cheap fast request (chime, no record) from the command channel to its
// result text at the shell's sink, through "commands" and the idle "events"
// thread: p50 and p99 of send-to-sink in microseconds (target: p99 under 1 ms).
// And the share of "commands" alone: reading the text and dispatching it, with
// and without an argument record.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/src/commands/command_threads.h"
#include "engine/src/events/ui_events.h"

namespace tova {
namespace {

using Clock = std::chrono::steady_clock;

struct TapArgs {
  static constexpr std::string_view json_name = "TapArgs";
  bool track = false;
  static auto json_fields() { return json::fields(json::field("track", &TapArgs::track)); }
};

CommandTable bench_table() {
  return CommandTable({{"chime", CommandRuns::commands,
                        [](const CommandCall&, const CommandArgs&) -> CommandResult { return nlohmann::json::object(); }},
                       {"tap", CommandRuns::commands, [](const CommandCall&, const CommandArgs& args) -> CommandResult {
                          auto form = command_args<TapArgs>(args);
                          if (!form) return tl::unexpected(form.error());
                          return nlohmann::json::object();
                        }}});
}

std::shared_ptr<EngineContext> make_context() {
  return std::make_shared<EngineContext>(*Session::bind(SessionInit{}), std::make_shared<EngineCounters>());
}

void BM_RequestToResultText(benchmark::State& state) {
  auto ctx = make_context();
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t last = 0;
  Clock::time_point at;
  if (start_ui_events(ctx, [&](std::string text) {
        if (!text.ends_with(R"("type":"result"})")) return;
        const std::lock_guard lock(mutex);
        at = Clock::now();
        ++last;
        cv.notify_all();
      })) {
    state.SkipWithError("no events thread");
    return;
  }
  const CommandTable table = bench_table();
  auto [tx, rx] = CommandChannel::make();
  auto [net_tx, net_rx] = NetCommandChannel::make();
  auto leaving = std::make_shared<std::atomic<bool>>(false);
  std::thread commands([&, rx = std::move(rx), net_tx = std::move(net_tx)]() mutable {
    command_thread(ctx, std::move(rx), std::move(net_tx), leaving, table);
  });
  std::vector<double> micros;
  {
    // The sender is dropped at the end of this block, which ends the command
    // thread's loop before the join.
    CommandChannel::Sender sender(std::move(tx));
    std::uint64_t id = 0;
    for (auto _ : state) {
      const auto sent = Clock::now();
      (void)sender.send(CommandRequest{++id, R"({"cmd":"chime","args":{}})"});
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return last == id; });
      micros.push_back(std::chrono::duration<double, std::micro>(at - sent).count());
    }
  }
  commands.join();
  (void)net_rx;
  stop_ui_events(*ctx);
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}
BENCHMARK(BM_RequestToResultText)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ParseAndDispatch(benchmark::State& state) {
  auto ctx = make_context();
  const CommandTable table = bench_table();
  const std::string text = state.range(0) == 0 ? R"({"cmd":"chime","args":{}})" : R"({"cmd":"tap","args":{"track":true}})";
  for (auto _ : state) {
    auto command = parse_command(text);
    auto result = dispatch_command(*ctx, table, command->name, command->args);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ParseAndDispatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova
