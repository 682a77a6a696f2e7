/*
 * Builds the files of a live push in memory: the init segment, the media segments and the ID3 tag
 * that can travel inside them. BoxWriter opens each box with a blank size and patches it on close,
 * so the builders write boxes in file order and close inner ones before outer ones. Metadata runs
 * from per-slot cast lists and a level table through timed_metadata_json into timed_metadata_id3,
 * whose tag build_media_segment wraps in an emsg box. No state is kept between calls, and
 * oversized metadata is left out while the audio part is still built.
 */
#include "engine/src/push/segment_format.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/src/json/writer.h"

namespace tova {

namespace {

// Appends big-endian integers and boxes whose size is patched when they close.
class BoxWriter {
 public:
  // Keeps a reference and no cursor of its own, so other code may append to the same list between
  // calls, as write_unity_matrix does. The list must outlive the writer.
  explicit BoxWriter(ByteList& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u24(std::uint32_t v) {
    u8(static_cast<std::uint8_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // A full box's version and flags.
  void full(std::uint8_t version, std::uint32_t flags) {
    u8(version);
    u24(flags);
  }

  // Opens a box of type `type`; its size is written by close().
  std::size_t open(std::string_view type) {
    // An offset stays valid when the list reallocates, which a pointer would not. The type must be
    // exactly four characters, because a reader takes the content to start 8 bytes after this
    // offset; "url " therefore carries its space.
    const std::size_t at = out_.size();
    u32(0);
    text(type);
    return at;
  }
  // Measures from the size field to the current end of the list, so it has to run right after the
  // box's last content byte. A dOps box with 11 content bytes gets 8 + 11 = 19.
  void close(std::size_t at) { patch32(at, static_cast<std::uint32_t>(out_.size() - at)); }
  void patch32(std::size_t at, std::uint32_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 24);
    out_[at + 1] = static_cast<std::uint8_t>(v >> 16);
    out_[at + 2] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 3] = static_cast<std::uint8_t>(v);
  }
  std::size_t size() const { return out_.size(); }

 private:
  ByteList& out_;
};

constexpr std::uint32_t kTrackId = 1;
constexpr std::uint8_t kLevelsUuid[16] = {0xdd, 0x61, 0x4e, 0xe2, 0x74, 0xc0, 0x49, 0x36,
                                          0xbe, 0x81, 0x50, 0xb9, 0x8c, 0x09, 0xfc, 0xd5};
// The scheme that marks an event message as carrying an ID3 tag in CMAF.
constexpr std::string_view kId3Scheme = "https://aomedia.org/emsg/ID3";
// The reserve in build_media_segment relies on this length: 32 bytes of emsg up to its id, these
// 28 and two zero bytes make 62.
static_assert(kId3Scheme.size() == 28);

// Writes 28 bits as four bytes of 7 bits each, top bit clear, as ID3 sizes require. 315 is 2 * 128
// + 59 and becomes 00 00 02 3B.
void write_synchsafe(ByteList& out, std::uint32_t v) {
  for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0x7F));
}

// Rounds up through the remainder, because a + b - 1 could overflow for a large a. 4801 over 4800
// gives 2, and b must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The box stores the row count and the row length in one byte each, and a single length serves all
// rows, so the rows must agree. An empty table passes and gives a box with both counts 0.
bool table_fits(const LevelTable& table) {
  if (table.size() > kMaxLiveMembers) return false;
  const std::size_t k = table.empty() ? 0 : table.front().levels.size();
  if (k > kLiveSegmentFrames) return false;
  return std::all_of(table.begin(), table.end(), [&](const LevelRow& r) { return r.levels.size() == k; });
}

}  // namespace

std::uint8_t level_byte(float linear) noexcept {
  // The negated comparison also catches NaN, which compares false with everything, before it can
  // reach the logarithm.
  if (!(linear > 0.0f)) return 255;
  const float g = 20.0f * std::log10(linear);
  if (g >= 0.0f) return 0;
  if (g < -254.0f) return 255;
  // Here -g is above 0 and at most 254, so 255 stays reserved for silence. A linear 0.5 is about
  // -6.02 dB and gives 6.
  return static_cast<std::uint8_t>(std::clamp(std::lround(-g), 0L, 254L));
}

void write_unity_matrix(ByteList& out) {
  BoxWriter w(out);
  // The first two diagonal entries are 1.0 in 16.16 fixed point; the last is 1.0 in 2.30, hence
  // the different constant.
  for (const std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) w.u32(v);
}

ByteList build_init_segment() {
  ByteList out;
  // No input reaches this function, so the size is constant: 28 bytes of ftyp and 548 of moov.
  // Adding or widening a field means changing kInitSegmentSize as well.
  out.reserve(kInitSegmentSize);
  BoxWriter w(out);

  const std::size_t ftyp = w.open("ftyp");
  w.text("iso6");
  w.u32(0);
  w.text("iso6");
  w.text("cmfc");
  w.text("mp41");
  w.close(ftyp);

  const std::size_t moov = w.open("moov");
  const std::size_t mvhd = w.open("mvhd");
  w.full(0, 0);
  w.u32(0);  // creation
  w.u32(0);  // modification
  w.u32(kLiveRate);
  w.u32(0);  // duration: fragmented, unknown
  w.u32(0x00010000);
  w.u16(0x0100);
  w.zeros(10);
  write_unity_matrix(out);
  w.zeros(24);
  // The next free track id, which must be above the ids in use.
  w.u32(kTrackId + 1);
  w.close(mvhd);

  const std::size_t trak = w.open("trak");
  const std::size_t tkhd = w.open("tkhd");
  w.full(0, 0x000003);  // enabled, in movie
  w.u32(0);
  w.u32(0);
  w.u32(kTrackId);
  w.u32(0);
  w.u32(0);  // duration
  w.zeros(8);
  w.u16(0);  // layer
  w.u16(0);  // alternate group
  w.u16(0x0100);
  w.u16(0);
  write_unity_matrix(out);
  w.u32(0);  // width
  w.u32(0);  // height
  w.close(tkhd);

  const std::size_t mdia = w.open("mdia");
  const std::size_t mdhd = w.open("mdhd");
  w.full(0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(kLiveRate);
  w.u32(0);
  // Each letter is stored as its distance from 0x60: 21, 14 and 4, so 21 * 1024 + 14 * 32 + 4 =
  // 0x55C4.
  w.u16(0x55C4);  // "und", packed 5 bits a letter
  w.u16(0);
  w.close(mdhd);

  const std::size_t hdlr = w.open("hdlr");
  w.full(0, 0);
  w.u32(0);
  w.text("soun");
  w.zeros(12);
  w.text("SoundHandler");
  w.u8(0);
  w.close(hdlr);

  const std::size_t minf = w.open("minf");
  const std::size_t smhd = w.open("smhd");
  w.full(0, 0);
  w.u16(0);
  w.u16(0);
  w.close(smhd);
  const std::size_t dinf = w.open("dinf");
  const std::size_t dref = w.open("dref");
  w.full(0, 0);
  w.u32(1);
  // With this flag set no location string follows, so the box ends after its flags.
  const std::size_t url = w.open("url ");
  w.full(0, 0x000001);  // media in this file
  w.close(url);
  w.close(dref);
  w.close(dinf);

  const std::size_t stbl = w.open("stbl");
  const std::size_t stsd = w.open("stsd");
  w.full(0, 0);
  w.u32(1);
  const std::size_t opus = w.open("Opus");
  w.zeros(6);
  w.u16(1);  // data reference index
  w.zeros(8);
  w.u16(2);   // channels
  w.u16(16);  // sample size
  w.u16(0);
  w.u16(0);
  // The rate must stay below 65536 for this shift to fit in 32 bits; 48000 does.
  w.u32(kLiveRate << 16);  // 16.16 fixed point
  const std::size_t dops = w.open("dOps");
  w.u8(0);    // version
  w.u8(2);    // output channels
  w.u16(120); // pre-skip: 2.5 ms, the encoder's look-ahead at 48 kHz
  w.u32(kLiveRate);
  w.u16(0);  // output gain
  w.u8(0);   // mapping family 0: mono or stereo
  w.close(dops);
  w.close(opus);
  w.close(stsd);
  // The sample tables have zero entries because the moof of each media segment describes its
  // samples, but stbl must still contain the boxes.
  for (const std::string_view empty : {"stts", "stsc"}) {
    const std::size_t b = w.open(empty);
    w.full(0, 0);
    w.u32(0);
    w.close(b);
  }
  const std::size_t stsz = w.open("stsz");
  w.full(0, 0);
  w.u32(0);
  w.u32(0);
  w.close(stsz);
  const std::size_t stco = w.open("stco");
  w.full(0, 0);
  w.u32(0);
  w.close(stco);
  w.close(stbl);
  w.close(minf);
  w.close(mdia);
  w.close(trak);

  // Announces that fragments follow. The default duration, size and flags stay 0 here; a media
  // segment gives the duration in tfhd and the sizes in trun.
  const std::size_t mvex = w.open("mvex");
  const std::size_t trex = w.open("trex");
  w.full(0, 0);
  w.u32(kTrackId);
  w.u32(1);
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.close(trex);
  w.close(mvex);
  w.close(moov);
  return out;
}

// The sizes must add up to frames.size(), since a reader finds a frame in mdat by adding the
// lengths before it. The start is in samples and serves as both the decode time and the event
// time, which keeps the tag aligned with the audio.
ByteList build_media_segment(std::span<const std::uint8_t> frames, std::span<const std::uint32_t> sizes,
                             std::uint64_t start, std::uint32_t index, const std::optional<LevelTable>& levels,
                             const std::optional<ByteList>& id3) {
  const std::size_t n = sizes.size();
  // A table that does not fit costs only the levels box; the rest of the segment is written as
  // usual.
  const bool with_levels = levels.has_value() && table_fits(*levels);
  std::size_t reserve = 120 + 4 * n + frames.size();
  if (id3.has_value()) reserve += 62 + id3->size();
  if (with_levels) {
    const std::size_t k = levels->empty() ? 0 : levels->front().levels.size();
    reserve += 27 + levels->size() * (2 + k);
  }
  ByteList out;
  out.reserve(reserve);
  BoxWriter w(out);

  if (with_levels) {
    const std::size_t box = w.open("uuid");
    w.bytes(kLevelsUuid);
    w.u8(0);
    w.u8(static_cast<std::uint8_t>(levels->empty() ? 0 : levels->front().levels.size()));
    w.u8(static_cast<std::uint8_t>(levels->size()));
    for (const LevelRow& row : *levels) {
      w.u16(row.id);
      w.bytes(row.levels);
    }
    w.close(box);
  }

  if (id3.has_value()) {
    const std::size_t box = w.open("emsg");
    w.full(1, 0);
    w.u32(kLiveRate);
    w.u64(start);
    // The product is taken in 64 bits and capped before narrowing, so a huge count cannot wrap to
    // a short duration. 200 frames give 192000.
    w.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{n} * kLiveFrameSamples, 0xFFFFFFFFu)));
    w.u32(index);
    w.text(kId3Scheme);
    w.u8(0);
    w.u8(0);  // value: empty
    w.bytes(*id3);
    w.close(box);
  }

  const std::size_t moof = w.open("moof");
  const std::size_t mfhd = w.open("mfhd");
  w.full(0, 0);
  w.u32(index);
  w.close(mfhd);
  const std::size_t traf = w.open("traf");
  const std::size_t tfhd = w.open("tfhd");
  w.full(0, 0x020008);  // default-base-is-moof, default-sample-duration-present
  w.u32(kTrackId);
  w.u32(kLiveFrameSamples);
  w.close(tfhd);
  const std::size_t tfdt = w.open("tfdt");
  w.full(1, 0);
  w.u64(start);
  w.close(tfdt);
  const std::size_t trun = w.open("trun");
  w.full(0, 0x000201);  // data-offset-present, sample-size-present
  w.u32(static_cast<std::uint32_t>(n));
  // The offset depends on the size of moof, which is known only once it closes, so four zero bytes
  // hold the place. With 200 frames moof is 892 bytes and the patched value is 900.
  const std::size_t data_offset = w.size();
  w.u32(0);
  for (const std::uint32_t size : sizes) w.u32(size);
  w.close(trun);
  w.close(traf);
  w.close(moof);
  // From moof's first byte past mdat's header to the first payload byte.
  w.patch32(data_offset, static_cast<std::uint32_t>(w.size() - moof + 8));

  const std::size_t mdat = w.open("mdat");
  w.bytes(frames);
  w.close(mdat);
  return out;
}

std::string_view cut_utf8(std::string_view name, std::size_t max_bytes) noexcept {
  if (name.size() <= max_bytes) return name;
  // The cut is below name.size() here, so reading name[end] is in range. Moving back stops at the
  // first byte of the split character and drops it whole; a two-byte character cut to 1 byte
  // leaves an empty view.
  std::size_t end = max_bytes;
  // A continuation byte (10xxxxxx) at the cut means the cut is inside a character.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

std::vector<MetadataEntry> choose_members(std::vector<MetadataEntry> members) {
  // The first sort only decides who is dropped, the second sets the output order. From 60 players
  // and 10 audience members, the 60 players and the four audience members with the lowest ids
  // remain.
  if (members.size() > kMaxLiveMembers) {
    std::stable_sort(members.begin(), members.end(), [](const MetadataEntry& a, const MetadataEntry& b) {
      if (a.audience != b.audience) return !a.audience;
      return a.id < b.id;
    });
    members.resize(kMaxLiveMembers);
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const MetadataEntry& a, const MetadataEntry& b) { return a.id < b.id; });
  return members;
}

std::optional<std::string> timed_metadata_json(std::span<const SlotCast> slots, std::uint64_t start,
                                               std::uint64_t duration, const std::optional<LevelTable>& levels) {
  // A slot belongs to the segment in which it begins. Both ends round up, so the end of one
  // segment is the first slot of a segment that follows directly, and no slot is repeated or lost.
  // Start 1000 with duration 192000 gives first 1, end 41 and k 40.
  const std::uint64_t first = ceil_div(start, kLiveSlotSamples);
  const std::uint64_t end = ceil_div(start + duration, kLiveSlotSamples);
  const std::uint64_t k = end - first;
  const std::uint64_t ms = duration * 1000 / kLiveRate;
  // Time from the segment's start to its first slot, rounded down: start 1000 leaves 3800 samples,
  // or 79 ms.
  const std::uint64_t t = (first * kLiveSlotSamples - start) * 1000 / kLiveRate;
  // A short segment can end before the next slot begins: start 1 with duration 960 gives t 99
  // against ms 20.
  if (t > ms || k > kLiveSegmentFrames) return std::nullopt;
  // A slot beyond the end of the list reads as empty, so a list shorter than k is allowed.
  const auto slot = [&](std::uint64_t i) -> std::span<const MetadataEntry> {
    return i < slots.size() ? std::span<const MetadataEntry>(slots[i]) : std::span<const MetadataEntry>();
  };

  // Each id's latest entry: a later slot, or later in its slot, wins.
  std::map<std::uint16_t, MetadataEntry> latest;
  for (std::uint64_t i = 0; i < k; ++i) {
    for (const MetadataEntry& e : slot(i)) latest.insert_or_assign(e.id, e);
  }
  std::vector<MetadataEntry> all;
  all.reserve(latest.size());
  for (auto& [id, e] : latest) {
    e.name = std::string(cut_utf8(e.name, kMaxCastText));
    if (e.look.has_value() && e.look->size() > kMaxCastText) e.look.reset();
    all.push_back(std::move(e));
  }
  const std::vector<MetadataEntry> members = choose_members(std::move(all));

  // A row whose length differs from k cannot be matched to the slots, so that member gets no
  // levels.
  const auto row_of = [&](std::uint16_t id) -> const LevelRow* {
    if (!levels.has_value()) return nullptr;
    for (const LevelRow& r : *levels) {
      if (r.id == id) return r.levels.size() == k ? &r : nullptr;
    }
    return nullptr;
  };

  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("v");
  w.integer(1);
  w.key("ms");
  w.integer(ms);
  w.key("ev");
  w.begin_array();

  w.begin_object();
  w.key("k");
  w.string("id");
  w.key("t");
  w.integer(t);
  w.key("m");
  w.begin_array();
  for (const MetadataEntry& m : members) {
    w.begin_object();
    w.key("i");
    w.integer(m.id);
    w.key("n");
    w.string(m.name);
    if (m.look.has_value()) {
      w.key("l");
      w.string(*m.look);
    }
    w.key("r");
    w.string(m.audience ? "a" : "p");
    w.end_object();
  }
  w.end_array();
  w.end_object();

  for (const MetadataEntry& m : members) {
    w.begin_object();
    w.key("k");
    w.string("pos");
    w.key("t");
    w.integer(t);
    w.key("i");
    w.integer(m.id);
    w.key("g");
    w.begin_array();
    // Positions are run-length encoded as [value, count] pairs whose counts add up to k: 5, 5, -1
    // becomes [[5,2],[-1,1]].
    std::int64_t run_value = 0;
    std::uint64_t run_count = 0;
    const auto flush = [&] {
      if (run_count == 0) return;
      w.begin_array();
      w.integer(run_value);
      w.integer(run_count);
      w.end_array();
    };
    for (std::uint64_t i = 0; i < k; ++i) {
      // -1 stands for a slot that does not list the member or lists it without a spot. Otherwise
      // d, x and y share one number: 1, 2 and 3 give 1 + 8 + 3072 = 3081. The parts stay separable
      // while d is below 4 and x below 256.
      std::int64_t value = -1;
      for (const MetadataEntry& e : slot(i)) {
        if (e.id != m.id) continue;
        // The slot's own entry for the id, the later one when listed twice.
        value = e.spot.has_value()
                    ? static_cast<std::int64_t>(static_cast<unsigned>(e.spot->d) + 4u * e.spot->x + 1024u * e.spot->y)
                    : -1;
      }
      if (run_count > 0 && value == run_value) {
        ++run_count;
        continue;
      }
      flush();
      run_value = value;
      run_count = 1;
    }
    // The loop writes a run only when the value changes, so the last one is still pending here.
    flush();
    w.end_array();
    w.end_object();
  }

  for (const MetadataEntry& m : members) {
    const LevelRow* row = row_of(m.id);
    if (row == nullptr) continue;
    w.begin_object();
    w.key("k");
    w.string("lv");
    w.key("t");
    w.integer(t);
    w.key("i");
    w.integer(m.id);
    w.key("g");
    w.begin_array();
    for (const std::uint8_t b : row->levels) w.integer(b);
    w.end_array();
    w.end_object();
  }

  w.end_array();
  w.end_object();
  if (text.size() > kMaxTimedMetadataBytes) return std::nullopt;
  return text;
}

std::optional<ByteList> timed_metadata_id3(bool any_metadata, std::span<const SlotCast> slots, std::uint64_t start,
                                           std::uint64_t duration, const std::optional<LevelTable>& levels) {
  if (!any_metadata) return std::nullopt;
  std::optional<std::string> text = timed_metadata_json(slots, start, duration, levels);
  if (!text.has_value()) return std::nullopt;
  const auto j = static_cast<std::uint32_t>(text->size());
  ByteList tag;
  tag.reserve(j + 25);
  tag.insert(tag.end(), {'I', 'D', '3', 4, 0, 0});
  // The tag size leaves out its own 10-byte header: 10 bytes of frame header, 1 of encoding, 4 of
  // "tv1" with its zero, then the text. The frame size below also leaves out the frame header,
  // hence j + 5.
  write_synchsafe(tag, j + 15);
  tag.insert(tag.end(), {'T', 'X', 'X', 'X'});
  write_synchsafe(tag, j + 5);
  tag.insert(tag.end(), {0, 0, 3, 't', 'v', '1', 0});  // flags, UTF-8, description "tv1"
  tag.insert(tag.end(), text->begin(), text->end());
  return tag;
}

// parse_segment_name reads both name forms back, so a change of format must be made there too.
std::string init_segment_name(std::uint32_t epoch) { return fmt::format("s/{}-init.mp4", epoch); }

std::string media_segment_name(std::uint32_t epoch, std::uint32_t index) {
  return fmt::format("s/{}-{}.m4s", epoch, index);
}

}  // namespace tova
