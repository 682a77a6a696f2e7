// Decoding one events reply as the long-poll receives it: 100 chat lines and 50
// topics, from the body text to the EventsReply (the free JSON reading, then the
// chat part through the record rules and the lines into the session's form).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/src/json/value.h"
#include "engine/src/api/events.h"

namespace tova {
namespace {

std::string events_body() {
  std::string lines;
  for (int i = 0; i < 100; ++i) {
    if (i) lines += ',';
    lines += fmt::format(
        R"({{"account_id":"acc-{0}","name":"團員 {0}","nonce":{0},"said_at":"2024-05-01T12:00:{1:02}.123+08:00",)"
        R"("seat":"player","seq":{2},"text":"第 {0} 句:今天的節奏再穩一點"}})",
        i, i % 60, 1000 + i);
  }
  std::string topics;
  for (int i = 0; i < 50; ++i) {
    topics += fmt::format(R"(,"topic-{0}":{{"rev":{0},"members":["a","b"],"open":true}})", i);
  }
  return fmt::format(R"({{"cursor":"c-123","chat":{{"room_id":42,"lines":[{}]}}{}}})", lines, topics);
}

void BM_DecodeEventsReply(benchmark::State& state) {
  const std::string body = events_body();
  for (auto _ : state) {
    auto value = json::parse<nlohmann::json>(body);
    auto reply = decode_events_reply(std::move(*value));
    if (!reply || reply->chat->lines.size() != 100 || reply->events.size() != 50) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeEventsReply)->Unit(benchmark::kMicrosecond);

// The free JSON reading alone (read_json_reply's share), for the split.
void BM_ReadEventsBodyAsJson(benchmark::State& state) {
  const std::string body = events_body();
  for (auto _ : state) {
    auto value = json::parse<nlohmann::json>(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadEventsBodyAsJson)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova
