#pragma once

// The listener's segment reader: one fetched CMAF media segment of a broadcast
// into decoded stereo in the listen's audio ring and timed levels in its meter
// ring. Runs on the "listen" thread only; it owns the rings' producer ends.
//
// What it reads of a segment (every integer big-endian; a box is a 32-bit size
// that counts its own 8-byte header, then a four-character type):
//
//   [uuid levels]? [other boxes]*  moof ...            (nothing after moof read)
//   moof: mfhd (>= 16) ... traf: tfdt (v1: >= 20, else >= 16), trun
//   trun: version(1) flags(3) count(4) [data_offset(4)] [first_flags(4)]
//         count x { [duration] size [flags] [cto] }    4 bytes each
//
// The samples start at the moof's first byte plus the data offset. Every offset
// and size is worked out in 64-bit arithmetic and checked against the segment,
// so no field can point the reader outside the bytes it was given.
//
// Levels box (before the moof, 27 + S x (K + 2) bytes exactly):
//
//   size(4) "uuid" dd614ee2-74c0-4936-be81-50b98c09fcd5 version(1)=0 K(1)<=200 S(1)<=64
//   S x { id(2) K x level byte }      level byte: dB below full scale, 255 silent

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/opus.h"
#include "core/src/rt/spsc_ring.h"
#include "engine/src/listen/listen_state.h"
#include "engine/src/listen/playlist.h"

namespace tova {

// The decoder state of one listen.
struct ListenDecoder {
  explicit ListenDecoder(OpusDecoder opus) : decoder(std::move(opus)), buffer(2 * OPUS_BROADCAST_FRAME) {}

  OpusDecoder decoder;  // 960-sample frames, stereo
  std::vector<float> buffer;  // one decoded frame, interleaved; reused for the whole listen
  std::optional<std::string> last_map;  // the init segment of the last segment decoded
};

// The frames the Opus encoder puts ahead of a stream's first sample: the
// broadcast's pre-skip, dropped from a segment that starts the stream.
inline constexpr std::uint64_t kListenPreSkip = 120;
// Most samples a segment may list: 4 s of 20 ms frames is 200, and a sender's
// odd framing is still bounded.
inline constexpr std::uint32_t kMaxSegmentSamples = 1024;

// Where a segment's samples lie, and what else the reader takes from it.
struct SegmentLayout {
  struct Sample {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
  };
  std::vector<Sample> samples;
  bool starts_stream = false;  // baseMediaDecodeTime 0
};

// [any-thread] The layout of a media segment, or none when it is malformed.
[[nodiscard]] std::optional<SegmentLayout> locate_samples(std::span<const std::uint8_t> bytes);

// [any-thread] The timed levels of a segment's levels box for `decoded` frames
// after dropping `skip`, on the timeline from `timeline`: at most one span per
// 100 ms slot, in slot order; none without a usable box.
[[nodiscard]] std::vector<MeterSpan> meter_spans(std::span<const std::uint8_t> bytes, std::uint64_t skip,
                                                 std::uint64_t decoded, std::uint64_t timeline);

// What a call writes to and waits on.
struct ReaderContext {
  ListenDecoder* decoder = nullptr;
  rt::SpscRing<float>* audio = nullptr;
  rt::SpscRing<MeterSpan>* meters = nullptr;
  const std::atomic<bool>* stop = nullptr;
  // Alive while the output callback's tap holds the consumer ends; expired once
  // the tap was dropped, after which nobody will ever drain the ring.
  std::weak_ptr<const void> consumer;
  // Sleeps between attempts to push into a full ring (20 ms).
  std::function<void(std::chrono::milliseconds)> nap;
  std::uint64_t timeline = 0;  // stereo frames pushed since the listen started
  // The longest silence pushed in place of a missing segment, in seconds: an
  // absurd duration in the playlist must not hold the listener for minutes.
  double silence_limit = 10.0;
};

struct ReadResult {
  enum class Kind { done, stopped, failed };
  Kind kind = Kind::done;
  std::string message;  // failed: "{uri}:拆不開的片段"
};

// ["listen"] Decodes `bytes` (or pushes the entry's duration of silence when
// none) into the context's rings, waiting in 20 ms naps while the audio ring is
// full. A segment that is not `contiguous` with the one before, or whose entry
// has a discontinuity or another map, resets the decoder first. `skip` frames
// are dropped at its start (plus the pre-skip when it starts the stream).
[[nodiscard]] ReadResult demux_segment(const PlaylistEntry& entry, std::optional<std::span<const std::uint8_t>> bytes,
                                       bool contiguous, std::uint64_t skip, ReaderContext& context);

}  // namespace tova
