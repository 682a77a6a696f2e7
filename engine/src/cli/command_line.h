#pragma once

// The engine's start options, defined as a command line: the program name
// "tovalune-engine" and the subcommands `devices` and `client`. The definition is
// never applied to the process's own arguments: engine start assembles an
// argument list from settings.json (client_from_settings), parses it with this
// definition and reads the result into a Cli. Every option it does not pass keeps
// its default, so the defaults below are what the engine runs with.
//
// The parser is CLI11, used for the grammar, the help and the generic errors
// only: every value is kept as the text given and converted here by strict
// parsers of our own, since CLI11's integer conversion reads "0x40" as 64, "010"
// as 8 and "-1" as 2^64 - 1.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/error.h"
#include "engine/src/audio/backend.h"
#include "engine/src/audio_host/audio_host.h"
#include "engine/src/session/room_code.h"

namespace CLI {
class App;
}  // namespace CLI

namespace tova {

struct Settings;

// The device options.
struct AudioArgs {
  std::optional<std::string> device;         // a fragment of the input device's name
  std::optional<std::string> output_device;  // a fragment of the output device's name
  std::optional<std::uint64_t> input;        // the instrument's input channel, counted from 1
  std::uint32_t buffer = 64;                 // device buffer, frames
  std::optional<std::uint32_t> rate;         // forced sample rate, Hz
  BackendKind audio_backend = BackendKind::system;
  std::optional<AudioSystem> audio_system;  // parsed and kept; only Windows would use it

  bool operator==(const AudioArgs&) const = default;
};

// What `client` runs with.
struct Client {
  AudioArgs audio;
  std::optional<RoomCode> room;
  std::optional<std::string> name;
  std::optional<std::string> look;  // any text here; the engine takes it only through sanitize_id
  bool loopback = false;
  JitterArgs jitter;

  bool operator==(const Client&) const = default;
};

struct Devices {
  bool operator==(const Devices&) const = default;
};

// The subcommand, in the order help lists them.
using Mode = std::variant<Devices, Client>;

struct Cli {
  std::optional<Mode> mode;  // none when the argument list names no subcommand

  bool operator==(const Cli&) const = default;
};

// The word of the real-device backend, the default of --audio-backend.
inline constexpr std::string_view SYSTEM_BACKEND_WORD = "rtaudio";

// [any-thread] The definition: options, defaults, help texts and the value checks
// that make a bad value a parse error. A fresh one per parse: CLI11 keeps the
// results in it.
std::unique_ptr<CLI::App> engine_command_line();

// [any-thread] Reads a definition after a successful parse. Fails with "a
// subcommand is required but one was not provided" when none was named, and
// with "the following required argument was not provided: " and the field's
// name when a field without a default has no value (unreachable with the
// definition above).
[[nodiscard]] Result<Cli> read_cli(const CLI::App& parsed);

// [any-thread] Parses `args` (the program name first) with a fresh definition.
// The error is the parser's text: the reason and the usage line of the
// subcommand in question; help (--help, or `help [SUBCOMMAND]`) also ends here,
// with the rendered help as the text.
[[nodiscard]] Result<std::unique_ptr<CLI::App>> parse_command_line(const std::vector<std::string>& args);

// [any-thread] parse_command_line, then read_cli; a reading error is rendered the
// same way as a parse error.
[[nodiscard]] Result<Cli> parse_cli(const std::vector<std::string>& args);

// ----------------------------------------------------------------------------
// Library mode: the command line built from settings.json.

// [any-thread] "tovalune-engine", "client", "--name" and the name, then each of
// --device, --output-device, --audio-system and --look with its value when that
// setting is present, in this order. Every option and its value are two items:
// "--name=" with an empty name would read as a bare "--name" and take the next
// item.
std::vector<std::string> settings_command_line(const Settings& settings);

// [any-thread] The Client that engine start runs with: the settings' argument
// list, parsed and read. The error is the parser's text, or "設定轉不成 client
// 參數" when the result is not `client`.
[[nodiscard]] Result<Client> client_from_settings(const Settings& settings);

// ----------------------------------------------------------------------------
// The strict value parsers behind the options, open for their tests.

// [any-thread] Decimal digits with one optional leading "+", at most `max`;
// nothing else (no blanks, no "0x", no minus sign).
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_text(std::string_view text, std::uint64_t max) noexcept;

// [any-thread] The decimal float syntax (sign, fraction, exponent; inf, infinity
// and nan in any case) over the whole text, one leading "+" allowed unless a sign
// follows it. No range limit: a magnitude too large is +-inf, one too small 0.
[[nodiscard]] std::optional<double> parse_float_text(std::string_view text) noexcept;

}  // namespace tova
