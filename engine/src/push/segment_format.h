#pragma once

// The live broadcast's files: fragmented MP4 as CMAF and HLS take it. One init
// segment per push session, then a media segment per 4 s of Opus audio, each
// optionally preceded by a levels box and an `emsg` carrying an ID3 tag with the
// cast and their positions and levels. Pure builders: no I/O, no clock.
//
// Every integer in a box is big-endian; box sizes are 32-bit and cover the 8-byte
// header. Media segment, top level:
//
//   [uuid levels box]?  [emsg v1 + ID3 "TXXX" tv1]?  moof  mdat
//
//   moof (92 + 4N)                         mdat (8 + P)
//   +- mfhd (16)  sequence = index         N Opus frames back to back
//   +- traf (68 + 4N)
//      +- tfhd (20) flags 0x020008, track 1, default duration 960
//      +- tfdt (20) v1, base decode time = segment start (samples)
//      +- trun (20 + 4N) flags 0x000201, N, data_offset = moof size + 8, N sizes
//
// Levels box (27 + S(2 + K)): "uuid" dd614ee2-74c0-4936-be81-50b98c09fcd5,
// version 0, K (slots per row), S (rows), then per row: id (16), K level bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/crypto.h"
#include "core/src/room_records.h"
#include "engine/src/push/push_control.h"

namespace tova {

// A file's bytes, owned.
using ByteList = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kLiveRate = 48000;          // every timescale
inline constexpr std::uint32_t kLiveFrameSamples = 960;    // 20 ms per Opus frame
inline constexpr std::uint32_t kLiveSegmentFrames = 200;   // 4 s per media segment
inline constexpr std::uint32_t kLiveSlotSamples = 4800;    // 100 ms metadata and level slot
inline constexpr std::size_t kInitSegmentSize = 576;
// The tag's JSON stays under 2^19 bytes, so both ID3 sizes fit in 21 bits.
inline constexpr std::size_t kMaxTimedMetadataBytes = 524288;
// Names are cut to this many bytes, longer looks are left out.
inline constexpr std::size_t kMaxCastText = 256;
// The levels box and the tag's member list stop at this many.
inline constexpr std::size_t kMaxLiveMembers = 64;

// The per-source level bytes of one segment: rows in ascending id, each holding
// one byte per 100 ms slot (dB below full scale, 255 silence or no data).
struct LevelRow {
  std::uint16_t id = 0;
  std::vector<std::uint8_t> levels;
  bool operator==(const LevelRow&) const = default;
};
using LevelTable = std::vector<LevelRow>;

// One 100 ms slot's cast list as the packager was told it.
using SlotCast = std::vector<MetadataEntry>;

// [any-thread] A linear level as its byte: 0 at or above full scale, the whole
// dB below it up to 254, 255 for silence (not above 0, NaN, below -254 dB).
[[nodiscard]] std::uint8_t level_byte(float linear) noexcept;

// [any-thread] Appends the 36 bytes of the unity matrix (mvhd, tkhd).
void write_unity_matrix(ByteList& out);

// [any-thread] The 576-byte init segment: one Opus stereo track at 48 kHz.
[[nodiscard]] ByteList build_init_segment();

// [any-thread] One media segment: `frames` holds the Opus frames back to back,
// `sizes` their lengths (a 0 keeps its 960-sample duration). The levels box is
// written only for a table of at most 64 rows of one length of at most 200.
[[nodiscard]] ByteList build_media_segment(std::span<const std::uint8_t> frames, std::span<const std::uint32_t> sizes,
                                        std::uint64_t start, std::uint32_t index, const std::optional<LevelTable>& levels,
                                        const std::optional<ByteList>& id3);

// [any-thread] The cast, positions and levels of a segment as TimedMetadata JSON
// (compact, keys in a fixed order). `slots` holds one list per slot of the
// segment, K of them; none when there is nothing to say (`slots` empty), when K
// exceeds 200 or the text would exceed kMaxTimedMetadataBytes.
[[nodiscard]] std::optional<std::string> timed_metadata_json(std::span<const SlotCast> slots, std::uint64_t start,
                                                             std::uint64_t duration,
                                                             const std::optional<LevelTable>& levels);

// [any-thread] The JSON above wrapped in an ID3v2.4 tag with one TXXX "tv1"
// frame. `any_metadata`: whether the push session ever received a cast list;
// without one there is no tag.
[[nodiscard]] std::optional<ByteList> timed_metadata_id3(bool any_metadata, std::span<const SlotCast> slots,
                                                      std::uint64_t start, std::uint64_t duration,
                                                      const std::optional<LevelTable>& levels);

// [any-thread] Cuts `name` to at most `max_bytes`, never inside a UTF-8
// character.
[[nodiscard]] std::string_view cut_utf8(std::string_view name, std::size_t max_bytes) noexcept;

// [any-thread] At most 64 members: players first, then by id; the kept ones in
// ascending id.
[[nodiscard]] std::vector<MetadataEntry> choose_members(std::vector<MetadataEntry> members);

// [any-thread] "s/EPOCH-init.mp4" and "s/EPOCH-INDEX.m4s".
[[nodiscard]] std::string init_segment_name(std::uint32_t epoch);
[[nodiscard]] std::string media_segment_name(std::uint32_t epoch, std::uint32_t index);

}  // namespace tova
