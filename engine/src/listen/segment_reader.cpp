/*
 * Turns one fetched segment into stereo samples in the audio ring and timed levels in the meter
 * ring. demux_segment drives it: locate_samples walks the boxes to find each compressed sample,
 * the decoder turns them into floats, meter_spans places the level bytes on the timeline, and
 * push_frames feeds the ring as it drains. A segment that is missing is replaced by silence
 * through the same push_frames. The context's timeline ties audio and levels together, so it moves
 * only after a segment's frames have all been pushed.
 */
#include "engine/src/listen/segment_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace tova {

namespace {

using Bytes8 = std::span<const std::uint8_t>;

constexpr std::array<std::uint8_t, 16> kLevelsType = {0xdd, 0x61, 0x4e, 0xe2, 0x74, 0xc0, 0x49, 0x36,
                                                      0xbe, 0x81, 0x50, 0xb9, 0x8c, 0x09, 0xfc, 0xd5};
// The two low bits announce fields that come once before the entries. The bits from 0x100 up
// announce fields repeated in every entry, stored in the order of the bits.
constexpr std::uint32_t kTrunDataOffset = 0x000001;
constexpr std::uint32_t kTrunFirstFlags = 0x000004;
constexpr std::uint32_t kTrunDuration = 0x000100;
constexpr std::uint32_t kTrunSize = 0x000200;
constexpr std::uint32_t kTrunFlags = 0x000400;
constexpr std::uint32_t kTrunCto = 0x000800;
// 100 ms at 48 kHz, the length of one slot in the levels box.
constexpr std::uint64_t kSlotFrames = 4800;
constexpr std::chrono::milliseconds kPushNap{20};

// Reads without a bounds check, so the caller must have shown that four bytes from `at` lie inside
// the span. The first byte is widened before the shift because a promoted int could not hold it
// shifted by 24.
std::uint32_t be32(Bytes8 b, std::uint64_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint64_t be64(Bytes8 b, std::uint64_t at) { return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4); }

struct Box {
  std::uint64_t start = 0;  // of the header
  std::uint64_t size = 0;   // header included
  bool is(Bytes8 b, const char* type) const { return std::memcmp(b.data() + start + 4, type, 4) == 0; }
  std::uint64_t body() const { return start + 8; }
  std::uint64_t end() const { return start + size; }
};

// locate_samples treats absent and malformed alike, since it needs each box it asks for.
enum class Walk { found, absent, malformed };

// The first box of `type` among the boxes that fill [from, to), walking from the
// start; a box under 8 bytes or running past `to` ends the walk as malformed.
Walk find_box(Bytes8 b, std::uint64_t from, std::uint64_t to, const char* type, Box& out) {
  std::uint64_t at = from;
  while (at < to) {
    if (to - at < 8) return Walk::malformed;
    const std::uint64_t size = be32(b, at);
    // Comparing with the bytes left, rather than adding size to `at`, keeps the box inside its
    // parent. The minimum of 8 also makes every step move forward, and it refuses the special
    // sizes 0 (to the end) and 1 (64-bit size follows).
    if (size < 8 || size > to - at) return Walk::malformed;
    const Box box{at, size};
    if (box.is(b, type)) {
      out = box;
      return Walk::found;
    }
    at += size;
  }
  return Walk::absent;
}

// Linear level of a level byte: dB below full scale, 255 silent.
float level_of(std::uint8_t byte) { return byte == 255 ? 0.0f : std::pow(10.0f, -static_cast<float>(byte) / 20.0f); }

// The levels box before the moof, when there is one of a usable shape.
struct LevelsBox {
  std::uint64_t rows_at = 0;
  std::uint32_t slots = 0;
  std::uint32_t sources = 0;
};

// Walks the top-level boxes itself instead of using find_box, because the search has to stop at
// the moof and has to compare the 16-byte type behind "uuid". The first box of that type decides:
// if its shape is wrong, no later one is tried.
std::optional<LevelsBox> find_levels(Bytes8 b) {
  std::uint64_t at = 0;
  const std::uint64_t to = b.size();
  while (to - at >= 8) {
    const std::uint64_t size = be32(b, at);
    if (size < 8 || size > to - at) return std::nullopt;
    const Box box{at, size};
    if (box.is(b, "moof")) return std::nullopt;
    if (box.is(b, "uuid") && size >= 24 && std::equal(kLevelsType.begin(), kLevelsType.end(), b.begin() + at + 8)) {
      if (size < 27) return std::nullopt;
      const std::uint32_t version = b[at + 24];
      const std::uint32_t slots = b[at + 25];
      const std::uint32_t sources = b[at + 26];
      if (version != 0 || slots > 200 || sources > 64) return std::nullopt;
      // Each source has a row of a 2-byte id and one byte per slot. With 10 slots and 2 sources
      // the box must be 27 + 2 x 12 = 51 bytes, and this equality is what lets meter_spans index
      // rows without further checks.
      if (size != 27 + std::uint64_t{sources} * (slots + 2)) return std::nullopt;
      return LevelsBox{at + 27, slots, sources};
    }
    at += size;
  }
  return std::nullopt;
}

// Pushes `samples` (interleaved stereo) in whole frames as room allows; false
// when stopped on the way.
bool push_frames(ReaderContext& c, std::span<const float> samples) {
  while (true) {
    // Tested before the empty check, so a stop raised during the last piece still reports false.
    if (c.stop->load(std::memory_order_acquire) || c.consumer.expired()) return false;
    if (samples.empty()) return true;
    // Rounded down to an even count so that a left sample never enters the ring without its right
    // one: room for 5 floats pushes 4.
    const std::size_t room = std::min(c.audio->writable(), samples.size()) & ~std::size_t{1};
    if (room == 0) {
      c.nap(kPushNap);
      continue;
    }
    (void)c.audio->push_all(samples.first(room));
    samples = samples.subspan(room);
  }
}

ReadResult push_silence(const PlaylistEntry& entry, ReaderContext& c) {
  // From one fixed zero buffer, so a long silence costs no memory.
  static const std::array<float, 2 * OPUS_BROADCAST_FRAME> kZeros{};
  // std::clamp would pass a NaN through, so it is replaced by the full 10 s first.
  const double limit = std::isnan(c.silence_limit) ? 10.0 : std::clamp(c.silence_limit, 0.0, 10.0);
  const std::uint64_t frames = seconds_to_frames(std::min(counted_seconds(entry.duration), limit));
  std::uint64_t left = frames;
  while (left > 0) {
    const std::uint64_t piece = std::min<std::uint64_t>(left, OPUS_BROADCAST_FRAME);
    if (!push_frames(c, std::span<const float>(kZeros.data(), 2 * piece))) return {ReadResult::Kind::stopped, {}};
    left -= piece;
  }
  // A duration of zero never enters the loop, so the stop is looked at once more here.
  if (c.stop->load(std::memory_order_acquire) || c.consumer.expired()) return {ReadResult::Kind::stopped, {}};
  c.timeline += frames;
  return {};
}

}  // namespace

std::optional<SegmentLayout> locate_samples(Bytes8 b) {
  const std::uint64_t total = b.size();
  Box moof;
  if (find_box(b, 0, total, "moof", moof) != Walk::found) return std::nullopt;
  Box mfhd;
  // Only the presence and minimum size of mfhd matter; its contents are not used.
  if (find_box(b, moof.body(), moof.end(), "mfhd", mfhd) != Walk::found || mfhd.size < 16) return std::nullopt;
  Box traf;
  if (find_box(b, moof.body(), moof.end(), "traf", traf) != Walk::found) return std::nullopt;

  Box tfdt;
  // More than 8 bytes means the version byte after the header can be read. The version then
  // decides the minimum: 8 header + 4 version and flags + 8 time = 20, or 16 with a 4-byte time.
  if (find_box(b, traf.body(), traf.end(), "tfdt", tfdt) != Walk::found || tfdt.size <= 8) return std::nullopt;
  const std::uint8_t version = b[tfdt.body()];
  std::uint64_t decode_time = 0;
  if (version == 1) {
    if (tfdt.size < 20) return std::nullopt;
    decode_time = be64(b, tfdt.body() + 4);
  } else {
    if (tfdt.size < 16) return std::nullopt;
    decode_time = be32(b, tfdt.body() + 4);
  }

  Box trun;
  if (find_box(b, traf.body(), traf.end(), "trun", trun) != Walk::found || trun.size < 16) return std::nullopt;
  const std::uint32_t flags = be32(b, trun.body()) & 0xFFFFFF;
  const std::uint32_t count = be32(b, trun.body() + 4);
  // Without per-entry sizes the samples could not be told apart. The cap on count also bounds the
  // reserve below and keeps entry * count small.
  if ((flags & kTrunSize) == 0 || count > kMaxSegmentSamples) return std::nullopt;
  std::uint64_t at = trun.body() + 8;
  std::uint64_t data_offset = 0;
  if (flags & kTrunDataOffset) {
    if (trun.end() - at < 4) return std::nullopt;
    data_offset = be32(b, at);
    at += 4;
  }
  if (flags & kTrunFirstFlags) {
    if (trun.end() - at < 4) return std::nullopt;
    at += 4;
  }
  // The duration comes before the size in an entry. With duration, size and flags present an entry
  // is 12 bytes and its size is at byte 4.
  const std::uint64_t size_at = (flags & kTrunDuration) ? 4 : 0;
  const std::uint64_t entry = 4 * (1 + ((flags & kTrunDuration) ? 1 : 0) + ((flags & kTrunFlags) ? 1 : 0) +
                                   ((flags & kTrunCto) ? 1 : 0));
  if (trun.end() - at < entry * count) return std::nullopt;

  SegmentLayout out;
  out.starts_stream = decode_time == 0;
  out.samples.reserve(count);
  std::uint64_t data = moof.start + data_offset;  // at most 2^32 + 2^32: no overflow
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t size = be32(b, at + i * entry + size_at);
    // The order matters: once data <= total is known, total - data cannot wrap. One sample past
    // the end refuses the whole segment.
    if (data > total || size > total - data) return std::nullopt;
    out.samples.push_back({data, size});
    data += size;
  }
  return out;
}

std::vector<MeterSpan> meter_spans(Bytes8 b, std::uint64_t skip, std::uint64_t decoded, std::uint64_t timeline) {
  std::vector<MeterSpan> spans;
  if (b.size() < 8) return spans;
  const std::optional<LevelsBox> box = find_levels(b);
  if (!box) return spans;
  const std::size_t shown = std::min<std::size_t>(box->sources, kListenMeters);
  for (std::uint32_t slot = 0; slot < box->slots; ++slot) {
    const std::uint64_t from = slot * kSlotFrames;
    const std::uint64_t to = (slot + 1) * kSlotFrames;
    // Slots count from the segment's start, but playback begins `skip` frames in. With a skip of
    // 6000, slot 0 (0 to 4800) vanishes and slot 1 (4800 to 9600) becomes 0 to 3600; the end is
    // then cut to what was decoded.
    const std::uint64_t start = from > skip ? from - skip : 0;
    const std::uint64_t end = std::min(to > skip ? to - skip : 0, decoded);
    if (start >= end) continue;
    MeterSpan span;
    span.start = timeline + start;
    span.end = timeline + end;
    span.count = shown;
    for (std::size_t k = 0; k < shown; ++k) {
      // Rows are slots + 2 bytes apart, so with 10 slots the second source starts 12 bytes after
      // the first.
      const std::uint64_t row = box->rows_at + k * (std::uint64_t{box->slots} + 2);
      span.ids[k] = static_cast<std::uint16_t>((b[row] << 8) | b[row + 1]);
      span.levels[k] = level_of(b[row + 2 + slot]);
    }
    spans.push_back(span);
  }
  return spans;
}

ReadResult demux_segment(const PlaylistEntry& entry, std::optional<Bytes8> bytes, bool contiguous, std::uint64_t skip,
                         ReaderContext& c) {
  if (!bytes.has_value()) return push_silence(entry, c);
  const std::optional<SegmentLayout> layout = locate_samples(*bytes);
  // Returned before the decoder, the rings or the timeline are touched, so a bad segment leaves no
  // trace in them.
  if (!layout) return {ReadResult::Kind::failed, fmt::format("{}:拆不開的片段", entry.uri)};

  ListenDecoder& d = *c.decoder;
  const std::optional<std::string> map = entry.map ? std::optional<std::string>(*entry.map) : std::nullopt;
  // Maps are compared by their text, not by pointer, so the same URI parsed again from a refreshed
  // playlist does not reset the decoder.
  if (!contiguous || entry.discontinuity || map != d.last_map) {
    d.decoder.reset();
    d.last_map = map;
  }

  // Counted down across samples: a drop of 1000 takes a whole 960-frame sample and 40 frames of
  // the next.
  std::uint64_t drop = skip + (layout->starts_stream ? kListenPreSkip : 0);
  std::vector<float> out;
  out.reserve(layout->samples.size() * d.buffer.size());
  for (const SegmentLayout::Sample& s : layout->samples) {
    // An empty sample keeps -1 and so goes to concealment, as a failed decode does; the output
    // stays in step with the sample count.
    int n = -1;
    if (s.size > 0) n = d.decoder.decode(bytes->subspan(s.offset, s.size), d.buffer);
    if (n < 0) n = d.decoder.conceal(d.buffer);
    // If concealment fails too, the sample adds nothing. The upper bound keeps the copy below
    // inside the buffer.
    const std::uint64_t frames = static_cast<std::uint64_t>(std::clamp(n, 0, static_cast<int>(OPUS_BROADCAST_FRAME)));
    const std::uint64_t dropped = std::min(frames, drop);
    drop -= dropped;
    out.insert(out.end(), d.buffer.begin() + static_cast<std::ptrdiff_t>(2 * dropped),
               d.buffer.begin() + static_cast<std::ptrdiff_t>(2 * frames));
  }
  const std::uint64_t decoded = out.size() / 2;

  // Levels go first because push_frames may wait a long time for room, and they should be there
  // when their audio plays. They get `skip` without the pre-skip, while `decoded` has both taken
  // off.
  for (const MeterSpan& span : meter_spans(*bytes, skip, decoded, c.timeline)) (void)c.meters->push(span);
  if (!push_frames(c, out)) return {ReadResult::Kind::stopped, {}};
  c.timeline += decoded;
  return {};
}

}  // namespace tova
