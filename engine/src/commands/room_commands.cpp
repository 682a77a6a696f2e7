#include "engine/src/commands/room_commands.h"

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/src/text/log_escape.h"
#include "engine/src/api/rooms.h"
#include "engine/src/record/recorder.h"
#include "engine/src/session/connect_sockets.h"
#include "engine/src/session/leaving.h"
#include "engine/src/session/member_mixes.h"
#include "engine/src/session/room_actions.h"
#include "engine/src/session/room_moves.h"
#include "engine/src/session/session.h"

namespace tova {

namespace {

nlohmann::json empty_reply() { return nlohmann::json::object(); }

void log_line(AudioLog& log, std::string line) {
  line += '\n';
  log.write(line);
}

// How a room entry ended.
enum class EntryEnd : bool { failed, entered };

// `joining` from the start of a join or an opening to its answer. The page's
// presence report that arrived meanwhile is applied when the entry entered the
// room, and dropped on every other way out (a failure, a sign-out, an
// exception), which leaves the presence as it was before the entry.
class JoiningScope {
 public:
  explicit JoiningScope(EngineContext& ctx) : ctx_(ctx) {
    const std::lock_guard lock(ctx_.presence_mutex);
    ctx_.joining.store(true);
    ctx_.presence_while_joining.reset();
  }
  ~JoiningScope() {
    if (!ended_) end_entry(EntryEnd::failed);
  }
  JoiningScope(const JoiningScope&) = delete;
  JoiningScope& operator=(const JoiningScope&) = delete;

  // The entry's answer, passed through once `joining` is cleared.
  CommandResult answer(CommandResult result) {
    ended_ = true;
    end_entry(result ? EntryEnd::entered : EntryEnd::failed);
    return result;
  }

 private:
  void end_entry(EntryEnd end) {
    const std::lock_guard lock(ctx_.presence_mutex);
    ctx_.joining.store(false);
    const std::optional<PresenceReport> held = std::exchange(ctx_.presence_while_joining, std::nullopt);
    if (held && end == EntryEnd::entered) set_presence(ctx_, held->in_room, held->joined);
  }

  EngineContext& ctx_;
  bool ended_ = false;
};

std::uint64_t sign_in_generation(const EngineContext& ctx) { return ctx.api ? ctx.api->generation() : 0; }

// A failed ticket or opening step: "signed_out" when the member signed out
// while it ran (whatever the step's own error), else "failed" with its text.
CommandError step_failure(const EngineContext& ctx, std::uint64_t generation, std::string message) {
  if (ctx.api && ctx.api->generation() != generation) {
    return CommandError::make("signed_out", std::string(SIGNED_OUT_TEXT));
  }
  return CommandError::failed(std::move(message));
}

// `muted` belongs to a player's seat; the other seats enter as they are.
CommandResult join_by_seat(EngineContext& ctx, std::int64_t room_id, Seat seat, bool muted) {
  JoiningScope joining(ctx);
  const std::uint64_t generation = sign_in_generation(ctx);
  JoinStep target = join_seat(ctx, room_id, seat);
  if (!target) return tl::unexpected(step_failure(ctx, generation, std::move(target.error())));
  ctx.gm_room.set(std::nullopt);
  ctx.seat_entry.set(SeatEntry{room_id, target->room_code, seat, std::nullopt});
  return joining.answer(set_room_target(ctx, generation, target->code, target->relay, std::move(target->link),
                                        muted && seat == Seat::player));
}

CommandResult join_with_code(EngineContext& ctx, const std::string& text, bool gm, bool muted) {
  auto code = parse_room_code_arg(text);
  if (!code) return tl::unexpected(std::move(code.error()));
  JoiningScope joining(ctx);
  const std::uint64_t generation = sign_in_generation(ctx);
  JoinStep target = join_by_code(ctx, *code, gm);
  if (!target) return tl::unexpected(step_failure(ctx, generation, std::move(target.error())));
  ctx.gm_room.set(gm ? std::optional<RoomCode>(*code) : std::nullopt);
  ctx.seat_entry.set(std::nullopt);
  return joining.answer(set_room_target(ctx, generation, target->code, target->relay, std::move(target->link), muted));
}

}  // namespace

void reconnect_or_leave(EngineContext& ctx, AudioLog& log) {
  if (auto fresh = reconnect_current(ctx); !fresh) {
    log_line(log, fmt::format(fmt::runtime(LEAVE_RECONNECT_FAILED), escape_for_log(fresh.error().full())));
    Session::leave(ctx);
  }
}

void set_presence(EngineContext& ctx, bool in_room, bool joined, AudioLog& log) {
  const bool now_joined = in_room || joined;
  const bool was_joined = ctx.room_present.exchange(now_joined);
  const bool was_in_room = ctx.in_room.exchange(in_room);
  if (was_in_room && !in_room) stop_recording_in_background(ctx);
  if (was_joined && !now_joined) reconnect_or_leave(ctx, log);
  if (was_joined != now_joined) {
    clear_entry(ctx);
    ctx.session.load()->refused.set(NOT_REFUSED);
    announce_state(ctx);
  } else if (was_in_room != in_room) {
    announce_state(ctx);
  }
}

CommandResult leave_room_command(EngineContext& ctx, AudioLog& log) {
  const std::shared_ptr<Api> api = ctx.api;
  const std::optional<std::int64_t> room = room_to_close(ctx);
  if (!room) {
    // A join under way owns the flags; it is not undone by a leave.
    if (!ctx.joining.load()) set_presence(ctx, false, false, log);
    return empty_reply();
  }
  const auto session = ctx.session.load();
  ctx.host_closing.store(true);
  ApiResult<Done> left = tl::unexpected(ApiError::engine_ending());
  if (api) left = leave_room_blocking(*api, *room);
  ctx.host_closing.store(false);
  // A switch or a presence change in the meantime decided the room already.
  if (ctx.session.load() != session || !ctx.room_present.load()) return empty_reply();
  if (!left) {
    const ApiError& error = left.error();
    if (error.status != 404 && error.status != 410) {
      log_line(log, fmt::format(fmt::runtime(LEAVE_FAILED_LOG), escape_for_log(error.display())));
      return tl::unexpected(
          CommandError::from_api(error, std::string(LEAVE_FAILED_PREFIX) + error.user_message()));
    }
  }
  session->left.store(true);
  set_presence(ctx, false, false, log);
  return empty_reply();
}

CommandResult room_join_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<JoinForm>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  std::optional<Seat> seat = form->seat;
  // The seat list offers "player" beside every code; with a code it asks nothing.
  if (seat == Seat::player && form->code) seat.reset();
  if (seat && form->id) return join_by_seat(call.context, *form->id, *seat, form->muted.value_or(false));
  if (form->code) {
    return join_with_code(call.context, *form->code, form->gm.value_or(false), form->muted.value_or(false));
  }
  return tl::unexpected(CommandError::make("bad_command", std::string(JOIN_NEEDS_CODE)));
}

CommandResult room_seat_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<SeatForm>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  return change_seat_action(call.context, *form);
}

CommandResult room_open_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<OpenForm>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  EngineContext& ctx = call.context;
  JoiningScope joining(ctx);
  const std::uint64_t generation = sign_in_generation(ctx);
  JoinStep target = open_room_action(ctx, *form);
  if (!target) return tl::unexpected(step_failure(ctx, generation, std::move(target.error())));
  return joining.answer(set_room_target(ctx, generation, target->code, target->relay, std::move(target->link), false));
}

CommandResult room_leave_command(const CommandCall& call, const CommandArgs&) {
  return leave_room_command(call.context);
}

CommandResult room_cancel_open_command(const CommandCall& call, const CommandArgs&) {
  EngineContext& ctx = call.context;
  // Only a waiting opening takes the request: a cancel with nothing to cancel
  // must not stop the next opening, which clears the flag anyway as it starts.
  ctx.opening.with([&](const std::optional<Opening>& opening) {
    if (opening) ctx.cancel_open.store(true);
  });
  return empty_reply();
}

CommandResult presence_set_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<PresenceForm>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  EngineContext& ctx = call.context;
  const std::lock_guard lock(ctx.presence_mutex);
  // A join or opening under way applies the last report when it has entered the
  // room: the report is often about the room being entered, and a change of
  // connection now would race the entry's own switch.
  if (ctx.joining.load()) {
    ctx.presence_while_joining = PresenceReport{form->in_room, form->joined};
  } else {
    set_presence(ctx, form->in_room, form->joined);
  }
  return empty_reply();
}

CommandResult room_view_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<ViewForm>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  EngineContext& ctx = call.context;
  const auto session = ctx.session.load();
  if (form->audience) {
    if (!entered_as_gm(ctx, session->room_code)) {
      return tl::unexpected(CommandError::make("not_gm", std::string(NOT_GM_TEXT)));
    }
    const bool live = session->room_view.with(
        [](const std::optional<RoomView>& view) { return view.has_value() && view->live.has_value(); });
    if (!live) return tl::unexpected(CommandError::make("not_live", std::string(NOT_LIVE_TEXT)));
  }
  session->audience_view.store(form->audience);
  return empty_reply();
}

CommandResult room_reveal_command(const CommandCall& call, const CommandArgs&) {
  const auto session = call.context.session.load();
  session->reveal_requested.store(true);
  send_control(*session, Control{msg::Reveal{}});
  return empty_reply();
}

CommandResult room_move_command(const CommandCall& call, const CommandArgs& args) {
  auto spot = command_args<Spot>(args);
  if (!spot) return tl::unexpected(std::move(spot.error()));
  set_move(call.context, *spot);
  return empty_reply();
}

CommandResult room_moves_command(const CommandCall& call, const CommandArgs&) {
  const auto session = call.context.session.load();
  return moves_reply_json(collect_moves(call.context, *session));
}

CommandResult room_emote_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<EmoteForm>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  if (form->kind == ClickSound::unknown) {
    return tl::unexpected(CommandError::make("bad_command", std::string(NO_SUCH_EMOTE)));
  }
  if (!send_emote(call.context, form->kind)) return tl::unexpected(CommandError::failed(std::string(EMOTE_OUTSIDE)));
  return empty_reply();
}

CommandResult room_solo_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<SoloForm>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  if (form->action == SoloAction::unknown) {
    return tl::unexpected(CommandError::make("bad_command", std::string(NO_SUCH_SOLO_ACTION)));
  }
  switch (solo_command(call.context, form->action, form->of)) {
    case SoloOutcome::sent: return empty_reply();
    case SoloOutcome::unsupported:
      return tl::unexpected(CommandError::make("unsupported", std::string(SOLO_UNSUPPORTED)));
    case SoloOutcome::not_in_room: break;
  }
  return tl::unexpected(CommandError::failed(std::string(SOLO_OUTSIDE)));
}

}  // namespace tova
