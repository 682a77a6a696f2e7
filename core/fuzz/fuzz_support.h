#pragma once

// Helpers shared by the fuzz targets of this folder: reading a structured input
// from the front (so that the seed script can write inputs of the same shape),
// the keys both sides agree on, and the checks whose failure is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/crypto.h"
#include "core/src/packet.h"

namespace tova::fuzz {

// A check of the harness: a failure is a finding, reported as a crash so that
// libFuzzer keeps the input.
#define TOVA_FUZZ_CHECK(cond)                                                                      \
  do {                                                                                            \
    if (!(cond)) {                                                                                \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);        \
      std::abort();                                                                               \
    }                                                                                             \
  } while (0)

// The keys of the targets and of make_seeds.py: the link key (bytes 1, 2, ..., 32)
// installed under LINK_KEY_ID, and a pending join's connection key (0x40, 0x41, ...).
inline constexpr std::uint16_t LINK_KEY_ID = 7;
inline Key key_from(std::uint8_t first) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}
inline Key link_key() { return key_from(1); }
inline Key connection_key() { return key_from(0x40); }

// Reads a fuzz input from the front. Past the end every number reads as 0 and
// every byte run is empty, so any input is a valid one.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ == size_; }
  std::size_t remaining() const { return size_ - pos_; }

  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() {
    const std::uint16_t lo = u8();
    return static_cast<std::uint16_t>(lo | (u8() << 8));
  }
  std::uint32_t u32() {
    const std::uint32_t lo = u16();
    return lo | (static_cast<std::uint32_t>(u16()) << 16);
  }
  // At most `n` bytes, fewer when the input ends first.
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = n < remaining() ? n : remaining();
    std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  std::vector<std::uint8_t> rest() { return bytes(remaining()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Seals `body` as the relay does: header (magic, `version`, `kind`, `key_id`,
// `sequence`), body encrypted under `key` with the nonce of `direction`, tag last.
inline std::vector<std::uint8_t> seal_datagram(const Key& key, Direction direction, std::uint8_t version,
                                               std::uint8_t kind, std::uint16_t key_id, std::uint32_t sequence,
                                               Bytes body) {
  std::vector<std::uint8_t> d(HEADER_BYTES + body.size() + TAG_BYTES);
  const MutableBytes out(d);
  DatagramHeader{version, kind, key_id, sequence}.write(out.first<HEADER_BYTES>());
  std::copy(body.begin(), body.end(), d.begin() + HEADER_BYTES);
  crypto::aead_seal(key, datagram_nonce(direction, sequence), out.first(HEADER_BYTES),
                    out.subspan(HEADER_BYTES, body.size()), out.last<TAG_BYTES>());
  return d;
}

inline std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The round trip every reader of this program must survive: what it accepted,
// written and read again, reads back, and writes the same text again. (The first
// writing may differ from the input: members reordered, defaults left out, texts
// clipped to their sending limits.) `read` gives a Result<T>, `write` the text.
template <class T, class Read, class Write>
void check_round_trip(const T& accepted, Read read, Write write) {
  const std::string first = write(accepted);
  const auto again = read(std::string_view(first));
  if (!again) {
    std::fprintf(stderr, "written text does not read back: %s\n  error: %s\n", first.c_str(),
                 again.error().message.c_str());
    std::abort();
  }
  const std::string second = write(*again);
  if (second != first) {
    std::fprintf(stderr, "written twice, the texts differ:\n  %s\n  %s\n", first.c_str(), second.c_str());
    std::abort();
  }
}

}  // namespace tova::fuzz
