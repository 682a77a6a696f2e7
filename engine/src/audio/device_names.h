#pragma once

// What the automatic device choice reads from device names: driver names that are
// never candidates, virtual devices, the hardware name in trailing parentheses
// ("Microphone (Brio 8 USB)") and the distinctive words of a name.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tova {

// [any-thread] A generic driver name: such devices are never candidates of the
// automatic scans nor listed (they can still be chosen by name or as default).
bool is_generic_driver(std::string_view name) noexcept;

// [any-thread] A virtual device (conference and routing software, the audio
// server's monitors and its own ALSA devices): chosen only by name or as the
// system default, never by an automatic scan, never an interface.
bool is_virtual_device(std::string_view name) noexcept;

// [any-thread] The text in the name's trailing balanced parentheses, else the
// whole name.
std::string bracketed_name(std::string_view name);

// [any-thread] The name's distinctive words: split at every non-alphanumeric
// character, without pieces shorter than 3 characters, digit-only pieces and
// generic words; lower-cased.
std::vector<std::string> name_words(std::string_view text);

// [any-thread] Unicode lower-casing, scalar by scalar.
std::string lower_case(std::string_view text);

// [any-thread] An input whose trailing hardware name is shared by some output:
// the microphone and speakers of one device named in the Windows style.
bool shares_hardware_with_output(std::span<const std::string> output_names, std::string_view input_name);

}  // namespace tova
