#include "engine/src/session/session_thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "core/src/rt/thread.h"
#include "core/src/rt/time_stamps.h"
#include "core/src/text/log_escape.h"
#include "engine/src/api/api.h"
#include "engine/src/metronome/clicker.h"
#include "engine/src/pgm/child_link.h"
#include "engine/src/record/recorder.h"
#include "engine/src/session/connect_sockets.h"
#include "engine/src/session/member_mixes.h"
#include "engine/src/session/live_follow.h"
#include "engine/src/session/relay_socket.h"
#include "engine/src/session/room_events.h"
#include "engine/src/session/room_state.h"
#include "engine/src/session/switch_connection.h"

namespace tova {

namespace {

// The service is asked whether the room still exists this often while the member
// is in it: a room that closed while the relay still forwards is noticed within
// ten seconds.
constexpr auto ROOM_CHECK_PERIOD = std::chrono::seconds(10);

void log_line(std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); }

bool whole_second_passed(Instant then, Instant now) {
  return now >= then && std::chrono::duration_cast<std::chrono::seconds>(now - then).count() >= 1;
}

std::uint64_t sign_in_generation(const EngineContext& ctx) {
  return ctx.api != nullptr ? ctx.api->generation() : 0;
}

// The end flags that make a room check's "ended" answer redundant: the relay or
// the room already ended the stay. `kicked` does not count: the room may still
// exist for the others, and the lookup says nothing new about it.
bool end_already_known(const Session& s) {
  return s.time_up.load() || s.room_closed.load() || s.listen_stopped.load() || s.foh_revoked.load() ||
         s.replaced.load();
}

bool metronome_on(const EngineContext& ctx) { return (ctx.clicker.word() & 1u) != 0; }

OwnSeat own_seat_of(Seat seat) {
  switch (seat) {
    case Seat::audience:
      return OwnSeat::audience;
    case Seat::foh:
      return OwnSeat::foh;
    case Seat::player:
      break;
  }
  return OwnSeat::player;
}

// What a collected lookup says, outside the room check's lock.
struct LookupVerdict {
  std::optional<CloseReason> ended;  // the room has ended, with the local close's reason
  std::optional<std::string> failure;
};

LookupVerdict judge_lookup(EngineContext& ctx, const ApiResult<RoomSummary>& result, const Clock& clock) {
  LookupVerdict v;
  if (!result.has_value()) {
    if (result.error().code == "no_room") {
      v.ended = CloseReason::host;
    } else {
      v.failure = escape_for_log(result.error().display());
    }
    return v;
  }
  const RoomSummary& room = *result;
  if (room.state != "closed" && room.state != "failed") return v;
  const bool time_up = room.closes_at_ms.has_value() &&
                       room_time_up(ctx, static_cast<std::int64_t>(*room.closes_at_ms), clock);
  v.ended = time_up ? CloseReason::time_up : CloseReason::host;
  return v;
}

}  // namespace

std::string_view pass_step_name(PassStep step) noexcept {
  switch (step) {
    case PassStep::announce:
      return "announce";
    case PassStep::check_in:
      return "check-in";
    case PassStep::room_check:
      return "room check";
    case PassStep::retired_sessions:
      return "retired sessions";
    case PassStep::own_id:
      return "own id";
    case PassStep::sending_test:
      return "sending test";
    case PassStep::backing_track:
      return "backing track";
    case PassStep::metronome:
      return "metronome";
    case PassStep::seat_and_sending:
      return "seat and sending";
    case PassStep::listening:
      return "listening";
    case PassStep::live_push:
      return "live push";
    case PassStep::cast_list:
      return "cast list";
    case PassStep::delay_reports:
      return "delay reports";
    case PassStep::control_ring:
      return "control ring";
    case PassStep::chat:
      return "chat";
    case PassStep::recording:
      return "recording";
  }
  return "?";
}

bool room_time_up(EngineContext& ctx, std::int64_t unix_ms, const Clock& clock) {
  const ServerTime server = ctx.server_time.get();
  std::int64_t now_ms = 0;
  if (server.at.has_value()) {
    const Instant now = clock.now();
    const std::int64_t elapsed =
        now > *server.at ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *server.at).count() : 0;
    now_ms = static_cast<std::int64_t>(server.unix_ms) + elapsed;
  } else {
    now_ms = static_cast<std::int64_t>(unix_time_ms(clock.wall_now()));
  }
  return unix_ms <= now_ms;
}

void apply_local_control(EngineContext& ctx, Session& session, Control control, const Clock& clock) {
  handle_control(ctx, session, std::move(control), sender_clock_now(), clock);
}

SessionLoop::SessionLoop(std::shared_ptr<EngineContext> ctx, SessionLoopEnv env)
    : ctx_(std::move(ctx)), env_(std::move(env)) {
  if (env_.clock == nullptr) env_.clock = &system_clock();
  env_.checkin.clock = env_.clock;
  if (!env_.lookup_room) env_.lookup_room = [](Api api, std::int64_t id) { return get_room_job(std::move(api), id); };
  if (!env_.start_lookup_thread) {
    env_.start_lookup_thread = [](std::function<void()> body) -> Result<std::thread> {
      try {
        return std::thread([body = std::move(body)] {
          const rt::ThreadSetUp thread_set_up("room-lookup");
          body();
        });
      } catch (const std::system_error& e) {
        return fail(e.what());
      }
    };
  }
}

SessionLoop::~SessionLoop() { exit(); }

void SessionLoop::pass() {
  EngineContext& ctx = *ctx_;
  const Clock& clock = *env_.clock;
  const Instant now = clock.now();

  // 1. The member's presence, once a second.
  enter(PassStep::announce);
  if (!last_announce_.has_value() || whole_second_passed(*last_announce_, now)) {
    announce_state(ctx, env_.checkin);
    last_announce_ = now;
  }
  // 2. Check-in.
  enter(PassStep::check_in);
  register_loop(ctx, clock.now(), env_.checkin);
  // 3. Whether the room still exists.
  enter(PassStep::room_check);
  room_check(now);
  // 4. Sessions replaced a second ago or more.
  enter(PassStep::retired_sessions);
  drop_retired_sessions(ctx, now);

  // 5. The member's own id.
  enter(PassStep::own_id);
  const std::shared_ptr<Session> session = ctx.session.load();
  const std::optional<std::uint16_t> you = session->room_view.with(
      [](const std::optional<RoomView>& v) { return v.has_value() ? std::optional<std::uint16_t>(v->you) : std::nullopt; });

  // 6. Only a sending member may play a backing track to the room.
  enter(PassStep::sending_test);
  const OwnSeat seat_before = session->own_seat.load();
  const bool sending_now = seat_before != OwnSeat::audience && seat_before != OwnSeat::foh &&
                           !session->audience_view.load();
  if (!sending_now) ctx.pgm.active.store(false);

  // 7. The backing track's sub-link. The socket and the song's length are read
  // without the player lock, which only the output callback takes (a hold here
  // would cost the room a block of the track), and the pump runs holding none.
  enter(PassStep::backing_track);
  const int pgm_socket = ctx.pgm.pump_socket();
  const bool song_loaded = ctx.pgm.length.load() != 0;
  if (pgm_socket >= 0) {
    pump_pgm_link(ctx.pgm.child,
                  ChildLinkPass{pgm_socket, &session->link, session->relay, you, sending_now && song_loaded},
                  clock.now());
  }

  // 8. The metronome's sub-link.
  enter(PassStep::metronome);
  metronome_link(session, you);
  // 9. Seat and sending.
  enter(PassStep::seat_and_sending);
  seat_and_sending(session, you);

  // 10-13. Listening, the broadcast upload, its cast list, the delay reports.
  enter(PassStep::listening);
  const std::shared_ptr<Session> current = ctx.session.load();
  update_listening(ctx, current);
  enter(PassStep::live_push);
  update_live_push(ctx, current);
  enter(PassStep::cast_list);
  update_cast_list(ctx, current);
  enter(PassStep::delay_reports);
  report_own_delay(ctx, current, ear_report_, clock.now());

  // 14. The control ring, then the socket itself while no output callback reads it.
  enter(PassStep::control_ring);
  drain_control_ring(ctx, ring_, env_.checkin);
  read_socket_unattended(ctx, ring_, env_.checkin);
  show_kept_room_state(ctx, *ctx.session.load(), clock.now());
  // 15. Room events and chat.
  enter(PassStep::chat);
  chat_task_loop(ctx, ctx.session.load(), clock.now());
  // 16. A recording whose writer failed ends with its summary; so does one that
  // outlived the member's stay in the room.
  enter(PassStep::recording);
  bool running = false;
  {
    const std::lock_guard lock(ctx.recorder.state_mutex);
    running = ctx.recorder.active.has_value();
  }
  if (running && (recording_failed(ctx.recorder) || !ctx.in_room.load())) (void)stop_recording(ctx);
}

void SessionLoop::enter(PassStep step) {
  step_ = step;
  if (env_.before_step) env_.before_step(step);
}

void SessionLoop::guarded_pass() noexcept {
  try {
    pass();
  } catch (const std::exception& e) {
    pass_failed(e.what());
    return;
  } catch (...) {
    pass_failed("不明的例外");
    return;
  }
  report_folded_failures(env_.clock->now());
}

void SessionLoop::pass_failed(const char* what) noexcept {
  const Instant now = env_.clock->now();
  const int step = static_cast<int>(step_);
  const std::string_view name = pass_step_name(step_);
  if (!failure_logged_at_.has_value()) {
    // Written straight to the log: the failure may be memory running out.
    std::fprintf(stderr, "連線迴圈第 %d 步(%.*s)出錯,這一輪跳過其餘步驟,下一輪照常:%s\n", step,
                 static_cast<int>(name.size()), name.data(), what);
    failure_logged_at_ = now;
    return;
  }
  ++folded_failures_;
  folded_step_ = step_;
  // Cut at a character's start, so that the line stays UTF-8.
  std::size_t length = std::min(std::strlen(what), folded_what_.size() - 1);
  while (length > 0 && (static_cast<unsigned char>(what[length]) & 0xC0u) == 0x80u) --length;
  std::memcpy(folded_what_.data(), what, length);
  folded_what_[length] = '\0';
  report_folded_failures(now);
}

void SessionLoop::report_folded_failures(Instant now) noexcept {
  if (folded_failures_ == 0 || !failure_logged_at_.has_value()) return;
  if (now >= *failure_logged_at_ && now - *failure_logged_at_ < PASS_FAILURE_REPORT_PERIOD) return;
  const std::string_view name = pass_step_name(folded_step_);
  std::fprintf(stderr, "連線迴圈又有 %llu 輪出錯,最近一次在第 %d 步(%.*s):%s\n",
               static_cast<unsigned long long>(folded_failures_), static_cast<int>(folded_step_),
               static_cast<int>(name.size()), name.data(), folded_what_.data());
  failure_logged_at_ = now;
  folded_failures_ = 0;
}

void SessionLoop::room_check(Instant now) {
  EngineContext& ctx = *ctx_;
  const std::shared_ptr<Session> session = ctx.session.load();
  std::optional<ApiResult<RoomSummary>> collected;
  std::optional<std::string> start_failure;

  session->room_check.with([&](RoomCheck& check) {
    // Collect a finished lookup.
    if (check.lookup.has_value() && check.lookup->outcome->finished.load(std::memory_order_acquire)) {
      RoomLookup taken = std::move(*check.lookup);
      check.lookup.reset();
      if (check.lookup_generation == sign_in_generation(ctx)) {
        if (taken.thread.joinable()) taken.thread.join();
        collected = std::move(taken.outcome->result);
      }
      // Else the member signed out or in since it started: its answer is
      // another account's, dropped unseen (the thread is detached with `taken`).
    }

    // Schedule.
    const bool in_view = session->room_view.with([](const std::optional<RoomView>& v) { return v.has_value(); });
    if (!ctx.room_present.load() || session->ended() || !in_view) {
      check.next_check.reset();
      return;
    }
    const std::optional<Instant> heard = session->link.last_receive();
    const bool quiet = session->link.has_key() && heard.has_value() && older_than_9s(*heard, now);
    if (quiet && !check.stale) {
      // The relay went quiet: ask at once whether the room is gone.
      check.stale = true;
      check.next_check = now;
    } else {
      if (!quiet) check.stale = false;
      if (!check.next_check.has_value()) check.next_check = now + ROOM_CHECK_PERIOD;
    }

    // Start a lookup.
    if (check.lookup.has_value() || now < *check.next_check) return;
    if (ctx.api == nullptr) return;
    Api api = *ctx.api;
    const std::optional<std::int64_t> room_id = session->room_id.get();
    if (!room_id.has_value()) return;
    check.next_check = now + ROOM_CHECK_PERIOD;
    auto outcome = std::make_shared<RoomLookupResult>();
    auto body = [lookup = env_.lookup_room, api = std::move(api), id = *room_id, outcome]() mutable {
      outcome->result.emplace(lookup(std::move(api), id));
      outcome->finished.store(true, std::memory_order_release);
    };
    Result<std::thread> started = env_.start_lookup_thread(std::move(body));
    if (!started.has_value()) {
      start_failure = started.error().full();
      return;
    }
    check.lookup.emplace(std::move(*started), std::move(outcome));
    check.lookup_generation = sign_in_generation(ctx);
  });

  if (start_failure.has_value()) log_line(fmt::format("開不了查房的執行緒:{}", *start_failure));
  if (!collected.has_value()) return;
  const LookupVerdict verdict = judge_lookup(ctx, *collected, *env_.clock);
  if (verdict.failure.has_value()) {
    log_line(fmt::format("查房失敗,等一下再查:{}", *verdict.failure));
    return;
  }
  if (!verdict.ended.has_value() || end_already_known(*session)) return;
  log_line(ROOM_ENDED_LINE);
  apply_local_control(ctx, *session, Control{msg::Closed{*verdict.ended}}, *env_.clock);
}

void SessionLoop::metronome_link(const std::shared_ptr<Session>& session, std::optional<std::uint16_t> you) {
  EngineContext& ctx = *ctx_;
  ClickConnection& click = ctx.click_link;
  const bool on = metronome_on(ctx);
  if (on && click.socket.load() < 0) {
    // Made once per engine, on first need, and kept for every later room: it
    // follows whichever relay is current, so it must reach both families.
    Result<BoundSocket> made = open_follower_socket();
    if (!made.has_value()) {
      log_line(fmt::format("節拍器子連線開不了 socket:{}", made.error().full()));
    } else {
      int expected = -1;
      const int fd = made->socket.fd();
      if (click.socket.compare_exchange_strong(expected, fd)) (void)made->socket.release();
      // Else another thread stored one first; ours closes with `made`.
    }
  }
  const int socket = click.socket.load();
  if (socket < 0) return;
  const bool registered = click.link.has_key() || click.child.pending.with(
                                                      [](const std::optional<PendingChildJoin>& p) { return p.has_value(); });
  // Pumped also while off with a key or a pending join, so that it can finish
  // and let go of the registration.
  if (!on && !registered) return;
  pump_pgm_link(click.child, ChildLinkPass{socket, &session->link, session->relay, you, on}, env_.clock->now());
}

void SessionLoop::seat_and_sending(const std::shared_ptr<Session>& session, std::optional<std::uint16_t> you) {
  EngineContext& ctx = *ctx_;
  Seat seat = Seat::player;
  if (you.has_value()) {
    session->roster.with([&](const RosterAssembly& roster) {
      for (const RosterMember& m : roster.members) {
        if (m.id == *you) {
          seat = m.seat;
          break;
        }
      }
    });
  }
  session->own_seat.store(own_seat_of(seat));

  if (session->audience_view.load()) {
    const bool live = session->room_view.with([](const std::optional<RoomView>& v) {
      return v.has_value() && v->live.has_value() && !v->live->stream.empty();
    });
    // Audience view follows the room's broadcast, which only a GM may watch.
    if (!live || !entered_as_gm(ctx, session->room_code)) session->audience_view.exchange(false);
  }

  const bool sending = seat == Seat::player && !session->audience_view.load();
  const bool was_sending = session->sending.exchange(sending);
  if (was_sending && !sending) {
    // The member's own tracks cannot go on.
    (void)stop_recording(ctx);
    if (session->audience_view.load() && metronome_on(ctx)) {
      // The member's shared metronome stops with the member's sound.
      MetronomeChange off;
      off.on = false;
      off.bpm = 0.0;
      off.subdivision = 0;
      off.beats = 0;
      off.accents = 0;
      send_control(*session, Control{off});
    }
  }
}

void SessionLoop::exit() {
  if (exited_) return;
  exited_ = true;
  (void)stop_recording(*ctx_);
  listen_live(ctx_->listen_state, ctx_->listen_control, std::nullopt, false);
  set_live_push(ctx_->push_state, std::nullopt);
  ring_.consumer.reset();
  ring_.last_member_line.clear();
}

void session_main(ControlChannel::Receiver requests, std::shared_ptr<EngineContext> ctx, SessionLoopEnv env) {
  SessionLoop loop(ctx, std::move(env));
  while (!ctx->closing.load()) {
    loop.guarded_pass();
    const auto deadline = std::chrono::steady_clock::now() + SESSION_PASS_WAIT;
    // The wait runs to its deadline even when `closing` is set meanwhile, so a
    // switch asked for at the last moment is still answered.
    if (serve_control_request(*ctx, requests, deadline) == ControlWait::closed) {
      std::this_thread::sleep_until(deadline);
    }
  }
  loop.exit();
}

}  // namespace tova
