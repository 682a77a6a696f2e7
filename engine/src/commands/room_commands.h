#pragma once

// The room commands of the page: joining (by code, or by room id and seat),
// changing seats, opening a room and cancelling its wait, leaving, the presence
// flags, the audience view, revealing oneself, walking, emotes and solo turns.
//
// room.join, room.seat, room.open and room.leave run on "commands-net", one at
// a time; the others on "commands". Each reads its record with the intake's
// argument reader, then works through the room actions and the session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/control.h"
#include "core/src/json/record.h"
#include "core/src/room_records.h"
#include "engine/src/audio/backend.h"
#include "engine/src/commands/dispatcher.h"
#include "engine/src/context/engine_context.h"

namespace tova {

// room.move reads the wire's Spot as its record, named "Spot" in its faults.
constexpr std::string_view json_args_name(const Spot*) { return "Spot"; }

// room.join: by `code` (with `gm` and `muted`), or by `id` with `seat` (and
// `muted` for the player's seat, as an accepted invitation enters). Every
// field may be absent or null; the array form holds the five in this order.
struct JoinForm {
  std::optional<std::string> code;
  std::optional<bool> gm;
  std::optional<std::int64_t> id;
  std::optional<Seat> seat;
  std::optional<bool> muted;

  static constexpr std::string_view json_name = "JoinForm";
  static auto json_fields() {
    using namespace json;
    return fields(field("code", &JoinForm::code), field("gm", &JoinForm::gm), field("id", &JoinForm::id),
                  field("seat", &JoinForm::seat), field("muted", &JoinForm::muted));
  }
};

// presence.set: whether the page shows the room screen, and whether the member
// belongs to a room (also while on another screen).
struct PresenceForm {
  bool in_room = false;
  bool joined = false;

  static constexpr std::string_view json_name = "Presence";
  static auto json_fields() {
    using namespace json;
    return fields(field("in_room", &PresenceForm::in_room), field("joined", &PresenceForm::joined).default_init());
  }
};

// room.view: true for the audience's view of a live room, false back.
struct ViewForm {
  bool audience = false;

  static constexpr std::string_view json_name = "ViewForm";
  static auto json_fields() {
    using namespace json;
    return fields(field("audience", &ViewForm::audience));
  }
};

// room.emote: the emote to show; an unknown name reads as ClickSound::unknown.
struct EmoteForm {
  ClickSound kind = ClickSound::unknown;

  static constexpr std::string_view json_name = "EmoteForm";
  static auto json_fields() {
    using namespace json;
    return fields(field("kind", &EmoteForm::kind));
  }
};

// room.solo: the operation and the member it concerns, handed to the relay
// unchanged. An array of the action alone is a whole form.
struct SoloForm {
  SoloAction action = SoloAction::unknown;
  std::optional<std::uint16_t> of;

  static constexpr std::string_view json_name = "SoloForm";
  static auto json_fields() {
    using namespace json;
    return fields(field("action", &SoloForm::action), field("of", &SoloForm::of));
  }
};

inline constexpr std::string_view JOIN_NEEDS_CODE = "參數不對:要有 code(或 id 與 seat)";
inline constexpr std::string_view SIGNED_OUT_TEXT = "已經登出了";
inline constexpr std::string_view LEAVE_FAILED_LOG = "離開練團室失敗,留在房裡:{}";
inline constexpr std::string_view LEAVE_FAILED_PREFIX = "伺服器異常:";
inline constexpr std::string_view NOT_GM_TEXT = "只有 GM 能切到觀眾視角";
inline constexpr std::string_view NOT_LIVE_TEXT = "房間沒有開放收聽,沒有直播可聽";
inline constexpr std::string_view NO_SUCH_EMOTE = "參數不對:沒有這種表情";
inline constexpr std::string_view EMOTE_OUTSIDE = "要在練團室裡才能用表情";
inline constexpr std::string_view NO_SUCH_SOLO_ACTION = "參數不對:沒有這個 Solo 棒次操作";
inline constexpr std::string_view SOLO_OUTSIDE = "要在練團室裡才能排 Solo 棒次";
inline constexpr std::string_view SOLO_UNSUPPORTED = "這間練團室的轉發伺服器還不支援 Solo 棒次";

// presence.set applies its report at once, or, while a room entry is under way,
// when that entry has entered the room (a failed entry drops it): a report sent
// right behind a room.join is not lost to the join it raced.
//
// [commands or commands-net thread] The page's presence flags, in this order:
// `room_present` (joined) and `in_room` exchanged; a recording stopped when the
// room screen closes (not waiting for its files); the room connection replaced by a room-less one when the
// member stops belonging to a room; then, when `room_present` changed, the
// entry forgotten, the refusal cleared and the state announced, else the state
// announced when `in_room` changed. Also room.leave's last step.
void set_presence(EngineContext& ctx, bool in_room, bool joined, AudioLog& log = stderr_log());

// [any-thread but the session thread] Ends the room connection: a fresh
// connection to the same relay that enters no room, or, when that cannot be
// made, the line "離開房間時開不了新的連線:{}" and Session::leave.
void reconnect_or_leave(EngineContext& ctx, AudioLog& log = stderr_log());

// [commands-net thread] room.leave: tells the service, then ends the connection
// through set_presence. A refusal other than 404 or 410 keeps the member in the
// room, answered with the service's code, status and retry time.
[[nodiscard]] CommandResult leave_room_command(EngineContext& ctx, AudioLog& log = stderr_log());

// The handlers of the table's rows.
[[nodiscard]] CommandResult room_join_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult room_seat_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult room_open_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult room_leave_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult room_cancel_open_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult presence_set_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult room_view_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult room_reveal_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult room_move_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult room_moves_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult room_emote_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult room_solo_command(const CommandCall& call, const CommandArgs& args);

}  // namespace tova
