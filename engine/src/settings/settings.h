#pragma once

// The member's local choices in settings.json, in the application data folder:
// the display name, the audio devices and channels, the look and character (with
// copies still waiting to be stored in the account), the room's sound space, the
// recording folder and tracks, and whether the microphone was ever opened.
//
// There is no copy in memory that the engine keeps up to date: a change loads the
// whole record, changes its own fields and saves the whole record again, through
// update_settings, which serialises those steps across every thread of the
// process so that no thread's change is lost.
//
// File form: one JSON object, written pretty (two spaces per level, "key": value,
// no final line break), keys in the order of the declarations below, map keys in
// ascending byte order, text as UTF-8 (not \u-escaped).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.h"
#include "core/src/json/record.h"

namespace tova {

// The input channels chosen on one device.
struct SavedInput {
  std::string device;
  std::vector<std::uint32_t> channels;  // counted from 1
  bool stereo = false;

  bool operator==(const SavedInput&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("device", &SavedInput::device), field("channels", &SavedInput::channels),
                  field("stereo", &SavedInput::stereo).if_true());
  }
};

// The output channels chosen on one device.
struct SavedOutput {
  std::string device;
  std::vector<std::uint32_t> channels;  // counted from 1; one or two

  bool operator==(const SavedOutput&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("device", &SavedOutput::device), field("channels", &SavedOutput::channels));
  }
};

// The room's sound space. `hear_self` lives in memory only: it is never written
// and a reading always leaves it false.
struct SpaceSettings {
  bool auto_pan = true;
  bool hear_self = false;
  std::uint8_t reverb = 0;  // the file accepts 0..255; the sound-space command stores 0..100

  bool operator==(const SpaceSettings&) const = default;
  bool is_default() const noexcept { return *this == SpaceSettings{}; }
  static auto json_fields() {
    using namespace json;
    return fields(field("auto_pan", &SpaceSettings::auto_pan).default_to(true),
                  field("reverb", &SpaceSettings::reverb).default_to(std::uint8_t{0}));
  }
};

// Which tracks a recording writes.
struct RecordTracks {
  bool me = true;
  bool members = true;
  bool pgm = true;
  bool metronome = false;
  bool mix = true;

  bool operator==(const RecordTracks&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("me", &RecordTracks::me).default_to(true),
                  field("members", &RecordTracks::members).default_to(true),
                  field("pgm", &RecordTracks::pgm).default_to(true),
                  field("metronome", &RecordTracks::metronome).default_to(false),
                  field("mix", &RecordTracks::mix).default_to(true));
  }
};

struct Settings {
  std::string name;
  std::optional<std::string> device;         // input device of the last successful switch
  std::optional<std::string> output_device;
  std::optional<std::string> audio_system;   // "asio" or "wasapi"; none: the automatic choice
  std::optional<std::string> look;
  std::optional<SavedInput> input;           // none while no channel is chosen
  std::optional<SavedOutput> output;
  std::map<std::string, std::string> pending_looks;       // by account id, waiting to be stored
  std::optional<std::string> character;
  std::map<std::string, std::string> pending_characters;  // by account id, waiting to be stored
  SpaceSettings space;
  std::optional<std::string> record_folder;
  std::optional<RecordTracks> record_tracks;
  bool mic_opened = false;  // while false the audio opens the output alone

  bool operator==(const Settings&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("name", &Settings::name),
                  field("device", &Settings::device).or_null(),
                  field("output_device", &Settings::output_device).or_null(),
                  field("audio_system", &Settings::audio_system),
                  field("look", &Settings::look).or_null(),
                  field("input", &Settings::input),
                  field("output", &Settings::output),
                  field("pending_looks", &Settings::pending_looks).if_any(),
                  field("character", &Settings::character),
                  field("pending_characters", &Settings::pending_characters).if_any(),
                  // A space that does not read as one takes the default space
                  // as a whole and keeps the rest of the file.
                  field("space", &Settings::space).unless(SpaceSettings{}).lenient(),
                  field("record_folder", &Settings::record_folder),
                  field("record_tracks", &Settings::record_tracks),
                  // Files from before the flag existed belong to members who
                  // had opened the microphone.
                  field("mic_opened", &Settings::mic_opened).always().default_to(true));
  }

  // [any-thread] The record of a member without a readable file: the name from
  // USER, else USERNAME (set and valid UTF-8; empty counts as set), else empty;
  // everything else unset; mic_opened false.
  static Settings defaults();
};

// ----------------------------------------------------------------------------
// The data folder (library mode).

// [control-thread] Records the data folder (engine start; tests). None leaves
// library mode.
void set_data_folder(std::optional<std::filesystem::path> folder);
// [any-thread] Whether a data folder is recorded: only then are settings.json,
// the first sign-in work, the scan for new recording interfaces and the saving of
// device choices used.
bool library_mode();
// [any-thread] <data folder>/settings.json; none outside library mode (callers
// then skip their saving silently).
std::optional<std::filesystem::path> settings_path();

// ----------------------------------------------------------------------------
// Reading and saving.

enum class SettingsReadStatus : std::uint8_t {
  loaded,
  missing,     // no file at the path
  unreadable,  // present but not a readable, valid settings file (left untouched)
};

struct SettingsRead {
  SettingsReadStatus status = SettingsReadStatus::missing;
  std::optional<Settings> settings;  // set exactly when loaded
};

// [any-thread] Reads the file and tells a missing file from an unreadable one.
// Logs nothing and never changes the file.
SettingsRead read_settings(const std::filesystem::path& path);

// [any-thread] The record in the file; none when it is missing or unreadable.
std::optional<Settings> load_settings(const std::filesystem::path& path);

// [any-thread] The record as the file's text (pretty JSON, no final line break).
std::string settings_text(const Settings& settings);

// [any-thread] Writes the whole record: the folder is created first (its system
// error is returned unchanged), then a temporary file beside the path is written,
// flushed to disk and renamed over it, so that a save cut off part-way leaves the
// old file whole. A file at the path that is not empty and whose bytes, read
// whole, do not parse as settings is first moved aside to "<name>.broken-<n>"
// with a log line, so that a caller that fell back to the defaults never
// silently destroys it. A file that cannot be read at all (no descriptor left, no
// permission, an I/O error) may be good: it stays where it is and the save fails.
// Failures: "寫不了 {}" with the path, the system error as cause. Serialised with
// update_settings.
[[nodiscard]] std::optional<Error> save_settings(const Settings& settings, const std::filesystem::path& path);

// [any-thread] The one read-modify-write: under the process-wide settings lock,
// loads the record, lets `change` change its fields and saves it when it changed.
// Every thread changes a field through this, so two changes at once both
// survive. A missing or unreadable file is left as it is and `change` is not
// called (nothing to change; the caller's choice is not saved), and nothing is
// reported: callers skip silently then. `change` runs under the lock: it must
// not save or update settings itself, and should only set fields.
[[nodiscard]] std::optional<Error> update_settings(const std::filesystem::path& path,
                                                   const std::function<void(Settings&)>& change);

// [any-thread] The read-modify-write of a command that writes the whole file
// whatever it held: under the same lock as update_settings, `change` is applied
// to the record in the file, or to Settings::defaults() when the file is missing
// or unreadable, and the result is always saved (an unreadable non-empty file is
// first set aside, as save_settings does). The save's failure is returned.
[[nodiscard]] std::optional<Error> update_settings_or_defaults(const std::filesystem::path& path,
                                                               const std::function<void(Settings&)>& change);

// [any-thread] Saves `settings` only when no file is at the path, under the same
// lock: true when it was written, false when a file (readable or not) was
// already there and was left alone.
[[nodiscard]] Result<bool> create_settings(const std::filesystem::path& path, const Settings& settings);

}  // namespace tova
