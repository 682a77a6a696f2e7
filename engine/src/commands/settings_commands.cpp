/*
 * Serves the page's stored preferences from the current session, the account and the settings
 * file. Reading takes the identity from the session and the account, and adds the recording
 * choices only in library mode. Saving checks the form first, passes a new look on to another
 * command, then merges the rest into the file in one locked update. Each failure ends the save at
 * once, and nothing here takes back a look that was already set.
 */
#include "engine/src/commands/settings_commands.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "engine/src/context/engine_context.h"
#include "engine/src/session/session.h"
#include "engine/src/state/account.h"
#include "engine/src/state/room_readers.h"

namespace tova {

namespace {

CommandError save_failed(std::string_view why) {
  return CommandError::failed(fmt::format(fmt::runtime(SETTINGS_SAVE_FAILED), why));
}

}  // namespace

nlohmann::json settings_reply(const std::string& name, const std::string& room, const std::string& server,
                              const std::optional<Settings>& settings) {
  nlohmann::json reply = {{"name", name}, {"room", room}, {"server", server}};
  if (settings.has_value() && settings->record_folder.has_value()) reply["record_folder"] = *settings->record_folder;
  if (settings.has_value() && settings->record_tracks.has_value()) {
    const RecordTracks& t = *settings->record_tracks;
    reply["record_tracks"] = {
        {"me", t.me}, {"members", t.members}, {"metronome", t.metronome}, {"mix", t.mix}, {"pgm", t.pgm}};
  }
  return reply;
}

CommandResult settings_get_command(const CommandCall& call, const CommandArgs&) {
  EngineContext& ctx = call.context;
  // One loaded pointer serves the whole reply, so the relay, room and name come from the same
  // session even if a switch replaces it meanwhile.
  const std::shared_ptr<Session> session = ctx.session.load();
  std::optional<Settings> settings;
  // In any other mode the file is not read, `settings` stays empty and the reply carries no
  // recording keys.
  if (library_mode()) {
    if (const std::optional<std::filesystem::path> path = settings_path()) settings = load_settings(*path);
  }
  std::string server;
  std::string room;
  std::string member_name;
  if (session != nullptr) {
    // The lobby's connection has no relay: no server to show.
    if (session->relay.has_value()) server = session->relay->text();
    room = room_for_settings(ctx, *session);
    member_name = session->name;
  }
  // Without a service only the session's name is left, and that is empty when there is no session
  // either.
  const std::string name = ctx.api != nullptr ? account_name_or(*ctx.api, member_name) : member_name;
  return settings_reply(name, room, server, settings);
}

CommandResult settings_save_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<SettingsForm>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  EngineContext& ctx = call.context;

  if (form->look.has_value()) {
    // look.set writes the settings file itself: it runs before, never under,
    // the settings lock taken below.
    const std::string inner = nlohmann::json{{"look", *form->look}}.dump();
    // On an error the command returns here, before the settings file is touched for the recording
    // choices.
    CommandResult looked = dispatch_command(ctx, call.table, "look.set", CommandArgs::from_text(inner));
    if (!looked) return tl::unexpected(std::move(looked.error()));
  }

  // Outside library mode the save still answers with success, the same empty object as a written
  // file gives.
  if (!library_mode()) return nlohmann::json::object();
  const std::optional<std::filesystem::path> path = settings_path();
  if (!path.has_value()) return tl::unexpected(save_failed(NO_SETTINGS_FOLDER_TEXT));

  // Copied one after the other, each under its own lock, before the settings
  // lock is taken: no lock is held inside another.
  const std::optional<std::string> look = ctx.own_look.get();
  const std::optional<std::string> character = ctx.own_character.get();
  std::optional<Error> failed = update_settings_or_defaults(*path, [&](Settings& s) {
    // The two own values differ: an unset look keeps what the file holds, while the character is
    // assigned even when empty and so clears a stored one.
    if (look.has_value()) s.look = look;
    s.character = character;
    // A form with only `record_folder` leaves the stored `record_tracks` as they were, and the
    // other way round.
    if (form->record_folder.has_value()) s.record_folder = form->record_folder;
    if (form->record_tracks.has_value()) s.record_tracks = form->record_tracks;
  });
  if (failed.has_value()) return tl::unexpected(save_failed(failed->message));
  return nlohmann::json::object();
}

}  // namespace tova
