// The listener's pure parts: the playlist grammar, the choice of where playback
// starts, the segment URLs; and the segment reader over segments the live
// packager made, whole and damaged.

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/listen/listener.h"
#include "engine/src/listen/playlist.h"
#include "engine/src/listen/segment_reader.h"
#include "engine/tests/listen_test_support.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- playlists

std::string playlist(std::initializer_list<std::string_view> lines, std::string_view eol = "\n") {
  // Ends every line, the last one included, with the given line ending, so a table row can switch
  // to CRLF.
  std::string out;
  for (std::string_view l : lines) out.append(l).append(eol);
  return out;
}

// The header must be the very first line, with nothing but blanks after it, the wide blank U+3000
// included. A malformed number, a map without its marker or an address without a preceding EXTINF
// makes the whole playlist unreadable, while tags such as the version are skipped. A sequence may
// carry a plus sign and reach 2^64 - 1; one more is refused.
TEST(ListenPlaylist, GrammarTable) {
  struct Case {
    const char* what;
    std::string text;
    bool readable;
    // The defaults are what the parser gives when the tags are absent: a target of 4 seconds and a
    // first sequence of 0.
    std::size_t entries = 0;
    double target = 4.0;
    std::uint64_t first_sequence = 0;
  };
  const std::string max_u64 = "18446744073709551615";
  const Case cases[] = {
      {"empty body", "", false},
      {"header only", "#EXTM3U", true, 0},
      {"CRLF lines", playlist({"#EXTM3U", "#EXT-X-TARGETDURATION:4", "#EXTINF:4.0,", "a.m4s"}, "\r\n"), true, 1},
      {"header with trailing blanks", playlist({"#EXTM3U \t\u3000", "#EXTINF:4,", "a.m4s"}), true, 1},
      {"header with more text", playlist({"#EXTM3U x", "#EXTINF:4,", "a.m4s"}), false},
      {"leading blank line", playlist({"", "#EXTM3U"}), false},
      {"uri before EXTINF", playlist({"#EXTM3U", "a.m4s", "#EXTINF:4,", "b.m4s"}), false},
      {"sequence with +", playlist({"#EXTM3U", "#EXT-X-MEDIA-SEQUENCE:+5", "#EXTINF:4,", "a.m4s"}), true, 1, 4.0, 5},
      {"sequence at max", playlist({"#EXTM3U", "#EXT-X-MEDIA-SEQUENCE:" + max_u64, "#EXTINF:4,", "a"}), true, 1, 4.0,
       std::numeric_limits<std::uint64_t>::max()},
      {"sequence overflow", playlist({"#EXTM3U", "#EXT-X-MEDIA-SEQUENCE:18446744073709551616"}), false},
      {"sequence sign alone", playlist({"#EXTM3U", "#EXT-X-MEDIA-SEQUENCE:+"}), false},
      {"sequence negative", playlist({"#EXTM3U", "#EXT-X-MEDIA-SEQUENCE:-1"}), false},
      {"sequence empty", playlist({"#EXTM3U", "#EXT-X-MEDIA-SEQUENCE:"}), false},
      {"sequence with space", playlist({"#EXTM3U", "#EXT-X-MEDIA-SEQUENCE:1 2"}), false},
      {"target decimal point", playlist({"#EXTM3U", "#EXT-X-TARGETDURATION:2.5"}), true, 0, 2.5},
      {"target decimal comma", playlist({"#EXTM3U", "#EXT-X-TARGETDURATION:2,5"}), false},
      {"target nan", playlist({"#EXTM3U", "#EXT-X-TARGETDURATION:nan"}), true, 0, std::nan("")},
      {"target words", playlist({"#EXTM3U", "#EXT-X-TARGETDURATION:four"}), false},
      {"map without marker", playlist({"#EXTM3U", "#EXT-X-MAP:BYTERANGE=1"}), false},
      {"EXTINF not a number", playlist({"#EXTM3U", "#EXTINF:abc,", "a"}), false},
      {"EXTINF with title and blanks", playlist({"#EXTM3U", "#EXTINF: 3.5 ,title", "a"}), true, 1},
      {"other tags and endlist", playlist({"#EXTM3U", "#EXT-X-VERSION:7", "#EXTINF:4,", "a", "#EXT-X-ENDLIST"}), true,
       1},
  };
  for (const Case& c : cases) {
    const std::optional<MediaPlaylist> p = parse_playlist(c.text);
    ASSERT_EQ(p.has_value(), c.readable) << c.what;
    if (!p) continue;
    EXPECT_EQ(p->entries.size(), c.entries) << c.what;
    // NaN never equals itself, so the row whose target is nan needs its own check.
    if (std::isnan(c.target)) {
      EXPECT_TRUE(std::isnan(p->target_duration)) << c.what;
    } else {
      EXPECT_EQ(p->target_duration, c.target) << c.what;
    }
    // The first sequence can only be seen on an entry; rows without entries skip it.
    if (!p->entries.empty()) {
      EXPECT_EQ(p->entries[0].sequence, c.first_sequence) << c.what;
    }
  }
}

TEST(ListenPlaylist, EntriesCarryMapsDiscontinuitiesAndDurationsAndShareTheMapText) {
  // Traces how tags carry over: the sequence counts on from 10, a map holds for the following
  // entries until another replaces it, and a discontinuity marks just the next entry.
  const std::optional<MediaPlaylist> p = parse_playlist(playlist({
      "#EXTM3U",
      "#EXT-X-MEDIA-SEQUENCE:10",
      "#EXTINF:1,",
      "#EXTINF:4.0,",  // a later one replaces it
      "s/1-10.m4s",
      "#EXT-X-MAP:URI=\"s/1-init.mp4\",BYTERANGE=\"1@0\"",
      "#EXTINF:4.0,",
      "s/1-11.m4s",
      "#EXTINF:3.5,",
      "s/1-12.m4s",
      "#EXT-X-DISCONTINUITY",
      "#EXT-X-MAP:URI=\"s/2-init.mp4",  // no closing quote: to the end
      "#EXTINF:4,",
      "s/2-0.m4s",
      "#EXT-X-MAP:URI=\"ab URI=\"cd\"",  // never past a second marker
      "#EXTINF:inf,",
      "s/2-1.m4s",
  }));
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->entries.size(), 5u);
  const auto& e = p->entries;
  EXPECT_EQ(e[0].uri, "s/1-10.m4s");
  EXPECT_EQ(e[0].sequence, 10u);
  EXPECT_EQ(e[0].duration, 4.0);
  // This entry was listed before the first map tag, so it has none.
  EXPECT_EQ(e[0].map, nullptr);
  ASSERT_NE(e[1].map, nullptr);
  EXPECT_EQ(*e[1].map, "s/1-init.mp4");
  // Compares the addresses and not the texts: both entries must hold the same string object.
  EXPECT_EQ(e[1].map.get(), e[2].map.get());  // one text for both
  EXPECT_EQ(e[2].duration, 3.5);
  EXPECT_FALSE(e[2].discontinuity);
  EXPECT_TRUE(e[3].discontinuity);
  EXPECT_EQ(*e[3].map, "s/2-init.mp4");
  EXPECT_FALSE(e[4].discontinuity);
  // The text runs from the first marker to a closing quote, but stops where a second marker
  // begins, so what is left here is "ab " with its blank.
  EXPECT_EQ(*e[4].map, "ab ");
  EXPECT_EQ(e[4].sequence, 14u);
  // An infinite duration is accepted by the parser; the code that adds durations up has to cope
  // with it.
  EXPECT_TRUE(std::isinf(e[4].duration));
}

MediaPlaylist window(std::uint64_t first, std::vector<double> durations) {
  MediaPlaylist p;
  for (std::size_t i = 0; i < durations.size(); ++i) {
    // Sequences run on from the first and match the names, so an entry's index is its sequence
    // minus the first one.
    p.entries.push_back(PlaylistEntry{"s/" + std::to_string(first + i) + ".m4s", nullptr, first + i, durations[i], false});
  }
  return p;
}

// Without a position, playback starts 6 seconds before the end of the list: four 4-second entries
// make 16 s, the start is at 10 s, which is entry 2 (8 to 12 s) with 2 s or 96,000 frames skipped.
// A position is the last sequence played, so the next one is chosen if listed. One slightly ahead
// of the newest waits, and one far ahead or behind the window falls back to the 6-second rule.
TEST(ListenPlaylist, ChoiceTable) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    MediaPlaylist playlist;
    std::optional<std::uint64_t> position;
    std::optional<EntryChoice> choice;
  };
  const Case cases[] = {
      {"empty", window(0, {}), std::nullopt, std::nullopt},
      {"4-s segments: second-newest, 2 s in", window(100, {4, 4, 4, 4}), std::nullopt, EntryChoice{2, 96000}},
      {"2-s segments: third-newest from its start", window(100, {2, 2, 2, 2, 2}), std::nullopt, EntryChoice{2, 0}},
      {"3 s in all: the first", window(100, {1, 1, 1}), std::nullopt, EntryChoice{0, 0}},
      {"position ahead of newest by 2: nothing", window(100, {4, 4, 4, 4}), 105, std::nullopt},
      {"position at newest: nothing", window(100, {4, 4, 4, 4}), 103, std::nullopt},
      {"position 4 ahead: 6-s rule", window(100, {4, 4, 4, 4}), 107, EntryChoice{2, 96000}},
      {"position inside: the next one", window(100, {4, 4, 4, 4}), 100, EntryChoice{1, 0}},
      {"position just before the window", window(100, {4, 4, 4, 4}), 99, EntryChoice{0, 0}},
      {"fallen out of the window", window(100, {4, 4, 4, 4}), 98, EntryChoice{2, 96000}},
      {"non-finite durations count 0", window(100, {4, nan, 4, INFINITY}), std::nullopt, EntryChoice{0, 96000}},
      {"negative durations count 0", window(100, {5, -100, 2}), std::nullopt, EntryChoice{0, 48000}},
      {"huge duration: a clamped skip", window(100, {1e300}), std::nullopt, EntryChoice{0, 9007199254740992ull}},
  };
  // In the NaN and infinity row the durations count as 4, 0, 4 and 0, in all 8 s, so the start is
  // 2 s into the first entry. The huge duration gives a skip held at 2^53 frames, which a double
  // still represents exactly.
  for (const Case& c : cases) EXPECT_EQ(choose_entries(c.playlist, c.position), c.choice) << c.what;
}

// A relative address is appended to the base, its query included; a leading slash or a ".." part
// is refused. An absolute one must begin with the base followed by a slash: that is why s10 does
// not pass for s1, and why another scheme or host yields nothing.
TEST(ListenPlaylist, SegmentUrlTable) {
  const std::string base = "https://listen.example/live/s1";
  struct Case {
    const char* uri;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"s/3.m4s", base + "/s/3.m4s"},
      {"3.m4s?x=1", base + "/3.m4s?x=1"},
      {"/live/s1/s/3.m4s", std::nullopt},
      {"s/../3.m4s", std::nullopt},
      {"..", std::nullopt},
      {"https://listen.example/live/s1/s/3.m4s", "https://listen.example/live/s1/s/3.m4s"},
      {"https://listen.example/live/s1", std::nullopt},
      {"https://listen.example/live/s10/s/3.m4s", std::nullopt},
      {"https://evil.example/live/s1/s/3.m4s", std::nullopt},
      {"http://listen.example/live/s1/s/3.m4s", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(segment_url(base, c.uri), c.url) << c.uri;
}

// The wait is half the target duration, kept between 500 ms and 10 s: 4 s gives 2 s, 30 s would
// give 15 and is cut to 10, 0.4 s would give 200 ms and is raised to 500. NaN counts like the
// default target of 4 s.
TEST(ListenPlaylist, WaitsAfterAPass) {
  EXPECT_EQ(pass_wait(4.0), 2000ms);
  EXPECT_EQ(pass_wait(30.0), 10000ms);
  EXPECT_EQ(pass_wait(0.4), 500ms);
  EXPECT_EQ(pass_wait(std::nan("")), 2000ms);
  EXPECT_EQ(pass_wait(-INFINITY), 500ms);
  EXPECT_EQ(pass_wait(INFINITY), 10000ms);
}


// ---------------------------------------------------------------- the reader

std::size_t box_at(const ByteList& b, std::string_view type, std::size_t from = 0) {
  // Searches the raw bytes for the four letters instead of walking the boxes, so it finds nested
  // boxes too.
  const std::string text(b.begin(), b.end());
  const std::size_t at = text.find(type, from);
  // A box starts with its 4-byte size, just before the type, so the result is the offset of the
  // size. Not found is passed on unchanged, as subtracting 4 would hide it.
  return at == std::string::npos ? at : at - 4;
}
void put32(ByteList& b, std::size_t at, std::uint32_t v) {
  // Most significant byte first, the order box fields use.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint32_t get32(const ByteList& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// A reader with its own decoder and rings, as one listen holds them.
struct ReaderRig {
  // The default audio ring holds 20 seconds of stereo, so a 4-second segment fits without waiting;
  // a test that wants a full ring passes a smaller size. 320 meter spans are enough for eight
  // segments of 40.
  explicit ReaderRig(std::size_t audio_capacity = 2 * 48000 * 20) : audio(audio_capacity), meters(320) {
    // The context points at this rig's own members, so a rig must not be moved or copied once
    // built.
    context.decoder = &decoder;
    context.audio = &audio;
    context.meters = &meters;
    context.stop = &stop;
    // The rig's member stands for the party that takes the sound; a test drops it to act out a
    // consumer that went away.
    context.consumer = consumer;
    // Records the wait instead of sleeping, and lets a test act as the consumer or the stopper at
    // exactly that moment.
    context.nap = [this](std::chrono::milliseconds d) {
      naps.push_back(d);
      if (on_nap) on_nap();
    };
  }
  ReadResult read(const ByteList& bytes, bool contiguous = false, std::uint64_t skip = 0,
                  std::shared_ptr<const std::string> map = nullptr, bool discontinuity = false) {
    // The entry is sequence 7 with a listed 4 seconds; its address is what the failure message
    // quotes.
    const PlaylistEntry entry{"s/1-7.m4s", std::move(map), 7, 4.0, discontinuity};
    return demux_segment(entry, std::span<const std::uint8_t>(bytes), contiguous, skip, context);
  }
  std::vector<float> take() {
    // Empties the ring, so successive calls return the sound of successive reads.
    std::vector<float> out(audio.readable());
    (void)audio.pop(out);
    return out;
  }
  std::vector<MeterSpan> spans() {
    std::vector<MeterSpan> out(meters.readable());
    (void)meters.pop(out);
    return out;
  }

  ListenDecoder decoder{std::move(*OpusDecoder::create(960, 2))};
  rt::SpscRing<float> audio;
  rt::SpscRing<MeterSpan> meters;
  std::atomic<bool> stop{false};
  std::shared_ptr<const int> consumer = std::make_shared<const int>(0);
  std::vector<std::chrono::milliseconds> naps;
  std::function<void()> on_nap;
  ReaderContext context;
};

// Three consecutive 4-s segments of a 1 kHz tone; the first starts the stream.
struct Segments {
  Segments() {
    // Two ids give every segment a levels box, which the meter counts and the box offsets below
    // rely on.
    test::ToneStream tone(1000.0, 0, {3, 9});
    // One packager makes the three in turn, so their decode times and the phase of the tone run on
    // from one to the next.
    for (auto& s : list) s = tone.next();
  }
  std::array<ByteList, 3> list;
};
const Segments& segments() {
  // Encoded once, on first use, and shared between the tests; a test that needs damage patches a
  // copy.
  static const Segments s;
  return s;
}

TEST(ListenReader, PackagerSegmentsPlayTheToneTheFirstWithoutThePreSkip) {
  ReaderRig rig;
  ASSERT_EQ(rig.read(segments().list[0]).kind, ReadResult::Kind::done);
  const std::vector<float> first = rig.take();
  // 4 s are 192,000 frames. The stream's first segment loses 120 of them, the encoder's pre-skip,
  // which is not part of the sound.
  EXPECT_EQ(first.size(), 2u * (192000 - 120));
  ASSERT_EQ(rig.read(segments().list[1], true).kind, ReadResult::Kind::done);
  const std::vector<float> second = rig.take();
  EXPECT_EQ(second.size(), 2u * 192000);
  // The timeline counts frames handed over, not decoded: 191,880 + 192,000 = 383,880.
  EXPECT_EQ(rig.context.timeline, 2u * 192000 - 120);
  // Measured on the second segment, away from the start of the stream where the codec is still
  // settling.
  EXPECT_NEAR(test::left_frequency(second), 1000.0, 2.0);
  EXPECT_NEAR(test::left_peak(second), 0.5, 0.1);

  // The same later segment with its decode time patched to 0 starts a stream.
  ByteList patched = segments().list[1];
  // After size and type come a version byte and three flag bytes, so the 64-bit time lies at
  // offsets 12 to 19 and needs two writes.
  const std::size_t tfdt = box_at(patched, "tfdt");
  ASSERT_EQ(patched[tfdt + 8], 1);  // version 1: 64-bit time
  put32(patched, tfdt + 12, 0);
  put32(patched, tfdt + 16, 0);
  ReaderRig fresh;
  // Shows that decode time 0 is what triggers the pre-skip: the same segment unpatched gives all
  // 192,000 frames even on a fresh reader.
  ASSERT_EQ(fresh.read(patched).kind, ReadResult::Kind::done);
  EXPECT_EQ(fresh.take().size(), 2u * (192000 - 120));
}

TEST(ListenReader, ContiguousSegmentsDecodeAsOneRunAndABreakResetsTheDecoder) {
  const auto map_a = std::make_shared<const std::string>("s/1-init.mp4");
  const auto map_b = std::make_shared<const std::string>("s/2-init.mp4");
  // The second segment after the first, under several flags: either the
  // decoder's history carries over (the same samples as an unbroken run) or it
  // was reset (the same samples as a decoder that never saw the first).
  ReaderRig alone;
  // The reference for a reset: this decoder never heard the first segment, so a case that clears
  // its history must give exactly these samples.
  ASSERT_EQ(alone.read(segments().list[1], false, 0, map_a).kind, ReadResult::Kind::done);
  const std::vector<float> reset = alone.take();
  struct Case {
    const char* what;
    bool contiguous;
    std::shared_ptr<const std::string> map;
    bool discontinuity;
    bool carries;
  };
  const Case cases[] = {
      {"contiguous, same map", true, map_a, false, true},
      {"a gap", false, map_a, false, false},
      {"a discontinuity", true, map_a, true, false},
      {"another map", true, map_b, false, false},
      {"the map gone", true, nullptr, false, false},
  };
  std::optional<std::vector<float>> carried;
  for (const Case& c : cases) {
    ReaderRig rig;
    // The first segment fills the decoder's history, and its sound is then thrown away, so the
    // comparison covers the second segment alone.
    ASSERT_EQ(rig.read(segments().list[0], false, 0, map_a).kind, ReadResult::Kind::done);
    (void)rig.take();
    ASSERT_EQ(rig.read(segments().list[1], c.contiguous, 0, c.map, c.discontinuity).kind, ReadResult::Kind::done);
    const std::vector<float> out = rig.take();
    ASSERT_EQ(out.size(), reset.size()) << c.what;
    if (c.carries) {
      // History carries over only when the segment is contiguous, has the same map and has no
      // discontinuity. The output must then differ from the reset one; without this check a
      // decoder that was reset each time would pass.
      EXPECT_NE(out, reset) << c.what;
      carried = out;
    } else {
      EXPECT_EQ(out, reset) << c.what;
    }
  }
  ASSERT_TRUE(carried.has_value());
  // The carried-over boundary is seamless: no step between the segments.
  ReaderRig run;
  ASSERT_EQ(run.read(segments().list[0], false, 0, map_a).kind, ReadResult::Kind::done);
  const std::vector<float> before = run.take();
  // The last left sample before the boundary is two from the end, as the samples are interleaved.
  // A 1 kHz tone of amplitude 0.5 moves by at most about 0.065 per sample, so 0.1 leaves room for
  // the tone but not for a click.
  const float step = std::fabs((*carried)[0] - before[before.size() - 2]);
  EXPECT_LT(step, 0.1f);
}

// A segment of `frames` real Opus frames (or the given sizes' filler) with a
// levels table, built as the packager builds its segments.
ByteList built_segment(std::size_t frames, const std::optional<LevelTable>& levels, std::uint64_t start = 48000,
                       std::vector<std::uint32_t> sizes = {}) {
  std::vector<std::uint8_t> payload;
  // Without sizes it encodes a 440 Hz tone; with sizes the frame count is ignored and the payload
  // is zero bytes of those lengths.
  if (sizes.empty()) {
    auto encoder = OpusEncoder::create(960, 2);
    std::vector<float> frame(1920);
    std::vector<std::uint8_t> out(320);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t i = 0; i < 960; ++i) {
        // The phase runs over the whole segment and not per frame, so the tone has no jump at
        // frame borders.
        frame[2 * i] = frame[2 * i + 1] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * (f * 960 + i) / 48000.0f);
      }
      const int n = encoder->encode(frame, out, 320);
      // The encoder returns how many bytes it wrote; the rest of the buffer must stay out of the
      // payload, or the sizes would no longer match it.
      payload.insert(payload.end(), out.begin(), out.begin() + n);
      sizes.push_back(static_cast<std::uint32_t>(n));
    }
  } else {
    for (std::uint32_t s : sizes) payload.insert(payload.end(), s, std::uint8_t{0});
  }
  // The default start, 48,000, is not 0, so the reader drops no pre-skip and the frame counts stay
  // round.
  return build_media_segment(payload, sizes, start, 3, levels, std::nullopt);
}

TEST(ListenReader, LevelSpansFollowTheSkipAndTheDecodedEnd) {
  LevelTable table{LevelRow{3, std::vector<std::uint8_t>(10, 0)}, LevelRow{12, std::vector<std::uint8_t>(10, 20)}};
  // The second slot of id 3 gets 255, the mark for silence; its other slots are 0, which is full
  // level.
  for (std::uint8_t k = 0; k < 10; ++k) table[0].levels[k] = static_cast<std::uint8_t>(k == 1 ? 255 : 0);
  ReaderRig rig;
  // Starting at 1000 tells positions on the listener's timeline apart from positions in the
  // segment.
  rig.context.timeline = 1000;
  // 44 frames: 42,240 decoded, 40,240 after the skip of 2,000.
  ASSERT_EQ(rig.read(built_segment(44, table), false, 2000).kind, ReadResult::Kind::done);
  EXPECT_EQ(rig.take().size(), 2u * 40240);
  const std::vector<MeterSpan> spans = rig.spans();
  // A slot is 4800 frames. Slot 0 loses the 2,000 skipped ones and runs from 1000 to 3800; slot 8
  // begins at 38,400 - 2,000 and is cut where the sound ends; slot 9 would begin at 43,200, past
  // the 42,240 decoded.
  ASSERT_EQ(spans.size(), 9u);  // slot 9 lies wholly after the decoded frames
  EXPECT_EQ(spans[0].start, 1000u);
  EXPECT_EQ(spans[0].end, 3800u);
  EXPECT_EQ(spans[1].start, 3800u);
  EXPECT_EQ(spans[1].end, 8600u);
  EXPECT_EQ(spans[8].start, 1000u + 36400);
  EXPECT_EQ(spans[8].end, 1000u + 40240);  // cut at the end
  EXPECT_EQ(spans[0].count, 2u);
  EXPECT_EQ(spans[0].ids[0], 3);
  EXPECT_EQ(spans[0].ids[1], 12);
  EXPECT_EQ(spans[0].levels[0], 1.0f);
  // A level of 20 means 20 dB below full scale, an amplitude of 0.1.
  EXPECT_NEAR(spans[0].levels[1], 0.1f, 1e-6);
  EXPECT_EQ(spans[1].levels[0], 0.0f);  // 255: silent
  EXPECT_EQ(rig.context.timeline, 1000u + 40240);
}

TEST(ListenReader, ALevelsBoxOfTheWrongSizeGivesNoMetersButTheAudioPlays) {
  const LevelTable table{LevelRow{1, {0, 6, 12}}, LevelRow{2, {1, 2, 3}}};
  const ByteList exact = built_segment(15, table);
  // The patches below use fixed offsets, which hold only while the levels box comes first and is
  // 37 bytes long.
  ASSERT_EQ(box_at(exact, "uuid"), 0u);
  ASSERT_EQ(get32(exact, 0), 37u);  // 27 + 2 x (3 + 2)
  ReaderRig rig;
  ASSERT_EQ(rig.read(exact).kind, ReadResult::Kind::done);
  // 15 frames of 960 are 14,400, exactly three slots.
  EXPECT_EQ(rig.spans().size(), 3u);
  EXPECT_EQ(rig.take().size(), 2u * 15 * 960);

  // One byte more than its counts give; and counts claiming the largest table.
  ByteList longer = exact;
  // The extra byte goes in at the end of the box and the size grows with it, so the boxes after it
  // still line up and only the levels box disagrees with its counts.
  longer.insert(longer.begin() + 37, std::uint8_t{0});
  put32(longer, 0, 38);
  ByteList claims = exact;
  // Bytes 25 and 26 are the table's counts. These values ask for thousands of bytes in a box of
  // 37, so the reader has to compare them with the size before reading rows.
  claims[25] = 200;
  claims[26] = 64;
  for (const ByteList* b : {&longer, &claims}) {
    ReaderRig r;
    ASSERT_EQ(r.read(*b).kind, ReadResult::Kind::done);
    EXPECT_TRUE(r.spans().empty());
    EXPECT_EQ(r.take().size(), 2u * 15 * 960);
  }
}

TEST(ListenReader, OneByteAndEmptyFramesAreConcealed) {
  ReaderRig rig;
  // Real sound first, so the decoder has a history to conceal from.
  ASSERT_EQ(rig.read(built_segment(3, std::nullopt)).kind, ReadResult::Kind::done);
  (void)rig.take();
  // Starts at 48,000 + 3 x 960, right after the three real frames. Frames of one or no bytes hold
  // no sound, yet each must fill its 960 frames, or what follows would play early.
  ASSERT_EQ(rig.read(built_segment(0, std::nullopt, 48000 + 2880, {1, 1, 0, 1}), true).kind, ReadResult::Kind::done);
  const std::vector<float> out = rig.take();
  ASSERT_EQ(out.size(), 2u * 4 * 960);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

// A segment without bytes plays as silence of its listed length: 3.5 s give 168,000 frames. The
// length is bounded by the limit (4 s, 192,000) and by 10 s (480,000) whatever the limit says; a
// NaN limit leaves just the 10 seconds, and a negative or NaN duration gives nothing.
TEST(ListenReader, SilenceIsTheListedDurationBoundedByTheTargetAndTenSeconds) {
  struct Case {
    double duration;
    double limit;
    std::uint64_t frames;
  };
  const Case cases[] = {
      {3.5, 4.0, 168000}, {-1.0, 4.0, 0},          {1e12, 4.0, 192000},
      {1e12, 60.0, 480000}, {1e12, std::nan(""), 480000}, {std::nan(""), 4.0, 0},
  };
  for (const Case& c : cases) {
    // Sized for the longest case, 10 seconds of stereo, so silence is written without waiting.
    ReaderRig rig(2 * 480000);
    rig.context.silence_limit = c.limit;
    rig.context.timeline = 5;
    const PlaylistEntry entry{"s/1.m4s", nullptr, 1, c.duration, false};
    // Passing no bytes stands for a segment that could not be had; the skip of 500 must not
    // shorten the silence.
    ASSERT_EQ(demux_segment(entry, std::nullopt, false, 500, rig.context).kind, ReadResult::Kind::done);
    const std::vector<float> out = rig.take();
    EXPECT_EQ(out.size(), 2 * c.frames) << c.duration;  // the skip never shortens it
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), static_cast<std::ptrdiff_t>(out.size()));
    EXPECT_EQ(rig.context.timeline, 5 + c.frames);
    EXPECT_TRUE(rig.spans().empty());
  }
}

TEST(ListenReader, AFullRingWaitsInNapsAndAStopOrADroppedTapEndsWithinOne) {
  {
    // The consumer drains a frame's worth at every nap: the whole segment arrives.
    ReaderRig rig(4000);
    std::vector<float> got;
    rig.on_nap = [&] {
      std::vector<float> part(rig.audio.readable());
      (void)rig.audio.pop(part);
      got.insert(got.end(), part.begin(), part.end());
    };
    ASSERT_EQ(rig.read(segments().list[1]).kind, ReadResult::Kind::done);
    // What was pushed after the last nap is still in the ring and has to be collected here.
    const std::vector<float> rest = rig.take();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got.size(), 2u * 192000);
    EXPECT_FALSE(rig.naps.empty());
    for (auto d : rig.naps) EXPECT_EQ(d, 20ms);
  }
  for (const bool drop_tap : {false, true}) {
    ReaderRig rig(4000);
    rig.on_nap = [&] {
      if (drop_tap) {
        // Dropping the rig's pointer must be noticed through the context, so the context may not
        // keep the consumer alive by itself.
        rig.consumer.reset();
      } else {
        rig.stop.store(true);
      }
    };
    const std::uint64_t before = rig.context.timeline;
    EXPECT_EQ(rig.read(segments().list[1]).kind, ReadResult::Kind::stopped);
    // One nap and no more: the reader looks at the stop flag and the consumer after each wait,
    // before trying the ring again.
    EXPECT_EQ(rig.naps.size(), 1u);
    EXPECT_EQ(rig.context.timeline, before);  // the interrupted segment is not counted
    const PlaylistEntry quiet{"s/1.m4s", nullptr, 1, 4.0, false};
    // The silent path has to obey the same two signals, which are still in force here.
    EXPECT_EQ(demux_segment(quiet, std::nullopt, false, 0, rig.context).kind, ReadResult::Kind::stopped);
  }
}

TEST(ListenReader, DamagedSegmentsFailAndPushNothingAndTheNextOnePlays) {
  const ByteList& good = segments().list[1];
  // The offsets are taken from the whole segment once; the patches overwrite in place, so they
  // stay valid in each copy.
  const std::size_t moof = box_at(good, "moof");
  const std::size_t mfhd = box_at(good, "mfhd");
  const std::size_t traf = box_at(good, "traf");
  const std::size_t tfdt = box_at(good, "tfdt");
  const std::size_t trun = box_at(good, "trun");
  ASSERT_EQ(box_at(good, "uuid"), 0u);
  ASSERT_NE(moof, std::string::npos);
  ASSERT_NE(trun, std::string::npos);
  // Hands the change its own copy, so cases cannot affect each other or the shared segment.
  const auto patched = [&](auto change) {
    ByteList b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* what;
    ByteList bytes;
  };
  const std::vector<Case> cases = {
      {"truncated in the samples", ByteList(good.begin(), good.end() - 100)},
      {"truncated in a header", ByteList(good.begin(), good.begin() + 5)},
      {"empty", ByteList{}},
      {"first box size 0", patched([](ByteList& b) { put32(b, 0, 0); })},
      {"first box size 1", patched([](ByteList& b) { put32(b, 0, 1); })},
      {"first box size 7", patched([](ByteList& b) { put32(b, 0, 7); })},
      {"levels box past the segment", patched([](ByteList& b) { put32(b, 0, 0x7FFFFFFF); })},
      {"traf past the moof", patched([&](ByteList& b) { put32(b, traf, get32(b, traf) + 1); })},
      {"no mfhd", patched([&](ByteList& b) { std::memcpy(&b[mfhd + 4], "mfhX", 4); })},
      {"no moof", patched([&](ByteList& b) { std::memcpy(&b[moof + 4], "moox", 4); })},
      {"an 8-byte tfdt", patched([&](ByteList& b) {
         // A version 1 tfdt takes 20 bytes. Cutting it to 8 and turning the other 12 into a free
         // box keeps the parent's size right, so the reader must fail on the tfdt's own length.
         put32(b, tfdt, 8);
         put32(b, tfdt + 8, 12);
         std::memcpy(&b[tfdt + 12], "free", 4);
       })},
      {"a v1 tfdt of 16 bytes", patched([&](ByteList& b) {
         // 16 bytes are 4 short of what the 64-bit time of version 1 needs.
         put32(b, tfdt, 16);
         put32(b, tfdt + 16, 0x08000000);  // a 4-byte box would follow: malformed too
       })},
      {"trun without the size flag", patched([&](ByteList& b) { b[trun + 10] &= ~0x02; })},
      {"trun with 1,025 samples", patched([&](ByteList& b) { put32(b, trun + 12, 1025); })},
      {"trun too short for its samples", patched([&](ByteList& b) { put32(b, trun + 12, 201); })},
      {"data offset 0xFFFFFFFF", patched([&](ByteList& b) { put32(b, trun + 16, 0xFFFFFFFF); })},
      {"a sample past the end", patched([&](ByteList& b) { put32(b, trun + 20 + 4 * 199, 0xFFFFFFF0); })},
  };
  for (const Case& c : cases) {
    ReaderRig rig;
    const ReadResult r = rig.read(c.bytes, false, 0);
    EXPECT_EQ(r.kind, ReadResult::Kind::failed) << c.what;
    EXPECT_EQ(r.message, "s/1-7.m4s:拆不開的片段") << c.what;
    // Nothing may have reached the rings, even where just the last sample is bad, so the whole
    // segment has to be checked before its first sound is pushed. The timeline stays put for the
    // same reason.
    EXPECT_EQ(rig.audio.readable(), 0u) << c.what;
    EXPECT_EQ(rig.meters.readable(), 0u) << c.what;
    EXPECT_EQ(rig.context.timeline, 0u) << c.what;
    // The same rig reads on, which shows that a failure leaves the decoder and the rings usable.
    ASSERT_EQ(rig.read(segments().list[2], false).kind, ReadResult::Kind::done) << c.what;
    EXPECT_EQ(rig.take().size(), 2u * 192000) << c.what;
    // 192,000 frames in slots of 4800 are 40 spans.
    EXPECT_EQ(rig.spans().size(), 40u) << c.what;
  }
}

}  // namespace
}  // namespace tova
