// The live listener's parsers of outside bytes. The first byte picks one:
//
//   even: the segment reader, with the real decoder and small rings; a nap (the
//         ring is full) sets the stop flag, so a full ring ends the call.
//         Byte 1: bit 0 contiguous, bit 1 discontinuity, bit 2 a map; bytes 2-3
//         the skip; the rest is the segment.
//   odd:  the playlist parser, then the entry choice and the segment URLs.
//         Byte 1: bit 0 a position, taken from bytes 2-9; the rest is the body.
//
// Checked: a failed segment pushes nothing; a finished one pushes whole frames
// and moves the timeline by them; spans are ordered, inside the segment's frames
// and show at most ten sources; a choice names an entry of the list; an accepted
// URL lies under the base and never climbs out of it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/fuzz/fuzz_support.h"
#include "core/src/text/utf8.h"
#include "engine/src/listen/playlist.h"
#include "engine/src/listen/segment_reader.h"

namespace {

using namespace tova;

void fuzz_segment(std::span<const std::uint8_t> in) {
  static ListenDecoder decoder(std::move(*OpusDecoder::create(OPUS_BROADCAST_FRAME, 2)));
  static const auto consumer = std::make_shared<const int>(0);
  static const auto map = std::make_shared<const std::string>("s/1-init.mp4");
  if (in.size() < 3) return;
  const std::uint8_t flags = in[0];
  const std::uint64_t skip = (std::uint64_t{in[1]} << 8) | in[2];
  in = in.subspan(3);

  rt::SpscRing<float> audio(4 * OPUS_BROADCAST_FRAME);
  rt::SpscRing<MeterSpan> meters(8);
  std::atomic<bool> stop{false};
  ReaderContext c;
  c.decoder = &decoder;
  c.audio = &audio;
  c.meters = &meters;
  c.stop = &stop;
  c.consumer = consumer;
  c.nap = [&stop](std::chrono::milliseconds) { stop.store(true); };
  c.timeline = 1000;
  const PlaylistEntry entry{"s/1-7.m4s", (flags & 4) ? map : nullptr, 7, 4.0, (flags & 2) != 0};
  const ReadResult r = demux_segment(entry, in, (flags & 1) != 0, skip, c);
  switch (r.kind) {
    case ReadResult::Kind::failed:
      TOVA_FUZZ_CHECK(audio.readable() == 0 && meters.readable() == 0 && c.timeline == 1000);
      TOVA_FUZZ_CHECK(r.message == "s/1-7.m4s:拆不開的片段");
      break;
    case ReadResult::Kind::done:
      TOVA_FUZZ_CHECK(audio.readable() % 2 == 0);
      TOVA_FUZZ_CHECK(c.timeline == 1000 + audio.readable() / 2);
      break;
    case ReadResult::Kind::stopped:
      TOVA_FUZZ_CHECK(c.timeline == 1000);
      break;
  }
  std::vector<MeterSpan> spans(meters.readable());
  (void)meters.pop(spans);
  std::uint64_t before = 1000;
  for (const MeterSpan& s : spans) {
    TOVA_FUZZ_CHECK(s.start >= before && s.start < s.end && s.count <= kListenMeters);
    TOVA_FUZZ_CHECK(s.end - 1000 <= kMaxSegmentSamples * std::uint64_t{OPUS_BROADCAST_FRAME});
    before = s.end;
  }
}

void fuzz_playlist(std::span<const std::uint8_t> in) {
  if (in.empty()) return;
  std::optional<std::uint64_t> position;
  const bool with_position = (in[0] & 1) != 0;
  in = in.subspan(1);
  if (with_position) {
    if (in.size() < 8) return;
    std::uint64_t p = 0;
    for (int i = 0; i < 8; ++i) p = (p << 8) | in[i];
    position = p;
    in = in.subspan(8);
  }
  const std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
  const std::optional<MediaPlaylist> playlist = parse_playlist(text);
  if (!playlist) return;
  TOVA_FUZZ_CHECK(playlist->entries.size() <= text.size());
  const std::optional<EntryChoice> choice = choose_entries(*playlist, position);
  if (choice) TOVA_FUZZ_CHECK(choice->first < playlist->entries.size());
  const std::string base = "https://listen.example/live/s1";
  for (const PlaylistEntry& e : playlist->entries) {
    const std::optional<std::string> url = segment_url(base, e.uri);
    if (!url) continue;
    TOVA_FUZZ_CHECK(url->rfind(base + "/", 0) == 0);
    TOVA_FUZZ_CHECK(url->find("..") == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    fuzz_segment(in);
  } else {
    fuzz_playlist(in);
  }
  return 0;
}
