#pragma once

// The member's own commands: chat lines and their retry, the block list, the
// account (read, browser sign-in, sign-out, rename), and the look, instrument and
// full character.
//
// Each row reads its record with the intake's argument reader and hands the
// value to the code that owns the state: the room session's chat, the profile's
// block-list and look handlers, the API client's account. Only account.rename
// waits for the service, so it alone runs on "commands-net"; every other row
// runs on "commands" and answers at once.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/json/record.h"
#include "engine/src/audio/backend.h"
#include "engine/src/commands/dispatcher.h"
#include "engine/src/context/engine_context.h"

namespace tova {

// chat.say: the line as typed; the session's chat cleans it.
struct Say {
  std::string text;

  static constexpr std::string_view json_name = "Say";
  static auto json_fields() {
    using namespace json;
    return fields(field("text", &Say::text));
  }
};

// chat.retry: the nonce of a failed pending line, as the snapshot shows it.
struct SayAgain {
  std::uint32_t nonce = 0;

  static constexpr std::string_view json_name = "SayAgain";
  static auto json_fields() {
    using namespace json;
    return fields(field("nonce", &SayAgain::nonce));
  }
};

// block.set: the account and whether it is blocked from now on (a JSON boolean,
// never a text).
struct BlockChange {
  std::string account_id;
  bool blocked = false;

  static constexpr std::string_view json_name = "BlockChange";
  static auto json_fields() {
    using namespace json;
    return fields(field("account_id", &BlockChange::account_id), field("blocked", &BlockChange::blocked));
  }
};

// account.rename: the new display name, trimmed by the command.
struct RenameArgs {
  std::string name;

  static constexpr std::string_view json_name = "RenameArgs";
  static auto json_fields() {
    using namespace json;
    return fields(field("name", &RenameArgs::name));
  }
};

// look.set: the whole look text.
struct LookChange {
  std::string look;

  static constexpr std::string_view json_name = "LookChange";
  static auto json_fields() {
    using namespace json;
    return fields(field("look", &LookChange::look));
  }
};

// look.instrument: the instrument code; "" removes the instrument.
struct InstrumentChange {
  std::string instrument;

  static constexpr std::string_view json_name = "InstrumentChange";
  static auto json_fields() {
    using namespace json;
    return fields(field("instrument", &InstrumentChange::instrument));
  }
};

// character.set: the character pack's id; blank clears the character.
struct CharacterChange {
  std::string character;

  static constexpr std::string_view json_name = "CharacterChange";
  static auto json_fields() {
    using namespace json;
    return fields(field("character", &CharacterChange::character));
  }
};

inline constexpr std::string_view RENAME_IN_ROOM = "離開練團室才能改名字";
inline constexpr std::string_view RENAME_BLANK = "先取個名字(團員會看到)";

// [commands thread] account.sign_out's steps, in this order: the API client's
// sign-out (the generation raised, the account emptied), the profile and the
// block set cleared, the pending entry forgotten, `in_room` cleared, the GM room
// and then the seat entry forgotten, and `room_present` exchanged to false, the
// room connection ended through reconnect_or_leave when it was set; a presence
// report held for a join under way is dropped. `joining` stays: it belongs to
// the join on "commands-net", which clears it on its way out and meets the
// raised generation. Never fails.
void sign_out_member(EngineContext& ctx, AudioLog& log = stderr_log());

// The handlers of the table's rows.
[[nodiscard]] CommandResult chat_say_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult chat_retry_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult block_set_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult account_get_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult account_sign_in_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult account_sign_out_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult account_rename_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult look_set_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult look_instrument_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult character_set_command(const CommandCall& call, const CommandArgs& args);

}  // namespace tova
