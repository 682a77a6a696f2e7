/*
 * Turns a 22-character account id into its dashed form by passing six bits per character through a
 * small accumulator, and hands back the input text when a check fails; two small helpers copy a
 * roster and look up a Facing by name.
 */
#include "core/src/room_records.h"

#include <array>

namespace tova {
namespace {

// Value of a URL-safe base64 character, or -1.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string short_id_to_uuid(std::string_view short_id) {
  // 22 characters carry 132 bits: 16 bytes and 4 bits that must be zero.
  constexpr std::size_t short_len = 22;
  // This check also bounds the writes below: 22 characters complete exactly 16 bytes, so out never
  // passes the array's end.
  if (short_id.size() != short_len) return std::string(short_id);
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t out = 0;
  for (char c : short_id) {
    const int v = base64url_value(c);
    if (v < 0) return std::string(short_id);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes[out++] = static_cast<std::uint8_t>(acc >> bits);
      // Keeps just the bits not yet written: "-_" (62, 63) makes 4031, which yields byte 251 and
      // carries 15 in 4 bits.
      acc &= (1u << bits) - 1;
    }
  }
  // The last character must have its low four bits zero, so only A, Q, g or w can end an id;
  // otherwise several texts would give the same result.
  if (out != bytes.size() || acc != 0) return std::string(short_id);

  constexpr char hex[] = "0123456789abcdef";
  std::string uuid;
  uuid.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid.push_back('-');
    uuid.push_back(hex[bytes[i] >> 4]);
    uuid.push_back(hex[bytes[i] & 0xF]);
  }
  return uuid;
}

std::vector<RosterMember> clone_members(const std::vector<RosterMember>& members) { return members; }

Result<Facing> facing_from_str(std::string_view name) { return json::enum_from_name<Facing>(name); }

}  // namespace tova
