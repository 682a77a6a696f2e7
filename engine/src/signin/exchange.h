#pragma once

// One exchange with the identity provider (the token refresh, the code exchange,
// the identity sign-in): sent with the sign-in state's own client as a task on
// its runtime, and its outcome sorted by the same rule for all three.

#include <optional>
#include <string>
#include <variant>

#include "core/src/json/record.h"
#include "engine/src/api_thread/api_thread.h"
#include "engine/src/http/http_client.h"

namespace tova::signin {

// The service could not be asked, or answered with nothing usable: tokens stay
// as they were and the member may simply try again.
struct Unreachable {
  std::string why;
};
// The service said no.
struct Refused {
  std::string why;
};
template <class Record>
using ExchangeOutcome = std::variant<Record, Unreachable, Refused>;

// [any-thread] The message of a refusal's body: "/error/message" when it is a
// string, else a top-level string "error", else empty (also for a body that is
// not JSON).
[[nodiscard]] std::string refusal_message(const std::string& body);

// [any-thread] Sorts a finished exchange; none means the task ended without a
// reply (aborted at engine stop, or refused by a closed task list):
//   - no reply, transport failure, unreadable 2xx body: unreachable;
//   - 2xx that reads strictly as Record: the record; otherwise unreachable with
//     "回應看不懂:{reader's text}";
//   - 500 and above: unreachable with "HTTP {status}";
//   - any other status: refused with "HTTP {status} {refusal_message}".
template <class Record>
[[nodiscard]] ExchangeOutcome<Record> classify_exchange(std::optional<http::Outcome> outcome) {
  if (!outcome) return Unreachable{"引擎正在結束"};
  if (!*outcome) return Unreachable{outcome->error().message};
  const http::Reply& reply = **outcome;
  if (reply.status >= 200 && reply.status <= 299) {
    if (reply.body_error) return Unreachable{*reply.body_error};
    auto parsed = json::parse<Record>(reply.body);
    if (!parsed) return Unreachable{"回應看不懂:" + parsed.error().message};
    return std::move(*parsed);
  }
  if (reply.status >= 500) return Unreachable{"HTTP " + std::to_string(reply.status)};
  const std::string message = reply.body_error ? std::string() : refusal_message(reply.body);
  return Refused{"HTTP " + std::to_string(reply.status) + " " + message};
}

// [any-thread, never the "api" thread; blocks] Sends `request` with `client` as
// a task on `tasks` and waits for its one outcome, with no limit of its own (the
// client's bounds the exchange); none when the task ended without replying.
[[nodiscard]] std::optional<http::Outcome> run_exchange(const ApiThread& tasks, const http::Client& client,
                                                        http::Request request);

}  // namespace tova::signin
