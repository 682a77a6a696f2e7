#pragma once

// The page's stored preferences: settings.get (the identity the engine uses and
// the recording choices in settings.json) and settings.save (a new look through
// look.set, the recording folder and tracks; a `name` is read and has no
// effect). Both run on "commands".

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/json/record.h"
#include "engine/src/commands/dispatcher.h"
#include "engine/src/settings/settings.h"

namespace tova {

// settings.save reads the recording tracks as the settings file does.
constexpr std::string_view json_args_name(const RecordTracks*) { return "RecordTracks"; }

// settings.save: every key optional; absent and null alike.
struct SettingsForm {
  std::optional<std::string> look;
  // Read, so that a name of another type is refused, and otherwise ignored: the
  // display name is the account's, changed by account.rename.
  std::optional<std::string> name;
  std::optional<std::string> record_folder;
  std::optional<RecordTracks> record_tracks;

  static constexpr std::string_view json_name = "SettingsForm";
  static auto json_fields() {
    using namespace json;
    return fields(field("look", &SettingsForm::look), field("name", &SettingsForm::name),
                  field("record_folder", &SettingsForm::record_folder),
                  field("record_tracks", &SettingsForm::record_tracks));
  }
};

inline constexpr std::string_view SETTINGS_SAVE_FAILED = "設定存不了:{}";
inline constexpr std::string_view NO_SETTINGS_FOLDER_TEXT = "沒有設定檔資料夾(不是函式庫模式)";

// [any-thread] settings.get's reply: `name`, `room` and `server` always; the
// recording keys only when the settings hold them.
[[nodiscard]] nlohmann::json settings_reply(const std::string& name, const std::string& room,
                                            const std::string& server, const std::optional<Settings>& settings);

// [commands-thread] The handlers of the table's rows.
[[nodiscard]] CommandResult settings_get_command(const CommandCall& call, const CommandArgs& args);
// In this order: the form (a `name` that is not a string is refused with the
// rest; a string changes nothing); the look through look.set, whose error ends
// the command; then, in library mode only, the file read (or the defaults), the
// own look and character and the given recording choices written back under the
// settings lock.
[[nodiscard]] CommandResult settings_save_command(const CommandCall& call, const CommandArgs& args);

}  // namespace tova
