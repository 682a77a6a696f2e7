// The two relay answers sealed with a pending join's connection key, sealed here by
// the target so that the checks behind the tag are reached on every run.
//
// Input: u8 mode, then
//   mode bit 0 clear, a join answer:
//     u8 flags   bits 0-2 kind, 3 version 5, 4 tag spoiled, 5 sealed in the app's
//                direction, 6 a sequence follows (else 0)
//     [u32]      sequence
//     u16        header key id
//     u8         body length, then the body
//   mode bit 0 set, a control datagram under key id 0:
//     u32        sequence
//     bytes      the JSON text (the rest, within the 1226-byte limit)
//
// A join answer is accepted exactly when it is kind 3, version 6, sequence 0, with
// a valid tag and a 2-byte body equal to a non-zero header key id. A control
// datagram always opens to its text, which Control::parse then reads; whatever it
// accepts must survive writing and reading again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/fuzz/fuzz_support.h"
#include "core/src/control.h"
#include "core/src/packet.h"

using namespace tova;

namespace {

const Key& key() {
  static const Key k = fuzz::connection_key();
  return k;
}

void join_answer(fuzz::InputReader& in) {
  const std::uint8_t flags = in.u8();
  const std::uint8_t kind = flags & 7;
  const bool old_version = flags & 0x08;
  const bool spoil_tag = flags & 0x10;
  const bool reflected = flags & 0x20;
  const std::uint32_t seq = (flags & 0x40) ? in.u32() : 0;
  const std::uint16_t key_id = in.u16();
  const std::vector<std::uint8_t> body = in.bytes(in.u8());

  std::vector<std::uint8_t> d = fuzz::seal_datagram(key(), reflected ? Direction::App : Direction::Relay,
                                                    old_version ? 5 : PROTOCOL_VERSION, kind, key_id, seq, body);
  if (spoil_tag) d.back() ^= 0x80;

  const bool expected = kind == static_cast<std::uint8_t>(PacketKind::JoinAccepted) && !old_version && !spoil_tag &&
                        !reflected && seq == 0 && body.size() == 2 && wire::get_u16(body.data()) == key_id &&
                        key_id != 0;
  const auto accepted = open_join_accepted(key(), d);
  TOVA_FUZZ_CHECK(accepted.has_value() == expected);
  if (accepted) TOVA_FUZZ_CHECK(*accepted == key_id);
}

void control_datagram(fuzz::InputReader& in) {
  const std::uint32_t seq = in.u32();
  const std::vector<std::uint8_t> text = in.bytes(MAX_CONTROL_BODY - MIN_SEALED_DATAGRAM);
  std::vector<std::uint8_t> d = fuzz::seal_datagram(key(), Direction::Relay, PROTOCOL_VERSION,
                                                    static_cast<std::uint8_t>(PacketKind::Control), 0, seq, text);
  const auto body_len = open_with_key(key(), d);
  TOVA_FUZZ_CHECK(body_len && *body_len == text.size());
  const Bytes body = Bytes(d).subspan(HEADER_BYTES, *body_len);
  TOVA_FUZZ_CHECK(std::equal(body.begin(), body.end(), text.begin(), text.end()));

  const auto message = Control::parse(fuzz::as_text(body));
  if (!message) return;
  fuzz::check_round_trip(
      *message, [](std::string_view t) { return Control::parse(t); }, [](const Control& c) { return c.serialize(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader in(data, size);
  if (in.u8() & 1) {
    control_datagram(in);
  } else {
    join_answer(in);
  }
  return 0;
}
