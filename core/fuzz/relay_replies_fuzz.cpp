// The session's checks of the relay's answers, on arbitrary bytes: whatever the
// receive path hands over unopened (at most 1226 bytes) goes through every one of
// them, as the session tries them: the cookie, the key acknowledgement, the relay
// notice, a join answer under the pending connection key, and a control datagram
// under that key (opened, then read as a control message).
//
// The clear replies are checked against their exact formats. Opening under the
// connection key succeeds only for a mutation that kept a seed intact.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/fuzz/fuzz_support.h"
#include "core/src/control.h"
#include "core/src/packet.h"

using namespace tova;

namespace {

bool head_is(const std::uint8_t* d, std::uint8_t kind) {
  return d[0] == 'T' && d[1] == 'V' && d[2] == PROTOCOL_VERSION && d[3] == kind;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MAX_CONTROL_BODY) return 0;  // longer ones never reach the session
  static const Key key = fuzz::connection_key();
  const std::vector<std::uint8_t> datagram(data, data + size);  // exact length: overreads are caught

  const auto cookie = parse_cookie(datagram);
  TOVA_FUZZ_CHECK(cookie.has_value() == (size == 18 && head_is(data, 4)));
  if (cookie) TOVA_FUZZ_CHECK(*cookie == wire::get_u64(data + 10));

  const auto ack = parse_key_ack(datagram);
  TOVA_FUZZ_CHECK(ack.has_value() == (size == 6 && head_is(data, 5)));
  if (ack) TOVA_FUZZ_CHECK(*ack == wire::get_u16(data + 4));

  const bool notice = is_relay_notice(datagram);
  TOVA_FUZZ_CHECK(notice == (size == 4 && data[0] == 'T' && data[1] == 'V' && data[2] == 0xFF && data[3] >= 7));

  std::vector<std::uint8_t> join = datagram;
  if (const auto key_id = open_join_accepted(key, join)) {
    TOVA_FUZZ_CHECK(size == 28 && head_is(data, 3));
    TOVA_FUZZ_CHECK(*key_id != 0 && *key_id == wire::get_u16(data + 4) && wire::get_u32(data + 6) == 0);
    TOVA_FUZZ_CHECK(wire::get_u16(join.data() + 10) == *key_id);
  }

  std::vector<std::uint8_t> control = datagram;
  if (const auto body_len = open_with_key(key, control)) {
    TOVA_FUZZ_CHECK(size >= MIN_SEALED_DATAGRAM && *body_len == size - MIN_SEALED_DATAGRAM);
    TOVA_FUZZ_CHECK(data[3] <= MAX_PACKET_KIND && data[2] == PROTOCOL_VERSION);
    if (data[3] == static_cast<std::uint8_t>(PacketKind::Control)) {
      (void)Control::parse(fuzz::as_text(Bytes(control).subspan(HEADER_BYTES, *body_len)));
    }
  } else {
    TOVA_FUZZ_CHECK(control == datagram);
  }
  return 0;
}
