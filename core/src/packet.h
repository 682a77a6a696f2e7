#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/crypto.h"

// The relay datagram: one UDP datagram per message, a 10-byte clear header and a
// kind-specific body. All multi-byte integers are little-endian.
//
//   0       2       3      4        6                10
//   +-------+-------+------+--------+----------------+------------------- - -
//   | "TV"  |  ver  | kind | key id |   sequence     | body (kind-specific)
//   +-------+-------+------+--------+----------------+------------------- - -
//     magic   6       0..6   u16      u32
//
// Kinds sealed with a link key (audio, control) carry their tag as the last 16
// bytes; the header, exactly as sent, is the associated data. Nonce:
//
//   0          1                  8                12
//   +----------+------------------+----------------+
//   | direction| 7 zero bytes     | sequence (u32) |
//   +----------+------------------+----------------+
//     0 = sealed by the app, 1 = sealed by the relay
//
// Join and child-join bodies use the all-zero nonce instead (see join.h).

namespace tova {

class Link;

inline constexpr std::uint16_t DATAGRAM_MAGIC = 0x5654;  // "TV" read as a little-endian u16
inline constexpr std::uint8_t PROTOCOL_VERSION = 6;

inline constexpr std::size_t HEADER_BYTES = 10;
inline constexpr std::size_t AUDIO_BODY_HEAD_BYTES = 10;  // length word, frame counter, sender clock
inline constexpr std::size_t MAX_AUDIO_PAYLOAD = 512;
// The buffer seal_audio writes into: header + audio body head + payload + tag.
inline constexpr std::size_t MAX_AUDIO_DATAGRAM = HEADER_BYTES + AUDIO_BODY_HEAD_BYTES + MAX_AUDIO_PAYLOAD + TAG_BYTES;
static_assert(MAX_AUDIO_DATAGRAM == 548);
// Header and tag around an empty body.
inline constexpr std::size_t MIN_SEALED_DATAGRAM = HEADER_BYTES + TAG_BYTES;
// Bytes the receiving socket loop reads per datagram.
inline constexpr std::size_t RECEIVE_BUFFER_BYTES = 2048;
// The largest control body, and the largest unopened datagram, the receiving side
// hands to the session; receivers drop anything longer, so senders stay within it.
inline constexpr std::size_t MAX_CONTROL_BODY = 1226;

enum class PacketKind : std::uint8_t {
  Audio = 0,         // app and relay: sealed audio body, tag
  Control = 1,       // app and relay: sealed JSON of one control message, tag
  Join = 2,          // app: cookie, ticket, sealed JSON, tag (join.h)
  JoinAccepted = 3,  // relay: sealed u16 key id, tag; exactly 28 bytes
  Cookie = 4,        // relay: u64 cookie in the clear; exactly 18 bytes
  KeyAck = 5,        // relay: magic, version, kind, key id only; exactly 6 bytes
  ChildJoin = 6,     // app: cookie, parent key id, child kind, child id, sealed JSON, tag (join.h)
};
inline constexpr std::uint8_t MAX_PACKET_KIND = 6;

enum class Codec : std::uint8_t { Pcm16 = 0, OpusCustom = 1 };

// Who sealed a datagram; the first byte of its nonce.
enum class Direction : std::uint8_t { App = 0, Relay = 1 };

// The 10-byte clear header. `read` checks only the length and the magic; the
// version and kind are left for the caller, which treats each case its own way.
struct DatagramHeader {
  std::uint8_t version = PROTOCOL_VERSION;
  std::uint8_t kind = 0;
  std::uint16_t key_id = 0;
  std::uint32_t sequence = 0;

  // [any-thread] Writes the header into the first 10 bytes of `out`.
  void write(std::span<std::uint8_t, HEADER_BYTES> out) const noexcept;
  [[nodiscard]] static std::optional<DatagramHeader> read(Bytes datagram) noexcept;

  // Version 6 and a known kind.
  bool is_current() const noexcept { return version == PROTOCOL_VERSION && kind <= MAX_PACKET_KIND; }
};

// [any-thread] The nonce of a datagram sealed with a link key or a connection key.
Nonce datagram_nonce(Direction direction, std::uint32_t sequence) noexcept;

// The u16 in front of every audio payload:
//
//   15 14 13 12 11 10  9                              0
//   +-----+--+--+-----+--------------------------------+
//   |  0  |O |S |codec|       payload length           |
//   +-----+--+--+-----+--------------------------------+
//   O: own stream (set only by the relay), S: stereo, codec: 0 PCM, 1 Opus (2, 3 invalid)
struct AudioLengthWord {
  std::uint16_t bits = 0;

  static constexpr std::uint16_t LENGTH_MASK = 0x03FF;
  static constexpr std::uint16_t STEREO_BIT = 1u << 12;
  static constexpr std::uint16_t OWN_STREAM_BIT = 1u << 13;

  static constexpr AudioLengthWord make(std::size_t length, std::uint8_t codec, unsigned channels) noexcept {
    return AudioLengthWord{static_cast<std::uint16_t>((length & LENGTH_MASK) | ((codec & 3u) << 10) |
                                                      (channels == 2 ? STEREO_BIT : 0))};
  }
  constexpr std::size_t length() const noexcept { return bits & LENGTH_MASK; }
  constexpr std::uint8_t codec() const noexcept { return static_cast<std::uint8_t>((bits >> 10) & 3u); }
  constexpr bool stereo() const noexcept { return (bits & STEREO_BIT) != 0; }
  constexpr unsigned channels() const noexcept { return stereo() ? 2 : 1; }
  constexpr bool own_stream() const noexcept { return (bits & OWN_STREAM_BIT) != 0; }
};

// One member's frame inside an audio body sent by the relay:
//
//   0             2                   6           8                12
//   +-------------+-------------------+-----------+----------------+--------- - -
//   | length word | frame counter u32 | source id | 4 skipped bytes| payload
//   +-------------+-------------------+-----------+----------------+--------- - -
struct MemberFrame {
  static constexpr std::size_t HEAD_BYTES = 12;

  AudioLengthWord word;
  std::uint32_t frame_counter = 0;
  std::uint16_t source_id = 0;
  Bytes payload;  // points into the body it was read from
};

// Walks the opened body of an audio datagram from the relay:
//
//   0                4
//   +----------------+-------------+-------------+--- - -
//   | relay clock u32| MemberFrame | MemberFrame | ...   until the body ends
//   +----------------+-------------+-------------+--- - -
//
// There is no frame count. A frame that fits but is invalid (length 0, codec 2 or 3,
// PCM whose length is not a multiple of 2 x channels) is skipped; the walk ends at
// the first frame whose head or payload runs past the end.
class RelayAudioReader {
 public:
  static constexpr std::size_t CLOCK_BYTES = 4;

  // [audio-thread] `body` must outlive the reader and the frames it yields.
  explicit RelayAudioReader(Bytes body) noexcept;

  // False when the body is too short to hold the relay clock; next() then yields nothing.
  bool has_clock() const noexcept { return has_clock_; }
  // Microseconds of the relay's own clock; only differences between arrivals mean anything.
  std::uint32_t relay_clock() const noexcept { return relay_clock_; }

  // [audio-thread] The next valid member frame, or nothing at the end.
  [[nodiscard]] std::optional<MemberFrame> next() noexcept;

 private:
  Bytes body_;
  std::size_t pos_ = 0;
  std::uint32_t relay_clock_ = 0;
  bool has_clock_ = false;
};

// [audio-thread] Seals one audio frame as it is sent by the app:
//
//   0        10            12                16                20          20+n   36+n
//   +--------+-------------+-----------------+-----------------+------------+------+
//   | header | length word | frame counter   | sender clock    | payload    | tag  |
//   +--------+-------------+-----------------+-----------------+------------+------+
//    kind 0    ^-------------------- sealed -------------------------------^
//
// `channels` is 1 or 2 (never 0); `codec` is 0 (PCM) or 1 (Opus). Returns the
// datagram length in `out`, or 0 when there is nothing to send: no send key (no
// sequence number used), the link's sequence space used up, or a payload refused
// (empty, above 512 bytes, 3 or more channels, PCM not a multiple of 2 x channels;
// these use up the sequence number they took, so the receiver sees a gap).
// Never allocates or blocks.
[[nodiscard]] std::size_t seal_audio(Link& link, std::uint32_t frame_counter, std::uint32_t sender_clock,
                                     std::uint8_t codec, unsigned channels, Bytes payload,
                                     std::span<std::uint8_t, MAX_AUDIO_DATAGRAM> out) noexcept;

// [control-thread, any-thread] Seals the JSON text of one control message:
//
//   0        10                 10+m   26+m
//   +--------+------------------+------+
//   | header | JSON text        | tag  |
//   +--------+------------------+------+
//    kind 1    ^--- sealed ---^
//
// Nothing when the link has no send key or its sequence space is used up. A text
// longer than MAX_CONTROL_BODY is refused with one log line before a sequence
// number is taken: every receiver would drop it. Allocates (not for callbacks).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> seal_control(Link& link, std::string_view json);

// The relay's clear replies, read by the session. Each takes the datagram exactly
// as received and checks its exact size, magic, version and kind.

// Cookie (kind 4, exactly 18 bytes): the u64 at offset 10; key id and sequence are
// not looked at.
[[nodiscard]] std::optional<std::uint64_t> parse_cookie(Bytes datagram) noexcept;
// Key acknowledgement (kind 5, exactly 6 bytes: magic, version, kind, key id): the
// key id the relay acknowledges.
[[nodiscard]] std::optional<std::uint16_t> parse_key_ack(Bytes datagram) noexcept;
// Relay notice, exactly 4 bytes: magic, 0xFF where the version would be, a kind of 7
// or more. It has no key id or sequence.
[[nodiscard]] bool is_relay_notice(Bytes datagram) noexcept;

// [control-thread] Opens in place a datagram the relay sealed with `key` (a
// connection key before the join is accepted, or a child key): at least 26 bytes,
// magic, version 6, kind at most 6, nonce (1, zeros, header sequence), header as
// associated data. The opened body is datagram[10, 10 + result). Nothing when any
// check or the tag fails (the datagram is then unchanged).
[[nodiscard]] std::optional<std::size_t> open_with_key(const Key& key, MutableBytes datagram) noexcept;

// [control-thread] Reads a join answer sealed with `key`: kind 3, sequence 0, a
// 2-byte body equal to the header's key id, and that key id not 0. The key id the
// relay assigned to `key`, or nothing. Opens `datagram` in place.
[[nodiscard]] std::optional<std::uint16_t> open_join_accepted(const Key& key, MutableBytes datagram) noexcept;

// Little-endian helpers for the formats of this folder.
namespace wire {
inline void put_u16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get_u16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get_u64(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(get_u32(p)) | (static_cast<std::uint64_t>(get_u32(p + 4)) << 32);
}
}  // namespace wire

}  // namespace tova
