#include "engine/src/audio/device_names.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/src/text/utf8.h"

namespace tova {
namespace {

constexpr std::array<std::string_view, 5> GENERIC_DRIVERS = {"ASIO4ALL", "FlexASIO", "Generic Low Latency ASIO",
                                                             "Realtek ASIO", "Steinberg built-in"};

// Contained anywhere in the name. "Monitor of " is how PulseAudio names the
// capture side of every output; "Null Output" is its null sink.
constexpr std::array<std::string_view, 8> VIRTUAL_NAMES = {
    "Zoom", "BlackHole", "Microsoft Teams", "Loopback", "Soundflower", "Aggregate", "Monitor of ", "Null Output"};

// The ALSA devices that route through the mixer or the audio server rather than
// to one piece of hardware. Whole names: a card may well carry "default" or
// "pulse" inside its own name.
constexpr std::array<std::string_view, 4> VIRTUAL_ALSA_NAMES = {"default", "pulse", "pipewire", "dmix"};

constexpr std::array<std::string_view, 4> GENERIC_BUILT_INS = {"Realtek", "High Definition Audio", "Intel",
                                                               "Microphone Array"};

constexpr std::array<std::string_view, 12> GENERIC_WORDS = {"usb",    "the",    "asio",     "line",
                                                            "audio",  "input",  "driver",   "device",
                                                            "output", "speakers", "interface", "microphone"};

template <std::size_t N>
bool contains_any(std::string_view name, const std::array<std::string_view, N>& list) noexcept {
  return std::any_of(list.begin(), list.end(), [&](std::string_view s) { return name.find(s) != name.npos; });
}

// The C library's Unicode tables (glibc's C.UTF-8), independent of the process's
// own locale.
locale_t unicode_locale() noexcept {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_alnum(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  const locale_t loc = unicode_locale();
  return loc != nullptr && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

char32_t to_lower(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const locale_t loc = unicode_locale();
  return loc != nullptr ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

}  // namespace

bool is_generic_driver(std::string_view name) noexcept { return contains_any(name, GENERIC_DRIVERS); }

bool is_virtual_device(std::string_view name) noexcept {
  return contains_any(name, VIRTUAL_NAMES) ||
         std::find(VIRTUAL_ALSA_NAMES.begin(), VIRTUAL_ALSA_NAMES.end(), name) != VIRTUAL_ALSA_NAMES.end();
}

std::string bracketed_name(std::string_view name) {
  if (name.empty() || name.back() != ')') return std::string(name);
  // Parentheses are ASCII and never part of a multi-byte UTF-8 sequence, so a walk
  // over bytes meets them exactly where a walk over scalars would.
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') {
      ++depth;
    } else if (name[i] == '(') {
      if (--depth == 0) return std::string(name.substr(i + 1, name.size() - 1 - (i + 1)));
    }
  }
  return std::string(name);
}

std::vector<std::string> name_words(std::string_view text) {
  std::vector<std::string> words;
  std::string piece;
  std::size_t scalars = 0;
  bool digits_only = true;
  auto finish = [&] {
    if (scalars >= 3 && !digits_only &&
        std::find(GENERIC_WORDS.begin(), GENERIC_WORDS.end(), piece) == GENERIC_WORDS.end()) {
      words.push_back(piece);
    }
    piece.clear();
    scalars = 0;
    digits_only = true;
  };
  for (std::size_t i = 0; i < text.size();) {
    // A malformed sequence decodes as U+FFFD, which is no letter and so
    // separates words.
    const DecodedChar c = decode_utf8(text, i);
    i += c.len;
    const char32_t cp = c.cp;
    if (!is_alnum(cp)) {
      finish();
      continue;
    }
    if (cp < '0' || cp > '9') digits_only = false;
    append_utf8(piece, to_lower(cp));
    ++scalars;
  }
  finish();
  return words;
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = decode_utf8(text, i);
    if (c.valid) {
      append_utf8(out, to_lower(c.cp));
    } else {
      out.append(text.substr(i, c.len));  // malformed bytes pass through untouched
    }
    i += c.len;
  }
  return out;
}

bool shares_hardware_with_output(std::span<const std::string> output_names, std::string_view input_name) {
  const std::string hardware = bracketed_name(input_name);
  if (hardware == input_name || is_virtual_device(hardware) || contains_any(hardware, GENERIC_BUILT_INS) ||
      output_names.empty()) {
    return false;
  }
  return std::any_of(output_names.begin(), output_names.end(),
                     [&](const std::string& out) { return bracketed_name(out) == hardware; });
}

}  // namespace tova
