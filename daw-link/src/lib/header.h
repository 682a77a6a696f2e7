#pragma once

// The DAW link file: the one channel between the app's audio engine and the DAW
// plug-in. Both processes map the same 0x21000-byte file; nothing else passes
// between them (no socket, no lock, no message queue). Ownership is decided by
// compare-and-swap on the token fields, liveness by wall-clock millisecond
// heartbeats, and audio moves through two single-producer single-consumer rings
// by index arithmetic.
//
// Layout (offsets from the start of the file; multi-byte fields little-endian,
// the machine's own order on x86-64):
//
//   0x000  u32  magic                "TVDL": 0x5456444C, bytes 4C 44 56 54
//   0x004  u32  version              1
//   0x008  u64  plugin_token         plug-in side's owner; 0 = none
//   0x010  u64  plugin_heartbeat_ms  owner's last heartbeat (wall ms); 0 = none
//   0x018  u32  sample_rate          the DAW's rate in Hz; 0 = never written
//   0x01C  u32  block_frames         frames of the last block the plug-in exchanged
//   0x020  u64  app_token            app side's owner; 0 = none
//   0x028  u64  app_heartbeat_ms     app owner's last heartbeat (wall ms); 0 = none
//   0x030  u64  app_epoch            app claims since the file was created
//   0x038  u32  wake                 +1 per block the plug-in writes; the app waits on it
//   0x03C       reserved
//   0x040  u64  overflow_frames      plug-in frames dropped on a full send ring
//   0x048       reserved
//   0x080  u64  send_write           } each ring index on its own 64-byte line, so
//   0x0C0  u64  send_read            } the two processes' writers never share one
//   0x100  u64  return_write         }
//   0x140  u64  return_read          }
//   0x148       reserved up to 0x1000
//   0x1000      send_ring            8192 frames × (f32 left, f32 right), DAW → app
//   0x11000     return_ring          8192 frames × (f32 left, f32 right), app → DAW
//   0x21000     end (a longer file keeps its length; only this much is used)
//
// Every field has one writing side: plug-in ends write plugin_token,
// plugin_heartbeat_ms, sample_rate, block_frames, wake, overflow_frames,
// send_write and return_read; app ends write app_token, app_heartbeat_ms,
// app_epoch, send_read and return_write. Only the header repair at open touches
// the other side's tokens and heartbeats.
//
// Reserved bytes are left alone by both ends and are zero in a new file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace tova::daw {

inline constexpr std::uint32_t LINK_MAGIC = 0x5456444C;  // "TVDL" read as a little-endian u32
inline constexpr std::uint32_t LINK_VERSION = 1;

// 8192 frames: 170 ms at 48 kHz, far more than the two DAW blocks the return path
// keeps; a power of two so a slot is `index & RING_MASK`.
inline constexpr std::uint64_t RING_FRAMES = 8192;
inline constexpr std::uint64_t RING_MASK = RING_FRAMES - 1;
inline constexpr std::size_t RING_SAMPLES = RING_FRAMES * 2;  // interleaved stereo

inline constexpr std::size_t HEADER_BYTES = 0x1000;
inline constexpr std::size_t SEND_RING_OFFSET = 0x1000;
inline constexpr std::size_t RETURN_RING_OFFSET = 0x11000;
inline constexpr std::size_t LINK_FILE_BYTES = 0x21000;  // 135,168

// The mapped header. Every field is an atomic of its natural width: both
// processes touch them concurrently, and a u64 field is naturally aligned, so a
// plain load or store is one instruction. std::atomic of these widths is
// lock-free and address-free on x86-64, which is what makes it valid in memory
// shared between processes.
struct DawLinkHeader {
  std::atomic<std::uint32_t> magic;
  std::atomic<std::uint32_t> version;
  std::atomic<std::uint64_t> plugin_token;
  std::atomic<std::uint64_t> plugin_heartbeat_ms;
  std::atomic<std::uint32_t> sample_rate;
  std::atomic<std::uint32_t> block_frames;
  std::atomic<std::uint64_t> app_token;
  std::atomic<std::uint64_t> app_heartbeat_ms;
  std::atomic<std::uint64_t> app_epoch;
  std::atomic<std::uint32_t> wake;
  std::uint8_t reserved_03c[0x040 - 0x03C];
  std::atomic<std::uint64_t> overflow_frames;
  std::uint8_t reserved_048[0x080 - 0x048];
  std::atomic<std::uint64_t> send_write;
  std::uint8_t reserved_088[0x0C0 - 0x088];
  std::atomic<std::uint64_t> send_read;
  std::uint8_t reserved_0c8[0x100 - 0x0C8];
  std::atomic<std::uint64_t> return_write;
  std::uint8_t reserved_108[0x140 - 0x108];
  std::atomic<std::uint64_t> return_read;
  std::uint8_t reserved_148[HEADER_BYTES - 0x148];
};

// The whole file as mapped.
struct DawLinkFile {
  DawLinkHeader header;
  float send_ring[RING_SAMPLES];
  float return_ring[RING_SAMPLES];
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free,
              "the link's atomics must be lock-free to work between processes");
static_assert(sizeof(std::atomic<std::uint64_t>) == 8 && sizeof(std::atomic<std::uint32_t>) == 4);
static_assert(std::is_standard_layout_v<DawLinkHeader> && std::is_standard_layout_v<DawLinkFile>);
static_assert(offsetof(DawLinkHeader, magic) == 0x000);
static_assert(offsetof(DawLinkHeader, version) == 0x004);
static_assert(offsetof(DawLinkHeader, plugin_token) == 0x008);
static_assert(offsetof(DawLinkHeader, plugin_heartbeat_ms) == 0x010);
static_assert(offsetof(DawLinkHeader, sample_rate) == 0x018);
static_assert(offsetof(DawLinkHeader, block_frames) == 0x01C);
static_assert(offsetof(DawLinkHeader, app_token) == 0x020);
static_assert(offsetof(DawLinkHeader, app_heartbeat_ms) == 0x028);
static_assert(offsetof(DawLinkHeader, app_epoch) == 0x030);
static_assert(offsetof(DawLinkHeader, wake) == 0x038);
static_assert(offsetof(DawLinkHeader, overflow_frames) == 0x040);
static_assert(offsetof(DawLinkHeader, send_write) == 0x080);
static_assert(offsetof(DawLinkHeader, send_read) == 0x0C0);
static_assert(offsetof(DawLinkHeader, return_write) == 0x100);
static_assert(offsetof(DawLinkHeader, return_read) == 0x140);
static_assert(sizeof(DawLinkHeader) == HEADER_BYTES);
static_assert(offsetof(DawLinkFile, send_ring) == SEND_RING_OFFSET);
static_assert(offsetof(DawLinkFile, return_ring) == RETURN_RING_OFFSET);
static_assert(sizeof(DawLinkFile) == LINK_FILE_BYTES);

// ---- Heartbeats ---------------------------------------------------------------

// A heartbeat younger than this is fresh; an owner 500 ms silent is stale and can
// be taken over (five missed 100 ms heartbeats).
inline constexpr std::uint64_t FRESH_MS = 500;
// A heartbeat further ahead than this is stale too: a wall clock that jumped back
// must not keep a dead owner fresh for however far it jumped.
inline constexpr std::uint64_t FUTURE_LIMIT_MS = 10'000;

// [any-thread] The one freshness rule, for every heartbeat either end reads: h is
// fresh at `now_ms` when it is nonzero and either at most 499 ms old or at most
// 10 s in the future.
constexpr bool is_fresh(std::uint64_t heartbeat_ms, std::uint64_t now_ms) noexcept {
  if (heartbeat_ms == 0) return false;
  if (heartbeat_ms > now_ms) return heartbeat_ms - now_ms <= FUTURE_LIMIT_MS;
  return now_ms - heartbeat_ms < FRESH_MS;
}

// ---- Claims -------------------------------------------------------------------

enum class PluginClaim : std::uint8_t { owner, not_owner };

// [any-thread] One heartbeat of a plug-in end (every 100 ms): renews its own
// claim, or takes a free or stale side by compare-and-swap; as owner stamps the
// heartbeat and publishes the DAW's rate. Another fresh owner is left alone.
PluginClaim claim_plugin_side(DawLinkHeader& h, std::uint64_t token, std::uint32_t sample_rate,
                              std::uint64_t now_ms) noexcept;

enum class AppClaim : std::uint8_t {
  still_owner,  // the side was ours: only the heartbeat was renewed
  new_owner,    // taken: heartbeat stamped, send_read jumped, app_epoch + 1
  refused,      // another app end holds it with a fresh heartbeat, or the swap lost
};

// [any-thread] Claims the app side at open and on every heartbeat pass. A new
// owner skips everything the plug-in wrote before the claim and raises
// app_epoch, which tells the plug-in to drop the return audio of the last owner.
AppClaim claim_app_side(DawLinkHeader& h, std::uint64_t token, std::uint64_t now_ms) noexcept;

// [any-thread] Release when an end is dropped: the token goes back to 0 only if it
// is still ours, and only then the heartbeat is cleared (a newer owner's stays).
void release_plugin_side(DawLinkHeader& h, std::uint64_t token) noexcept;
void release_app_side(DawLinkHeader& h, std::uint64_t token) noexcept;

// ---- Rings --------------------------------------------------------------------

// Frames waiting in a ring with write index w and read index r. A read index
// ahead of the write index (a jump rule raced a slow producer) counts as empty.
constexpr std::uint64_t ring_pending(std::uint64_t w, std::uint64_t r) noexcept { return w > r ? w - r : 0; }
// Room left; 0 when more than a ring's worth is pending (never in a sound file).
constexpr std::uint64_t ring_free(std::uint64_t w, std::uint64_t r) noexcept {
  const std::uint64_t p = ring_pending(w, r);
  return p <= RING_FRAMES ? RING_FRAMES - p : 0;
}

// One ring of the file: its two indices and its slots. The indices count frames
// since the file was created and never go down.
struct RingRef {
  std::atomic<std::uint64_t>& write;
  std::atomic<std::uint64_t>& read;
  float* slots;  // RING_SAMPLES floats
};

inline RingRef send_ring(DawLinkFile& f) noexcept {
  return {f.header.send_write, f.header.send_read, f.send_ring};
}
inline RingRef return_ring(DawLinkFile& f) noexcept {
  return {f.header.return_write, f.header.return_read, f.return_ring};
}

// [producer] Writes as many whole frames of `frames` (interleaved stereo; an odd
// last sample is ignored) as there is room for, then publishes them with a
// release store of the write index: samples first, index last. Returns the frames
// written; the rest are the caller's to drop (and count, on the send ring).
std::uint64_t ring_write(RingRef ring, std::span<const float> frames) noexcept;

// [consumer] Copies up to out.size() / 2 waiting frames into `out` and advances
// the read index by compare-and-swap. A lost swap means a jump rule moved the
// index meanwhile; the jump stands and the copied frames are still used. Returns
// the frames copied.
std::uint64_t ring_read(RingRef ring, std::span<float> out) noexcept;

// [consumer] A jump rule: moves the read index forward to `target` when it is
// behind it (a plain store of the larger value, never backwards).
void ring_jump_read(RingRef ring, std::uint64_t target) noexcept;

// [consumer] Repairs indices no producer keeping the rules can leave: a write index
// more than a ring's worth ahead of the read index (a reader would never catch up
// and would run back to back), or behind it (a reader would wait until the writer
// came back, possibly forever). The read index is then set to the write index,
// dropping whatever the slots hold; the other end's garbage costs one block, never
// the reader's thread. True when it repaired. The read index is loaded first: the
// write index loaded after it is never behind it while the producer keeps the rules.
bool ring_resync_read(RingRef ring) noexcept;

}  // namespace tova::daw
