// What either end does with a link file's header that another process wrote:
// any bytes in the header's fields (0x000..0x147), then one plug-in heartbeat
// and block exchange and one app claim and ring pass on them. The rings must
// stay within bounds whatever the indices say, counts within what was asked, and
// no read index may go backwards.
//
// Input: the header bytes, then (if any) two bytes of the block's frame count.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daw-link/src/lib/plugin_end.h"

using namespace tova::daw;

#define LINK_FUZZ_CHECK(cond)                                                               \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace {
constexpr std::size_t FIELDS = 0x148;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > FIELDS + 2) return 0;
  void* address = ::mmap(nullptr, LINK_FILE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return 0;
  std::memcpy(address, data, size < FIELDS ? size : FIELDS);
  std::uint32_t frames = 0;
  if (size == FIELDS + 2) frames = (std::uint32_t{data[FIELDS]} | std::uint32_t{data[FIELDS + 1]} << 8) % 4097;

  LinkMapping mapping(static_cast<DawLinkFile*>(address), LINK_FILE_BYTES);
  DawLinkFile& f = mapping.file();
  DawLinkHeader& h = f.header;
  const std::uint64_t plugin_token = h.plugin_token.load();
  const std::uint64_t app_token = h.app_token.load();
  const std::uint64_t now = h.app_heartbeat_ms.load();  // the app looks fresh when it has a heartbeat

  // The plug-in end whose token the file names (or a new one), with a block.
  PluginEnd plugin(OpenedLink{std::move(mapping), plugin_token == 0 ? 1 : plugin_token});
  (void)plugin.heartbeat(48000, now);
  std::vector<float> block(2 * std::size_t{frames}, 0.5f);
  const std::uint64_t send_write = h.send_write.load();
  const std::uint64_t return_read = h.return_read.load();
  if (plugin.process(block, now)) {
    LINK_FUZZ_CHECK(h.send_write.load() - send_write <= frames);
    LINK_FUZZ_CHECK(h.return_read.load() >= return_read);
  }

  // The app end the file names: claim, then one pass over both rings.
  (void)claim_app_side(h, app_token == 0 ? 2 : app_token, now);
  std::vector<float> in(2 * 2048);
  const std::uint64_t send_read = h.send_read.load();
  const std::uint64_t got = ring_read(send_ring(f), in);
  LINK_FUZZ_CHECK(got <= 2048);
  LINK_FUZZ_CHECK(h.send_read.load() >= send_read);
  const std::uint64_t put = ring_write(return_ring(f), std::span<const float>(in.data(), 2 * got));
  LINK_FUZZ_CHECK(put <= got);
  LINK_FUZZ_CHECK(ring_free(h.return_write.load(), h.return_read.load()) <= RING_FRAMES);
  return 0;
}
