#pragma once

// The backing-track commands: pgm.load_file starts loading a file into the
// queued-song slot; pgm.control takes, discards, unloads, seeks, plays or pauses,
// on the member's own player or as a request to another member's shared track.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/json/record.h"
#include "core/src/room_records.h"
#include "engine/src/commands/dispatcher.h"

namespace tova {

// The arguments of pgm.load_file.
struct PgmFile {
  static constexpr std::string_view json_name = "PgmFile";
  std::string path;
  std::optional<std::string> name;
  std::optional<PgmSource> source;  // absent or null: a file

  static auto json_fields() {
    using namespace json;
    return fields(field("path", &PgmFile::path), field("name", &PgmFile::name), field("source", &PgmFile::source));
  }
};

// The arguments of pgm.control; absent and null are the same.
struct PgmCommand {
  static constexpr std::string_view json_name = "PgmCommand";
  std::optional<std::uint16_t> owner;
  std::optional<std::uint32_t> song_id;
  std::optional<bool> play;
  std::optional<double> seek;
  std::optional<bool> unload;
  std::optional<bool> take;
  std::optional<bool> discard;

  static auto json_fields() {
    using namespace json;
    return fields(field("owner", &PgmCommand::owner), field("song_id", &PgmCommand::song_id),
                  field("play", &PgmCommand::play), field("seek", &PgmCommand::seek),
                  field("unload", &PgmCommand::unload), field("take", &PgmCommand::take),
                  field("discard", &PgmCommand::discard));
  }
};

// [commands-thread] pgm.load_file: {} once the "pgm-load" thread runs; the load's
// outcome reaches the page through the snapshot.
[[nodiscard]] CommandResult pgm_load_file_command(const CommandCall& call, const CommandArgs& args);

// [commands-thread] pgm.control.
[[nodiscard]] CommandResult pgm_control_command(const CommandCall& call, const CommandArgs& args);

}  // namespace tova
