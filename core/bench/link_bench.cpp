// The link's per-datagram costs on the audio threads.

#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/src/link.h"
#include "core/src/packet.h"

namespace tova {
namespace {

Key bench_key() {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x5A ^ i);
  return k;
}

// seal_audio of the largest payload (512 bytes): what every sent frame costs at most.
void BM_SealAudio512(benchmark::State& state) {
  Link link;
  link.install_key(1, bench_key());
  std::vector<std::uint8_t> payload(512, 0x11);
  std::array<std::uint8_t, MAX_AUDIO_DATAGRAM> out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(seal_audio(link, 1, 2, 0, 1, payload, out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealAudio512)->Unit(benchmark::kNanosecond);

// Link::open of datagrams the relay sealed (direction 1, rising sequence numbers),
// so each passes the replay check and is really authenticated and decrypted. The
// argument is the body size: 156 bytes is four 26-byte Opus member frames behind
// the relay clock, 526 a 512-byte payload with its head. Each iteration copies the
// datagram into the receive buffer first (open decrypts in place), as the socket
// read would.
void BM_LinkOpenRelay(benchmark::State& state) {
  const Key key = bench_key();
  const auto body_len = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t batch = 1 << 14;
  const std::size_t len = MIN_SEALED_DATAGRAM + body_len;
  std::vector<std::uint8_t> sealed(batch * len);
  for (std::size_t i = 0; i < batch; ++i) {
    const MutableBytes d(sealed.data() + i * len, len);
    const auto seq = static_cast<std::uint32_t>(i + 1);
    DatagramHeader{PROTOCOL_VERSION, 0, 7, seq}.write(d.first<HEADER_BYTES>());
    for (std::size_t j = 0; j < body_len; ++j) d[HEADER_BYTES + j] = static_cast<std::uint8_t>(j);
    crypto::aead_seal(key, datagram_nonce(Direction::Relay, seq), d.first(HEADER_BYTES),
                      d.subspan(HEADER_BYTES, body_len), d.last<TAG_BYTES>());
  }

  Link link;
  link.install_key(7, key);
  std::array<std::uint8_t, RECEIVE_BUFFER_BYTES> buffer{};
  std::size_t i = 0;
  std::int64_t refused = 0;
  for (auto _ : state) {
    if (i == batch) {
      state.PauseTiming();
      link.install_key(7, key);  // a fresh replay window takes the same sequence numbers again
      i = 0;
      state.ResumeTiming();
    }
    std::copy_n(sealed.data() + i * len, len, buffer.data());
    const auto opened = link.open(buffer, len);
    if (!opened) ++refused;
    benchmark::DoNotOptimize(opened);
    ++i;
  }
  if (refused != 0) state.SkipWithError("a datagram was refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkOpenRelay)->Arg(156)->Arg(526)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace tova
