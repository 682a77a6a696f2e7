/*
 * Formats a check-in's running counters as one line on stderr, either from a snapshot while joins
 * are still going out or, at the end, while resetting them for the next attempt.
 */
#include "engine/src/session/checkin_log.h"

#include <cstdio>
#include <fmt/format.h>

namespace tova {

namespace {

// A floating-point duration keeps the fraction: 1500 ms gives 1.5, where whole seconds would give
// 1.
double seconds_between(Instant from, Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::string checkin_log_line(const Session& session, const CheckinLog& log, std::string_view reason, Instant now) {
  const double elapsed = log.started.has_value() ? seconds_between(*log.started, now) : 0.0;
  const std::string relay = session.relay.has_value() ? session.relay->text() : "不明";
  const SocketAddress& local = session.local();
  const std::string local_text = local.is_v4() || local.is_v6() ? local.text() : "不明";
  std::string line = fmt::format("{}:{:.1f} 秒,送了 {} 包 Join 到 {}(本機 {}),收到 {} 次 Challenge", reason, elapsed,
                                 log.joins, relay, local_text, log.challenges);
  if (log.last_challenge.has_value()) {
    line += fmt::format("(最後一次 {:.1f} 秒前)", seconds_between(*log.last_challenge, now));
  }
  return line;
}

void log_checkin(const Session& session, const CheckinLog& log, std::string_view reason, Instant now) {
  const std::string line = checkin_log_line(session, log, reason, now);
  std::fprintf(stderr, "%s\n", line.c_str());
}

void close_checkin_log(Session& session, std::string_view reason, Instant now) {
  // The test and the reset share one `with` call, so a repeated close, as when register_loop keeps
  // running after the session ended, finds `started` empty and writes nothing.
  const std::optional<CheckinLog> ended = session.checkin_log.with([](CheckinLog& log) -> std::optional<CheckinLog> {
    if (!log.started.has_value()) return std::nullopt;
    return std::exchange(log, CheckinLog{});
  });
  if (ended.has_value()) log_checkin(session, *ended, reason, now);
}

}  // namespace tova
