// The relay's audio body (after Link::open): a u32 relay clock, then member frames
// back to back until the body ends. Any bytes up to the largest body that fits the
// receive buffer.
//
// What the reader yields is compared with a walk written straight from the format's
// rules: a frame whose 12-byte head or payload runs past the end stops the walk; a
// frame that fits but has length 0, codec 2 or 3, or PCM not a multiple of
// 2 x channels is skipped.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/fuzz/fuzz_support.h"
#include "core/src/packet.h"

using namespace tova;

namespace {

struct Expected {
  std::size_t offset;  // of the payload in the body
  std::size_t length;
  std::uint16_t word;
  std::uint32_t counter;
  std::uint16_t source;
};

std::vector<Expected> walk(const std::vector<std::uint8_t>& b) {
  std::vector<Expected> out;
  if (b.size() < 4) return out;
  std::size_t at = 4;
  while (at + 12 <= b.size()) {
    const std::uint16_t word = static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
    const std::size_t length = word & 0x3FF;
    const unsigned codec = (word >> 10) & 3;
    const unsigned channels = (word & 0x1000) ? 2 : 1;
    if (at + 12 + length > b.size()) break;
    const bool valid = length != 0 && codec <= 1 && (codec == 1 || length % (2 * channels) == 0);
    if (valid) {
      const std::uint32_t counter = static_cast<std::uint32_t>(b[at + 2]) | (static_cast<std::uint32_t>(b[at + 3]) << 8) |
                                    (static_cast<std::uint32_t>(b[at + 4]) << 16) |
                                    (static_cast<std::uint32_t>(b[at + 5]) << 24);
      const std::uint16_t source = static_cast<std::uint16_t>(b[at + 6] | (b[at + 7] << 8));
      out.push_back({at + 12, length, word, counter, source});
    }
    at += 12 + length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > RECEIVE_BUFFER_BYTES - MIN_SEALED_DATAGRAM) return 0;
  const std::vector<std::uint8_t> body(data, data + size);  // exactly the body: overreads are caught

  RelayAudioReader reader(body);
  TOVA_FUZZ_CHECK(reader.has_clock() == (size >= 4));
  if (reader.has_clock()) TOVA_FUZZ_CHECK(reader.relay_clock() == wire::get_u32(data));

  const std::vector<Expected> expected = walk(body);
  std::size_t i = 0;
  while (const auto frame = reader.next()) {
    TOVA_FUZZ_CHECK(i < expected.size());
    const Expected& e = expected[i++];
    TOVA_FUZZ_CHECK(frame->payload.data() == body.data() + e.offset);
    TOVA_FUZZ_CHECK(frame->payload.size() == e.length);
    TOVA_FUZZ_CHECK(frame->word.bits == e.word);
    TOVA_FUZZ_CHECK(frame->frame_counter == e.counter);
    TOVA_FUZZ_CHECK(frame->source_id == e.source);
  }
  TOVA_FUZZ_CHECK(i == expected.size());
  TOVA_FUZZ_CHECK(!reader.next());  // the end stays the end
  return 0;
}
