// Link::open on whatever arrives at the session's port: arbitrary bytes up to the
// 2048-byte receive buffer, with a link key installed (under the key id the seeds
// carry, so that mutations of real datagrams get past the header checks to the
// replay window and the tag).
//
// The datagram sits in a buffer of exactly its own length, so a read past its end
// is caught even where the real receive buffer would have had room.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/fuzz/fuzz_support.h"
#include "core/src/link.h"
#include "core/src/rt/clock.h"

using namespace tova;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > RECEIVE_BUFFER_BYTES) return 0;  // the socket never delivers more

  static const ManualClock clock;
  Link link(clock);
  link.install_key(fuzz::LINK_KEY_ID, fuzz::link_key());

  std::vector<std::uint8_t> buffer(data, data + size);
  const auto opened = link.open(buffer, size);
  if (!opened) {
    TOVA_FUZZ_CHECK(link.highest_seq() == 0);  // a refusal changes nothing
    TOVA_FUZZ_CHECK(std::equal(buffer.begin(), buffer.end(), data));
    return 0;
  }
  // Only an authentic datagram opens: a mutation of a seed that left it intact.
  TOVA_FUZZ_CHECK(size >= MIN_SEALED_DATAGRAM);
  TOVA_FUZZ_CHECK(static_cast<std::uint8_t>(opened->kind) <= MAX_PACKET_KIND);
  TOVA_FUZZ_CHECK(opened->body.data() == buffer.data() + HEADER_BYTES);
  TOVA_FUZZ_CHECK(opened->body.size() == size - MIN_SEALED_DATAGRAM);
  TOVA_FUZZ_CHECK(link.highest_seq() == wire::get_u32(data + 6));
  // The same datagram again is a replay.
  std::vector<std::uint8_t> again(data, data + size);
  TOVA_FUZZ_CHECK(!link.open(again, size));
  return 0;
}
