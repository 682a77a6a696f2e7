#pragma once

// The session thread "control": about twenty passes a second that keep the
// member's room connection alive and follow the room (presence, check-in, the
// room check at the service, the sub-links that share the relay, seat, listening
// and broadcast upload, the control ring (and the socket itself while no audio
// callback reads it), room events and chat, a recording that
// ended by itself), and the switches of the connection that other threads ask
// for. A pass is a method tests step on a manual clock; session_main loops it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/src/control.h"
#include "core/src/error.h"
#include "core/src/rt/clock.h"
#include "engine/src/api/api_error.h"
#include "engine/src/api/rooms.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/session/checkin.h"
#include "engine/src/session/control_drain.h"
#include "engine/src/session/live_follow.h"

namespace tova {

// The steps of a pass in their order; a pass that fails is logged with the step
// it was in.
enum class PassStep : std::uint8_t {
  announce = 1,
  check_in,
  room_check,
  retired_sessions,
  own_id,
  sending_test,
  backing_track,
  metronome,
  seat_and_sending,
  listening,
  live_push,
  cast_list,
  delay_reports,
  control_ring,
  chat,
  recording,
};

// [any-thread] The step's name in the log ("control ring").
[[nodiscard]] std::string_view pass_step_name(PassStep step) noexcept;

// What the loop needs from outside besides the context; tests replace each part.
struct SessionLoopEnv {
  // The clock of every timing rule of the loop, and of the check-in passes.
  // Outlives the loop and every thread it starts.
  const Clock* clock = &system_clock();
  // The room lookup's body, run on the "room-lookup" thread with a copy of the
  // API handle: get_room_job when empty.
  std::function<ApiResult<RoomSummary>(Api api, std::int64_t room_id)> lookup_room;
  // Starts a thread named "room-lookup" on `body`; the system's text when it
  // cannot. Empty: a std::thread.
  std::function<Result<std::thread>(std::function<void()> body)> start_lookup_thread;
  // The check-in's environment (its ticket thread); its clock is `clock`.
  CheckinEnv checkin;
  // Runs on the loop's thread as each step of a pass begins; empty in the
  // program. A test throws from it to fail a pass at that step.
  std::function<void(PassStep)> before_step;
};

// A pass that fails is logged at once; the failures that follow are counted and
// told in one line at most this often, so a pass that fails every time (memory
// running out under a limit) neither floods the log nor goes unseen.
inline constexpr std::chrono::seconds PASS_FAILURE_REPORT_PERIOD{60};

// The loop's own state and one pass of it. Made and stepped on one thread.
class SessionLoop {
 public:
  explicit SessionLoop(std::shared_ptr<EngineContext> ctx, SessionLoopEnv env = {});
  ~SessionLoop();
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  // [control-thread] Steps 1 to 16 of a pass at the loop clock's now; the wait
  // and the serving of a request (step 17) are session_main's. Throws what a
  // step threw; the rest of the pass is then skipped.
  void pass();
  // [control-thread] pass() with its failure caught and logged (see
  // PASS_FAILURE_REPORT_PERIOD), so that no failure inside a pass ends the loop.
  void guarded_pass() noexcept;
  // [control-thread] The exit steps, once: the recording stopped with its
  // summary, listening and the broadcast upload stopped, the ring consumer
  // released (marked closed), the last member line dropped.
  void exit();

  ControlRingState& ring() noexcept { return ring_; }

 private:
  void room_check(Instant now);
  void metronome_link(const std::shared_ptr<Session>& session, std::optional<std::uint16_t> you);
  void seat_and_sending(const std::shared_ptr<Session>& session, std::optional<std::uint16_t> you);
  void enter(PassStep step);
  void pass_failed(const char* what) noexcept;
  void report_folded_failures(Instant now) noexcept;

  std::shared_ptr<EngineContext> ctx_;
  SessionLoopEnv env_;
  std::optional<Instant> last_announce_;
  ControlRingState ring_;
  EarReportState ear_report_;
  bool exited_ = false;

  // The step the pass is in, and what the failures since the last line logged
  // were. The failure's text is kept in place: a pass that failed for want of
  // memory must be told without asking for more.
  PassStep step_ = PassStep::announce;
  std::optional<Instant> failure_logged_at_;
  std::uint64_t folded_failures_ = 0;
  PassStep folded_step_ = PassStep::announce;
  std::array<char, 256> folded_what_{};
};

// How long one pass waits on the control channel at most: twenty passes a second
// carry every periodic duty of the session (presence each second, joins every
// 250 ms, the sub-links, the ring) without a timer of their own.
inline constexpr std::chrono::milliseconds SESSION_PASS_WAIT{50};

// ["control"] The body of the session thread: passes until `closing` is seen after
// one (or at once, when it is set on entry), each ending with a wait of at most
// SESSION_PASS_WAIT that serves one switch request; then the exit steps. No
// failure inside a pass ends it: a failed pass is logged and still followed by
// its wait.
void session_main(ControlChannel::Receiver requests, std::shared_ptr<EngineContext> ctx, SessionLoopEnv env = {});

// [any-thread] Whether the server clock has reached `unix_ms`: the context's
// server time plus the monotonic time since it was taken (none when that instant
// lies ahead), or, before the first server time, the wall clock. Signed compare.
[[nodiscard]] bool room_time_up(EngineContext& ctx, std::int64_t unix_ms, const Clock& clock = system_clock());

// [control-thread] Hands a control the engine made itself to handle_control as if
// it arrived now (receive time: the sender clock now).
void apply_local_control(EngineContext& ctx, Session& session, Control control,
                         const Clock& clock = system_clock());

// The log lines of the loop that tests compare.
inline constexpr std::string_view ROOM_ENDED_LINE = "API Server 說房間已經結束了";

}  // namespace tova
