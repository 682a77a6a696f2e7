// Link::open behind authentication: the target seals what the fuzzer chose, so
// every datagram carries a valid tag unless the input says to spoil it, and the
// replay window, the kinds and the bodies are reached on every run.
//
// Input: up to 16 datagrams, one after the other, each
//
//   u8 flags     bits 0-2 kind (7: unknown), 3 another key id, 4 tag spoiled,
//                5 version 5, 6 sealed in the app's direction (a reflection),
//                7 the sequence is an i8 step from the previous one
//   u32 / i8     sequence, or its step from the previous datagram's
//   u16          body length (limited to the receive buffer and to what is left)
//   bytes        body
//
// Each is opened on one link, and the outcome is checked against a plain model
// of the rules: the header checks, then the window (a sequence above the highest
// accepted, or at most 1024 below it and not seen; sequence 0 is taken by the
// install), then the tag. An opened audio body goes through the relay audio
// reader and a control body through Control::parse, as the receive path does.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "core/fuzz/fuzz_support.h"
#include "core/src/control.h"
#include "core/src/link.h"
#include "core/src/rt/clock.h"

using namespace tova;

namespace {

struct WindowModel {
  std::set<std::uint32_t> seen{0};
  std::uint32_t highest = 0;

  bool accepts(std::uint32_t seq) const {
    if (seq > highest) return true;
    return highest - seq <= 1024 && !seen.contains(seq);
  }
  void mark(std::uint32_t seq) {
    seen.insert(seq);
    highest = std::max(highest, seq);
  }
};

void read_body(PacketKind kind, Bytes body) {
  if (kind == PacketKind::Audio) {
    RelayAudioReader reader(body);
    std::size_t frames = 0;
    while (reader.next()) TOVA_FUZZ_CHECK(++frames <= body.size() / MemberFrame::HEAD_BYTES);
  } else if (kind == PacketKind::Control && body.size() <= MAX_CONTROL_BODY) {
    (void)Control::parse(fuzz::as_text(body));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ManualClock clock;
  static const Key key = fuzz::link_key();
  Link link(clock);
  link.install_key(fuzz::LINK_KEY_ID, key);
  WindowModel model;

  fuzz::InputReader in(data, size);
  std::uint32_t seq = 0;
  for (int n = 0; n < 16 && !in.empty(); ++n) {
    const std::uint8_t flags = in.u8();
    const std::uint8_t kind = flags & 7;
    const bool other_key_id = flags & 0x08;
    const bool spoil_tag = flags & 0x10;
    const bool old_version = flags & 0x20;
    const bool reflected = flags & 0x40;
    if (flags & 0x80) {
      seq += static_cast<std::uint32_t>(static_cast<std::int8_t>(in.u8()));
    } else {
      seq = in.u32();
    }
    const std::size_t length = std::min<std::size_t>(in.u16(), RECEIVE_BUFFER_BYTES - MIN_SEALED_DATAGRAM);
    const std::vector<std::uint8_t> body = in.bytes(length);

    std::vector<std::uint8_t> d = fuzz::seal_datagram(
        key, reflected ? Direction::App : Direction::Relay, old_version ? 5 : PROTOCOL_VERSION, kind,
        other_key_id ? fuzz::LINK_KEY_ID + 1 : fuzz::LINK_KEY_ID, seq, body);
    if (spoil_tag) d.back() ^= 0x01;

    const bool expected = kind <= MAX_PACKET_KIND && !other_key_id && !old_version && model.accepts(seq) &&
                          !spoil_tag && !reflected;
    const auto opened = link.open(d, d.size());
    TOVA_FUZZ_CHECK(opened.has_value() == expected);
    if (!opened) continue;

    model.mark(seq);
    TOVA_FUZZ_CHECK(static_cast<std::uint8_t>(opened->kind) == kind);
    TOVA_FUZZ_CHECK(std::equal(opened->body.begin(), opened->body.end(), body.begin(), body.end()));
    TOVA_FUZZ_CHECK(link.highest_seq() == model.highest);
    read_body(opened->kind, opened->body);
  }
  return 0;
}
