/*
 * Builds and reads the datagrams exchanged with the relay. Sealing gets the key and then a
 * sequence number from the link, writes header and body, and seals the body in place with the tag
 * behind it. The header is bound in as associated data and the sequence goes into the nonce, so a
 * change to either makes opening fail. Opening mirrors this with the relay's direction in the
 * nonce. Sizes are tested before fields are read, because the wire helpers take bare pointers.
 */
#include "core/src/packet.h"

#include <algorithm>
#include <cstdio>

#include <fmt/core.h>

#include "core/src/link.h"

namespace tova {

using namespace wire;

// The fields fill bytes 0 to 9 without gaps; read() has to use the same offsets.
void DatagramHeader::write(std::span<std::uint8_t, HEADER_BYTES> out) const noexcept {
  put_u16(&out[0], DATAGRAM_MAGIC);
  out[2] = version;
  out[3] = kind;
  put_u16(&out[4], key_id);
  put_u32(&out[6], sequence);
}

// Checks only length and magic. Version and kind come back as received, for the caller to judge.
std::optional<DatagramHeader> DatagramHeader::read(Bytes datagram) noexcept {
  if (datagram.size() < HEADER_BYTES || get_u16(&datagram[0]) != DATAGRAM_MAGIC) return std::nullopt;
  return DatagramHeader{datagram[2], datagram[3], get_u16(&datagram[4]), get_u32(&datagram[6])};
}

// The direction byte keeps both senders apart: under one key, number 5 from the app and number 5
// from the relay still give different nonces. Within a direction a number must not repeat under
// the same key, as a repeated nonce breaks the encryption.
Nonce datagram_nonce(Direction direction, std::uint32_t sequence) noexcept {
  Nonce n{};
  n[0] = static_cast<std::uint8_t>(direction);
  put_u32(&n[8], sequence);
  return n;
}

// ---------------------------------------------------------------------------------
// Relay audio bodies

RelayAudioReader::RelayAudioReader(Bytes body) noexcept : body_(body) {
  if (body.size() >= CLOCK_BYTES) {
    relay_clock_ = get_u32(body.data());
    has_clock_ = true;
    pos_ = CLOCK_BYTES;
  } else {
    // Marks the short body as used up, so next() finds no frame in it.
    pos_ = body.size();
  }
}

std::optional<MemberFrame> RelayAudioReader::next() noexcept {
  // The position never passes the end of the body, so this unsigned subtraction cannot wrap.
  while (body_.size() - pos_ >= MemberFrame::HEAD_BYTES) {
    const std::uint8_t* head = body_.data() + pos_;
    const AudioLengthWord word{get_u16(head)};
    const std::size_t length = word.length();
    if (body_.size() - pos_ - MemberFrame::HEAD_BYTES < length) break;  // runs past the end: stop

    MemberFrame frame{word, get_u32(head + 2), get_u16(head + 6), body_.subspan(pos_ + MemberFrame::HEAD_BYTES, length)};
    // Moves on before the frame is judged, so an invalid one is skipped and those after it are
    // still read.
    pos_ += MemberFrame::HEAD_BYTES + length;

    // PCM must hold whole frames: in stereo, a multiple of 4 bytes. Opus may have any length but
    // zero.
    const bool valid = length != 0 && word.codec() <= 1 &&
                       (word.codec() != static_cast<std::uint8_t>(Codec::Pcm16) || length % (2 * word.channels()) == 0);
    if (valid) return frame;
  }
  // A truncated frame ends the walk for good; later calls return nothing too.
  pos_ = body_.size();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------
// Sealing

std::size_t seal_audio(Link& link, std::uint32_t frame_counter, std::uint32_t sender_clock, std::uint8_t codec,
                       unsigned channels, Bytes payload, std::span<std::uint8_t, MAX_AUDIO_DATAGRAM> out) noexcept {
  const auto send_key = link.send_key();
  if (!send_key) return 0;  // no key: no sequence number is used
  const std::uint64_t seq = link.take_sequence();
  // Compared while still 64 bits wide, because the header carries only 32 and a wrapped number
  // would repeat a nonce.
  if (seq > LAST_SEQUENCE) return 0;

  // Refusals from here on have used up `seq`; the receiver sees a gap.
  const std::size_t n = payload.size();
  if (n == 0 || n >= 1024 || channels >= 3 || channels == 0) return 0;
  // The same whole-frame rule that RelayAudioReader applies to received PCM.
  if (codec == static_cast<std::uint8_t>(Codec::Pcm16) && n % (2 * channels) != 0) return 0;
  if (n > MAX_AUDIO_PAYLOAD) return 0;

  std::uint8_t* body = out.data() + HEADER_BYTES;
  put_u16(body, AudioLengthWord::make(n, codec, channels).bits);
  put_u32(body + 2, frame_counter);
  put_u32(body + 6, sender_clock);
  std::copy(payload.begin(), payload.end(), body + AUDIO_BODY_HEAD_BYTES);

  const auto seq32 = static_cast<std::uint32_t>(seq);
  DatagramHeader{PROTOCOL_VERSION, static_cast<std::uint8_t>(PacketKind::Audio), send_key->key_id, seq32}.write(
      out.first<HEADER_BYTES>());

  const std::size_t body_len = AUDIO_BODY_HEAD_BYTES + n;
  // The header has to be complete by now, since the tag covers it as well as the body.
  crypto::aead_seal(send_key->key, datagram_nonce(Direction::App, seq32), out.first(HEADER_BYTES),
                    out.subspan(HEADER_BYTES, body_len), out.subspan(HEADER_BYTES + body_len).first<TAG_BYTES>());
  return n + HEADER_BYTES + AUDIO_BODY_HEAD_BYTES + TAG_BYTES;
}

// Allocates its result and may print, so unlike seal_audio it does not suit the audio threads.
std::optional<std::vector<std::uint8_t>> seal_control(Link& link, std::string_view json) {
  const auto send_key = link.send_key();
  if (!send_key) return std::nullopt;
  if (json.size() > MAX_CONTROL_BODY) {
    // Every receiver drops a body this long; sending it would only burn a sequence
    // number. The message itself is the caller's bug, so say so once per message.
    fmt::print(stderr, "控制訊息太長({} 位元組,上限 {}),沒有送出\n", json.size(), MAX_CONTROL_BODY);
    return std::nullopt;
  }
  const std::uint64_t seq = link.take_sequence();
  if (seq > LAST_SEQUENCE) return std::nullopt;

  std::vector<std::uint8_t> datagram(HEADER_BYTES + json.size() + TAG_BYTES);
  const auto seq32 = static_cast<std::uint32_t>(seq);
  const MutableBytes bytes(datagram);
  DatagramHeader{PROTOCOL_VERSION, static_cast<std::uint8_t>(PacketKind::Control), send_key->key_id, seq32}.write(
      bytes.first<HEADER_BYTES>());
  std::copy(json.begin(), json.end(), datagram.begin() + HEADER_BYTES);
  crypto::aead_seal(send_key->key, datagram_nonce(Direction::App, seq32), bytes.first(HEADER_BYTES),
                    bytes.subspan(HEADER_BYTES, json.size()), bytes.last<TAG_BYTES>());
  return datagram;
}

// ---------------------------------------------------------------------------------
// The relay's clear replies

namespace {
constexpr std::size_t COOKIE_DATAGRAM_BYTES = 18;
constexpr std::size_t KEY_ACK_DATAGRAM_BYTES = 6;
constexpr std::size_t RELAY_NOTICE_BYTES = 4;
constexpr std::size_t JOIN_ACCEPTED_BODY_BYTES = 2;

// Reads four bytes unchecked; callers compare the size first.
bool head_is(Bytes d, PacketKind kind) noexcept {
  return get_u16(&d[0]) == DATAGRAM_MAGIC && d[2] == PROTOCOL_VERSION && d[3] == static_cast<std::uint8_t>(kind);
}
}  // namespace

std::optional<std::uint64_t> parse_cookie(Bytes d) noexcept {
  if (d.size() != COOKIE_DATAGRAM_BYTES || !head_is(d, PacketKind::Cookie)) return std::nullopt;
  return get_u64(&d[HEADER_BYTES]);
}

// This reply ends right after the key id, at 6 bytes, so it is too short for DatagramHeader::read.
std::optional<std::uint16_t> parse_key_ack(Bytes d) noexcept {
  if (d.size() != KEY_ACK_DATAGRAM_BYTES || !head_is(d, PacketKind::KeyAck)) return std::nullopt;
  return get_u16(&d[4]);
}

bool is_relay_notice(Bytes d) noexcept {
  return d.size() == RELAY_NOTICE_BYTES && get_u16(&d[0]) == DATAGRAM_MAGIC && d[2] == 0xFF && d[3] >= 7;
}

std::optional<std::size_t> open_with_key(const Key& key, MutableBytes datagram) noexcept {
  // Also keeps the body length below from wrapping.
  if (datagram.size() < MIN_SEALED_DATAGRAM) return std::nullopt;
  const auto header = DatagramHeader::read(datagram);
  if (!header || !header->is_current()) return std::nullopt;
  const std::size_t body_len = datagram.size() - MIN_SEALED_DATAGRAM;
  if (!crypto::aead_open(key, datagram_nonce(Direction::Relay, header->sequence), datagram.first(HEADER_BYTES),
                         datagram.subspan(HEADER_BYTES, body_len), datagram.last<TAG_BYTES>())) {
    return std::nullopt;
  }
  // The opened body now lies in the datagram itself, right behind the header.
  return body_len;
}

std::optional<std::uint16_t> open_join_accepted(const Key& key, MutableBytes datagram) noexcept {
  const auto header = DatagramHeader::read(datagram);
  if (!header || header->kind != static_cast<std::uint8_t>(PacketKind::JoinAccepted) || header->sequence != 0 ||
      header->key_id == 0) {
    return std::nullopt;
  }
  const auto body_len = open_with_key(key, datagram);
  // The exact length is settled before the two body bytes are read.
  if (!body_len || *body_len != JOIN_ACCEPTED_BODY_BYTES) return std::nullopt;
  // The key id stands in the clear header and in the sealed body, and both must agree.
  if (get_u16(&datagram[HEADER_BYTES]) != header->key_id) return std::nullopt;
  return header->key_id;
}

}  // namespace tova
