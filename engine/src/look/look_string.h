#pragma once

// Look strings: a character's look as one text of key=value items separated by
// ",", for example "h=spiky,hc=green,i=bass". Validated with sanitize_id wherever
// a look enters the engine (a command, the account, the command line, a roster).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tova {

// One part of a look: the long name the account and profile code use and the
// short key the look string uses.
struct LookPart {
  std::string_view long_name;
  std::string_view short_key;
};

// The eleven parts, in the order look_pairs lists them. The instrument ("i") is
// not a part of its own: set_look_instrument edits it.
inline constexpr std::array<LookPart, 11> LOOK_PARTS{{
    {"hair", "h"},
    {"hairColor", "hc"},
    {"skin", "s"},
    {"eyeShape", "es"},
    {"eyes", "e"},
    {"topStyle", "ts"},
    {"top", "t"},
    {"bottomStyle", "bs"},
    {"bottom", "b"},
    {"shoeStyle", "fs"},
    {"shoes", "f"},
}};

// The longest look, in bytes.
inline constexpr std::size_t kMaxLookBytes = 120;

// [any-thread] `text` trimmed of Unicode white space when the rest is 1 to 120
// bytes of ASCII letters, digits and , - . = _; else nothing. Nothing is replaced
// or escaped: a look either passes whole or not at all.
[[nodiscard]] std::optional<std::string> sanitize_id(std::string_view text);

// [any-thread] Whether `text` is a character pack identifier: 1 to 32 bytes of
// lower-case ASCII letters, digits and "-", neither first nor last a "-".
[[nodiscard]] bool is_slug(std::string_view text) noexcept;

// [any-thread] `look` with its instrument item replaced by "i=" + `instrument`
// (appended last; empty items and earlier "i=" items dropped), validated by
// sanitize_id; nothing when the instrument holds anything but ASCII letters and
// digits or the result is not a valid look.
[[nodiscard]] std::optional<std::string> set_look_instrument(std::string_view look, std::string_view instrument);

// [any-thread] The look's parts as "longName.value", in LOOK_PARTS order whatever
// the order of the items; for each part the first item with that key and a
// non-empty value. Unknown keys, the instrument and items without "=" are left
// out.
[[nodiscard]] std::vector<std::string> look_pairs(std::string_view look);

}  // namespace tova
