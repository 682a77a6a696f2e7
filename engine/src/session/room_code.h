#pragma once

// Room codes: the six characters people read out and type to find a room, and
// the random per-run identifier drawn with the same alphabet.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/error.h"

namespace tova {

// The 32 letters of a room code, without the look-alikes I, O, 0 and 1. The
// order matters: new_app_id indexes it with the low five bits of a random byte.
inline constexpr std::string_view ROOM_CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Six letters of ROOM_CODE_ALPHABET. Two codes are equal when all six bytes are.
// Made only by parse_room_code, new_app_id, room_code_from_bytes or from_bits,
// so a RoomCode always holds six valid letters.
class RoomCode {
 public:
  static constexpr std::size_t kLength = 6;

  // [any-thread] The six letters.
  std::string text() const { return std::string(letters_.data(), letters_.size()); }
  const std::array<char, kLength>& letters() const noexcept { return letters_; }

  // [any-thread] The code as 48 bits, the first letter in the highest byte (what
  // a Session keeps, compared in one step).
  std::uint64_t bits() const noexcept;
  // [any-thread] The code whose bits() are `bits`, or nothing when the value is
  // not six alphabet letters.
  static std::optional<RoomCode> from_bits(std::uint64_t bits) noexcept;

  bool operator==(const RoomCode&) const = default;

 private:
  friend std::optional<RoomCode> room_code_from_letters(std::string_view) noexcept;
  explicit RoomCode(const std::array<char, kLength>& letters) noexcept : letters_(letters) {}
  std::array<char, kLength> letters_;
};

// [any-thread] The code of exactly six alphabet letters (upper case, nothing
// trimmed), else nothing. For text already known to be a code; user input goes
// through parse_room_code.
[[nodiscard]] std::optional<RoomCode> room_code_from_letters(std::string_view letters) noexcept;

// [any-thread] A room code typed by a person, replied by the service or carried in
// a ticket: white space trimmed at both ends, a to z upper-cased, then exactly six
// characters (counted as characters, not bytes), each from ROOM_CODE_ALPHABET.
// The error message is the one the member may see: the length message shows the
// trimmed, upper-cased text; the character message the first character that is
// not allowed.
[[nodiscard]] Result<RoomCode> parse_room_code(std::string_view text);

// [any-thread] The letter a random byte stands for: its low five bits index
// ROOM_CODE_ALPHABET, so each of the 32 letters is equally likely.
[[nodiscard]] constexpr char room_code_letter(std::uint8_t byte) noexcept { return ROOM_CODE_ALPHABET[byte % 32]; }

// [any-thread] The code that six random bytes stand for, letter by letter in
// order.
[[nodiscard]] RoomCode room_code_from_bytes(std::span<const std::uint8_t, RoomCode::kLength> bytes) noexcept;

// [any-thread] A fresh random code from the operating system's entropy source
// (getentropy), drawn once per engine run; the error is the system's text.
[[nodiscard]] Result<RoomCode> new_app_id();

}  // namespace tova
