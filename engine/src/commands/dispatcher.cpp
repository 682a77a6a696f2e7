/*
 * Holds the list of commands and runs one by its name. The rows are built once, and the table
 * groups their positions by name length, so that a lookup compares only names that could match.
 * dispatch_command looks the name up and calls the row's handler on the calling thread, or answers
 * with an error when there is no row or no handler. It does not look at which thread the row
 * names: that choice has to be made before the call.
 */
#include "engine/src/commands/dispatcher.h"

#include <algorithm>
#include <cassert>
#include <string>

#include "core/src/text/utf8.h"
#include "engine/src/commands/audio_commands.h"
#include "engine/src/commands/device_commands.h"
#include "engine/src/commands/diagnostic_commands.h"
#include "engine/src/commands/member_commands.h"
#include "engine/src/commands/mixer_commands.h"
#include "engine/src/commands/pgm_commands.h"
#include "engine/src/commands/record_commands.h"
#include "engine/src/commands/room_commands.h"
#include "engine/src/commands/settings_commands.h"

namespace tova {
namespace {

// How much of an unknown name the answer repeats: more than any real name
// (longest_name), little enough that a request of a megabyte is not sent back
// whole to the page and the log.
constexpr std::size_t ECHOED_NAME_BYTES = 64;

// `name` as the answer repeats it: whole when short, else its first
// ECHOED_NAME_BYTES bytes, never splitting a character, and "…".
std::string echoed_name(std::string_view name) {
  // The limit counts bytes, not characters, and the added "…" comes on top of it.
  if (name.size() <= ECHOED_NAME_BYTES) return std::string(name);
  std::size_t cut = 0;
  while (cut < name.size()) {
    // An ill-formed byte goes on its own; a character whole or not at all.
    const std::size_t step = std::max<std::size_t>(1, utf8_sequence_length(name.substr(cut)));
    // With 62 one-byte characters followed by a three-byte one, 62 + 3 passes 64, so the cut stays
    // at 62. The step is at least 1, so the loop moves on even where the sequence length is 0.
    if (cut + step > ECHOED_NAME_BYTES) break;
    cut += step;
  }
  return std::string(name.substr(0, cut)) + "…";
}

}  // namespace

// Files each row's position under the length of its name. Positions are kept in one byte, so a
// table can hold at most 256 rows. The rows must not change afterwards, because find hands out
// pointers into them.
CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const std::size_t n = rows_[i].name.size();
    assert(n >= shortest_name && n <= longest_name);
    // The assert is gone in builds with NDEBUG; this test then still keeps a long name from
    // indexing past the array. Such a row stays in rows() but find never returns it.
    if (n <= longest_name) by_length_[n].push_back(static_cast<std::uint8_t>(i));
  }
}

// The length test also guards the array index. "tap" is compared with a single row, the only name
// of three bytes; "Tap" reaches the same row and misses. If two rows shared a name, the first
// would win. The pointer stays valid as long as the table does.
const CommandRow* CommandTable::find(std::string_view name) const {
  if (name.size() < shortest_name || name.size() > longest_name) return nullptr;
  for (const std::uint8_t i : by_length_[name.size()]) {
    if (rows_[i].name == name) return &rows_[i];
  }
  return nullptr;
}

namespace {

constexpr auto fast = CommandRuns::commands;
constexpr auto slow = CommandRuns::commands_net;

// Every command of the page, the shell and the engine itself. A row without a
// handler is answered "failed" until its command is built.
std::vector<CommandRow> engine_rows() {
  // A new name must fit the table's length limits: "tap" sits at the lower one and
  // "audio.time_warning", with 18 bytes, at the upper. api.call has no handler because it is taken
  // out before the dispatcher; dispatched here, it would get the "failed" answer.
  return {
      {"room.join", slow, room_join_command},          {"room.seat", slow, room_seat_command},
      {"room.open", slow, room_open_command},          {"room.leave", slow, room_leave_command},
      {"room.cancel_open", fast, room_cancel_open_command},   {"room.view", fast, room_view_command},
      {"room.reveal", fast, room_reveal_command},        {"presence.set", fast, presence_set_command},
      {"live.mix", fast, live_mix_command},           {"live.ear", fast, live_ear_command},
      {"room.move", fast, room_move_command},          {"room.moves", fast, room_moves_command},
      {"room.solo", fast, room_solo_command},          {"room.emote", fast, room_emote_command},
      {"chat.say", fast, chat_say_command},           {"chat.retry", fast, chat_retry_command},
      {"block.set", fast, block_set_command},          {"account.get", fast, account_get_command},
      {"account.sign_in", fast, account_sign_in_command},    {"account.sign_out", fast, account_sign_out_command},
      {"account.rename", slow, account_rename_command},     {"look.set", fast, look_set_command},
      {"look.instrument", fast, look_instrument_command},    {"character.set", fast, character_set_command},
      {"input.set", fast, input_set_command},          {"output.set", fast, output_set_command},
      {"input.mute", fast, input_mute_command},         {"input.restore", fast, input_restore_command},
      {"audio.capture", fast, audio_capture_command},      {"device.set", fast, device_set_command},
      {"devices.list", fast, devices_list_command},       {"audio.test_tone", fast, test_tone_command},
      {"audio.time_warning", fast, time_warning_command}, {"mixer.space", fast, mixer_space_command},
      {"mixer.volume", fast, mixer_volume_command},       {"mixer.master", fast, mixer_master_command},
      {"mixer.channel", fast, mixer_channel_command},      {"metronome.set", fast, metronome_set_command},
      {"tap", fast, tap_command},                {"chime", fast, chime_command},
      {"settings.get", fast, settings_get_command},       {"settings.save", fast, settings_save_command},
      {"record.start", fast, command_record_start}, {"record.stop", fast, command_record_stop},
      {"pgm.control", fast, pgm_control_command}, {"pgm.load_file", fast, pgm_load_file_command},
      {"analytics.event", fast, analytics_event_command},    {"boot.failed", fast, boot_failed_command},
      {"page.log", fast, page_log_command},           {"state.get", fast, state_get_command},
      {"api.call", CommandRuns::api_client, {}},
  };
}

}  // namespace

// Built on the first call. The language makes that initialisation safe when several threads arrive
// at once, and the table is const from then on, so they can share it without a lock.
const CommandTable& engine_command_table() {
  static const CommandTable table(engine_rows());
  return table;
}

// Repeats the names marked `slow` in the rows above. Nothing ties the two together, so a command
// that changes threads has to be changed in both places.
bool is_slow_command(std::string_view name) {
  return name == "room.join" || name == "room.seat" || name == "room.open" || name == "room.leave" ||
         name == "account.rename";
}

CommandResult dispatch_command(EngineContext& context, const CommandTable& table, std::string_view name,
                               CommandArgs args) {
  const CommandRow* row = table.find(name);
  if (row == nullptr) {
    return tl::unexpected(CommandError::make("bad_command", fmt::format("沒有這個命令:{}", echoed_name(name))));
  }
  // The name can be repeated whole here: it matched a row, so it is at most 18 bytes long.
  if (!row->handler) return tl::unexpected(CommandError::failed(fmt::format("command {} is not built yet", name)));
  // Passing the same table on lets a handler dispatch a further command from it. Exceptions are
  // not caught here; they go up to the caller.
  return row->handler(CommandCall{context, table}, args);
}

}  // namespace tova
