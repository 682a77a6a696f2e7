// The API client against the in-process service double on loopback:
//   - sequential keep-alive GETs, one after another from a blocking caller, through
//     the whole frame (blocking call, pool authorisation, transfer, judging,
//     hand-over) and through the bare transport: the overhead per request;
//   - 100 GETs at once against a server that takes 100 ms for each: the wall time
//     stays near 100 ms when nothing serialises them.

#include <atomic>
#include <future>
#include <latch>

#include <benchmark/benchmark.h>

#include "engine/src/api/frame.h"
#include "engine/src/api/run_blocking.h"
#include "tests/support/service_double/service_double.h"

namespace tova {
namespace {

using test::ScriptedReply;
using test::ServiceDouble;

struct Probe {
  std::string id;
  static auto json_fields() {
    using namespace json;
    return fields(field("id", &Probe::id));
  }
};

Api bench_api(const ServiceDouble& svc) {
  ApiSettings s;
  s.api_url = svc.base_url();
  s.dev_account = "bench";
  s.app_version = "1.0.0";
  s.platform = "linux";
  auto api = make_api(s);
  if (!api) std::abort();
  return *api;
}

void BM_SequentialGetThroughTheFrame(benchmark::State& state) {
  ServiceDouble svc;
  svc.set_default("GET", "/v1/me", ScriptedReply::json(200, R"({"id":"me"})"));
  Api api = bench_api(svc);
  OperationCall<Probe> op{OperationId::get_me, {}, record_decoder<Probe>()};
  for (auto _ : state) {
    auto out = run_blocking(api, [op](Api a, std::uint64_t gen) -> asio::awaitable<ApiResult<Probe>> {
      ApiResult<Probe> r = co_await run_operation<Probe>(std::move(a), gen, op);
      co_return r;
    });
    if (!out) state.SkipWithError(out.error().display().c_str());
  }
  // Counted over the whole run: with the connection kept alive it stays far below the 1000
  // iterations, while a count near 1000 would mean that each pass also timed a new connection.
  state.counters["connections"] = static_cast<double>(svc.connections());
}
// Real time is needed because the caller mostly sits blocked while the request runs, and its CPU
// time would leave that wait out.
BENCHMARK(BM_SequentialGetThroughTheFrame)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Same double, address and reply as in the benchmark above, but sent with the client directly: no
// run_operation and no decoding into Probe. The difference between the two times is what the frame
// costs.
void BM_SequentialGetBareTransport(benchmark::State& state) {
  ServiceDouble svc;
  svc.set_default("GET", "/v1/me", ScriptedReply::json(200, R"({"id":"me"})"));
  Api api = bench_api(svc);
  const http::Client client = api.request_client();
  const std::string url = svc.base_url() + "/v1/me";
  for (auto _ : state) {
    auto out = api.tasks().call<http::Outcome>([client, url]() -> asio::awaitable<http::Outcome> {
      http::Request request{http::Method::Get, url, {}, std::nullopt};
      http::Outcome o = co_await client.send(std::move(request));
      co_return o;
    });
    // Two layers can fail: `out` says whether the call itself worked, `*out` whether the transfer
    // it carried did.
    if (!out || !*out) state.SkipWithError("transfer failed");
  }
  state.counters["connections"] = static_cast<double>(svc.connections());
}
BENCHMARK(BM_SequentialGetBareTransport)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HundredConcurrentGetsWithSlowServer(benchmark::State& state) {
  constexpr int kCalls = 100;
  ServiceDouble::Options options;
  options.threads = 128;  // the double must not be what serialises them
  ServiceDouble svc(options);
  ScriptedReply slow = ScriptedReply::json(200, R"({"id":"me"})");
  // One after another, 100 calls of 100 ms would take 10 s, so anything that serialises them shows
  // at once in the wall time.
  slow.delay = std::chrono::milliseconds(100);
  svc.set_default("GET", "/v1/me", slow);
  Api api = bench_api(svc);
  OperationCall<Probe> op{OperationId::get_me, {}, record_decoder<Probe>()};
  for (auto _ : state) {
    std::latch done(kCalls);
    std::atomic<int> failed{0};
    const auto generation = api.generation();
    for (int i = 0; i < kCalls; ++i) {
      // The lambda captures nothing and takes all it needs as parameters, which are copied into
      // the coroutine's frame. Captures would live in the temporary lambda, gone at the end of
      // this statement while the coroutine may still be running.
      api.tasks().spawn([](Api a, std::uint64_t gen, OperationCall<Probe> call, std::latch* latch,
                           std::atomic<int>* bad) -> asio::awaitable<void> {
        ApiResult<Probe> r = co_await run_operation<Probe>(a, gen, std::move(call));
        if (!r) bad->fetch_add(1);
        // Failed calls count down too, or done.wait() would never return. The failure is recorded
        // first, so `failed` is complete when it is read after the wait.
        latch->count_down();
      }(api, generation, op, &done, &failed));
    }
    done.wait();
    if (failed.load() != 0) state.SkipWithError("a call failed");
  }
  state.counters["calls"] = kCalls;
  state.counters["connections"] = static_cast<double>(svc.connections());
}
BENCHMARK(BM_HundredConcurrentGetsWithSlowServer)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tova
