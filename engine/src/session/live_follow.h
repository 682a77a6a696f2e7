#pragma once

// The session thread's four broadcast steps on every pass: who listens to the
// room's broadcast (and whether the front of house monitors it from the listen
// server), who uploads it, which characters it shows, and how much the member's
// own sound is delayed in it and in the monitor mix.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/src/rt/clock.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/push/push_control.h"

namespace tova {

// [any-thread] Whether a delay report is due: none before; the member became or
// stopped being a player; a player under another id; else the delay moved by 241
// frames or more (about 5 ms at 48 kHz; 240 is the monitor's own slack).
[[nodiscard]] bool delay_report_due(const std::optional<ExtraSource>& last, const ExtraSource& next) noexcept;

// [session-thread] Listening and the ear's source.
void update_listening(EngineContext& ctx, const std::shared_ptr<Session>& session);
// [session-thread] The upload: a target while the page is in the room and the
// room's state names this member the mixer, a live stream and a mix position.
// A paused stream keeps the upload (only listening pauses).
void update_live_push(EngineContext& ctx, const std::shared_ptr<Session>& session);
// [session-thread] The cast list in the running push's metadata cell.
void update_cast_list(EngineContext& ctx, const std::shared_ptr<Session>& session);

// The ear's last report, kept by the session loop.
struct EarReportState {
  std::optional<ExtraSource> last;
};
// [session-thread] The broadcast's delay report and segment_done, then the ear's.
void report_own_delay(EngineContext& ctx, const std::shared_ptr<Session>& session, EarReportState& ear,
                      Instant now);

}  // namespace tova
