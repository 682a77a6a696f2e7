/*
 * Converts room codes between typed text, a 48-bit number and random bytes. The ways in all end in
 * room_code_from_letters, which checks length and alphabet before it builds a RoomCode. Only
 * parse_room_code tidies its input first and explains a refusal in words.
 */
#include "engine/src/session/room_code.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/src/text/utf8.h"

namespace tova {

std::uint64_t RoomCode::bits() const noexcept {
  std::uint64_t v = 0;
  for (char c : letters_) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

std::optional<RoomCode> RoomCode::from_bits(std::uint64_t bits) noexcept {
  // A value with any of the top 16 bits set is refused; dropping them would let different numbers
  // give the same code.
  if (bits >> 48 != 0) return std::nullopt;
  char letters[kLength];
  for (std::size_t i = 0; i < kLength; ++i) letters[i] = static_cast<char>((bits >> (8 * (kLength - 1 - i))) & 0xFF);
  return room_code_from_letters(std::string_view(letters, kLength));
}

std::optional<RoomCode> room_code_from_letters(std::string_view letters) noexcept {
  if (letters.size() != RoomCode::kLength) return std::nullopt;
  std::array<char, RoomCode::kLength> out{};
  for (std::size_t i = 0; i < RoomCode::kLength; ++i) {
    if (ROOM_CODE_ALPHABET.find(letters[i]) == std::string_view::npos) return std::nullopt;
    out[i] = letters[i];
  }
  return RoomCode(out);
}

Result<RoomCode> parse_room_code(std::string_view text) {
  std::string code(trim_white_space(text));
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Six characters may still be more than six bytes; the loop below refuses those by their length.
  if (char_count(code) != RoomCode::kLength) {
    return fail(fmt::format("房間代碼要剛好 {} 個字元,收到「{}」", RoomCode::kLength, utf8_lossy(code)));
  }
  for (std::size_t i = 0; i < code.size();) {
    const DecodedChar c = decode_utf8(code, i);
    if (c.len != 1 || ROOM_CODE_ALPHABET.find(code[i]) == std::string_view::npos) {
      // An ill-formed byte is shown as U+FFFD: the message must stay text.
      const std::string shown = c.valid ? code.substr(i, c.len) : std::string(kReplacementChar);
      return fail(fmt::format("房間代碼裡有不能用的字元「{}」(不用 0、O、1、I)", shown));
    }
    i += c.len;
  }
  // Cannot be empty here: six characters of one byte each, all found in the alphabet.
  return *room_code_from_letters(code);
}

RoomCode room_code_from_bytes(std::span<const std::uint8_t, RoomCode::kLength> bytes) noexcept {
  char letters[RoomCode::kLength];
  // Byte 37, for example, gives 37 % 32 = 5, the letter F.
  for (std::size_t i = 0; i < RoomCode::kLength; ++i) letters[i] = room_code_letter(bytes[i]);
  return *room_code_from_letters(std::string_view(letters, RoomCode::kLength));
}

Result<RoomCode> new_app_id() {
  std::array<std::uint8_t, RoomCode::kLength> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) return fail(std::system_category().message(errno));
  return room_code_from_bytes(bytes);
}

}  // namespace tova
