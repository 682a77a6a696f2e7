#pragma once

// The one log line of a check-in attempt: written when the relay accepts or
// refuses the member, when the check-in is given up, and when the connection is
// switched before either.

#include <string>
#include <string_view>

#include "core/src/rt/clock.h"
#include "engine/src/session/session.h"

namespace tova {

// [any-thread] The line, without its line feed:
// "{reason}:{s:.1} 秒,送了 {joins} 包 Join 到 {relay}(本機 {local}),收到 {n} 次 Challenge"
// followed by "(最後一次 {:.1} 秒前)" when a challenge came. The seconds count from
// the attempt's first join (0 without one); the local address is "不明" when the
// socket's cannot be read.
[[nodiscard]] std::string checkin_log_line(const Session& session, const CheckinLog& log, std::string_view reason,
                                           Instant now);

// [any-thread] Writes that line to the engine log.
void log_checkin(const Session& session, const CheckinLog& log, std::string_view reason, Instant now);

// [any-thread] Ends the attempt under way: takes the session's check-in log out
// (leaving it empty) and writes its line. Nothing when no attempt was started.
void close_checkin_log(Session& session, std::string_view reason, Instant now);

}  // namespace tova
