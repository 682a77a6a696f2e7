// The broadcast's file format: the init segment byte for byte, the media
// segment's boxes, level bytes, the cast JSON and its ID3 wrapping (read back by
// mutagen), and the cuts of names, looks and member lists.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/src/push/segment_format.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova {
namespace live_segment_tests {
namespace {

// Pairs hex digits into bytes and skips every other character, so spaces can go anywhere in the
// expected layouts: "00 1c" gives 0x00, 0x1c. Upper-case digits are skipped too, so the hex text
// has to be lower case.
ByteList from_hex(std::string_view hex) {
  ByteList out;
  // The first digit of the byte being read, or -1 while no digit is waiting. It survives a skipped
  // space, so a byte may even be split by one.
  int high = -1;
  for (const char c : hex) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;  // spaces between fields
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Reads a big-endian word with no bounds check; the caller makes sure that four bytes exist at the
// offset. The bytes are widened to unsigned before the shift, because a byte of 0x80 or more
// shifted by 24 would not fit a signed int.
std::uint32_t be32(const ByteList& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The offset is the start of the box: its four size bytes are stepped over and the next four are
// the type.
std::string type_at(const ByteList& b, std::size_t at) { return std::string(b.begin() + at + 4, b.begin() + at + 8); }

// The top-level boxes as (type, offset, size).
struct Box {
  std::string type;
  std::size_t at;
  std::uint32_t size;
};
// Hops from box to box by the declared sizes, without entering containers, so moof counts as one
// box and its children are reached by offset.
std::vector<Box> top_boxes(const ByteList& b) {
  std::vector<Box> out;
  // Eight bytes must remain, since size and type are read before anything else is known about the
  // box.
  for (std::size_t at = 0; at + 8 <= b.size();) {
    const std::uint32_t size = be32(b, at);
    out.push_back(Box{type_at(b, at), at, size});
    // A box cannot be smaller than its own header, and a size of 0 would keep the loop on the same
    // offset forever. The bad box is already in the list, so a test still sees it.
    if (size < 8) break;
    at += size;
  }
  return out;
}

// Nine 32-bit words, 36 bytes, which mvhd and tkhd both carry unchanged.
constexpr std::string_view kMatrix =
    "00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000";

TEST(LiveSegment, InitSegmentIsTheFixedLayout) {
  // Two digits make a byte, so 48 zeros stand for 24 bytes.
  const std::string zeros24(48, '0');
  // The sizes nest: a field that grows changes its own box and every box around it. For instance
  // stbl is 8 + 71 + 16 + 16 + 20 + 16 = 147 (0x93), and that 147 is part of minf's 8 + 16 + 36 +
  // 147 = 207 (0xcf). At the top, ftyp's 28 and moov's 548 add up to 576 bytes.
  const std::string golden = std::string() +
      // ftyp
      "0000001c 66747970 69736f36 00000000 69736f36 636d6663 6d703431" +
      // moov, mvhd
      "00000224 6d6f6f76" + "0000006c 6d766864 00000000 00000000 00000000 0000bb80 00000000 00010000 0100" +
      "00000000000000000000" + std::string(kMatrix) + zeros24 + "00000002" +
      // trak, tkhd
      "00000188 7472616b" + "0000005c 746b6864 00000003 00000000 00000000 00000001 00000000 00000000" +
      "0000000000000000 0000 0000 0100 0000" + std::string(kMatrix) + "00000000 00000000" +
      // mdia, mdhd, hdlr
      "00000124 6d646961" + "00000020 6d646864 00000000 00000000 00000000 0000bb80 00000000 55c4 0000" +
      "0000002d 68646c72 00000000 00000000 736f756e 000000000000000000000000 536f756e6448616e646c657200" +
      // minf, smhd, dinf, dref, url
      "000000cf 6d696e66" + "00000010 736d6864 00000000 0000 0000" + "00000024 64696e66" +
      "0000001c 64726566 00000000 00000001" + "0000000c 75726c20 00000001" +
      // stbl, stsd, Opus, dOps
      "00000093 7374626c" + "00000047 73747364 00000000 00000001" +
      "00000037 4f707573 000000000000 0001 0000000000000000 0002 0010 0000 0000 bb800000" +
      "00000013 644f7073 00 02 0078 0000bb80 0000 00" +
      // stts, stsc, stsz, stco
      "00000010 73747473 00000000 00000000" + "00000010 73747363 00000000 00000000" +
      "00000014 7374737a 00000000 00000000 00000000" + "00000010 7374636f 00000000 00000000" +
      // mvex, trex
      "00000028 6d766578" + "00000020 74726578 00000000 00000001 00000001 00000000 00000000 00000000";
  const ByteList expected = from_hex(golden);
  // Checked first and fatally, so that a miscounted layout here shows up as a length and not as a
  // long byte difference.
  ASSERT_EQ(expected.size(), kInitSegmentSize);
  EXPECT_EQ(build_init_segment(), expected);
}

TEST(LiveSegment, LevelBytes) {
  const struct {
    float linear;
    std::uint8_t byte;
  } cases[] = {
      {1.0f, 0},         {2.0f, 0},     {0.5f, 6},           {0.0f, 255}, {-0.5f, 255},
      {std::nanf(""), 255}, {1e-13f, 255}, {std::pow(10.0f, -12.4f / 20.0f), 12},
      // -254.0 dB stays a level, below it is silence.
      {std::pow(10.0f, -253.6f / 20.0f), 254},
  };
  for (const auto& c : cases) EXPECT_EQ(level_byte(c.linear), c.byte) << c.linear;
}

// Builds one segment with all four boxes and checks the fields at fixed offsets from each box's
// start, so a field that moves breaks the checks after it as well.
TEST(LiveSegment, MediaSegmentBoxesAndOffsets) {
  // 200 frames, one of them empty, and both optional boxes.
  ByteList frames;
  std::vector<std::uint32_t> sizes;
  for (std::uint32_t i = 0; i < 200; ++i) {
    // Sizes run through 3 to 7, except for the empty frame 7. That makes 200 * 5 - 5 = 995 payload
    // bytes.
    const std::uint32_t n = i == 7 ? 0 : 3 + i % 5;
    // Each frame is filled with its own index, so a payload with frames dropped or swapped differs
    // from the input.
    for (std::uint32_t k = 0; k < n; ++k) frames.push_back(static_cast<std::uint8_t>(i));
    sizes.push_back(n);
  }
  // Two rows of 40 levels: a segment of 192000 ticks at 48000 per second lasts 4 s, which gives
  // one level per 100 ms.
  const LevelTable table{{3, std::vector<std::uint8_t>(40, 12)}, {9, std::vector<std::uint8_t>(40, 255)}};
  // A bare ten-byte ID3 header is enough here, because the segment only has to carry the tag's
  // bytes and count them.
  const ByteList tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0};
  // The start time is 960000 ticks, the fifth multiple of a segment's length. The 17 comes back
  // twice below, as the emsg id and as the sequence number in mfhd.
  const ByteList seg = build_media_segment(frames, sizes, 192000 * 5, 17, table, tag);

  const std::vector<Box> boxes = top_boxes(seg);
  // Fatal, because the lines below index the list up to 3.
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].type, "uuid");
  // The fixed part is 8 header bytes, 16 of identifier and the three bytes version, K and S. Each
  // row adds a two-byte id and 40 levels, so the box is 27 + 84 = 111 bytes.
  EXPECT_EQ(boxes[0].size, 27u + 2 * (2 + 40));
  EXPECT_EQ(ByteList(seg.begin() + 8, seg.begin() + 24),
            from_hex("dd614ee2 74c04936 be8150b9 8c09fcd5"));
  EXPECT_EQ(seg[24], 0);   // version
  EXPECT_EQ(seg[25], 40);  // K
  EXPECT_EQ(seg[26], 2);   // S
  // The row's id is big-endian: 0, 3 is id 3, and its first level follows at once.
  EXPECT_EQ(seg[27], 0);
  EXPECT_EQ(seg[28], 3);
  EXPECT_EQ(seg[29], 12);

  const std::size_t e = boxes[1].at;
  EXPECT_EQ(boxes[1].type, "emsg");
  // The message data starts at offset 62, right after the two strings, so the box is 72 bytes with
  // this tag.
  EXPECT_EQ(boxes[1].size, 62u + tag.size());
  // Version 1 puts a 64-bit time and the other numbers before the strings; the offsets below
  // depend on that order.
  EXPECT_EQ(seg[e + 8], 1);                          // version 1
  EXPECT_EQ(be32(seg, e + 12), 48000u);              // timescale
  EXPECT_EQ(be32(seg, e + 16), 0u);                  // presentation time, high word
  EXPECT_EQ(be32(seg, e + 20), 192000u * 5);         // low word
  EXPECT_EQ(be32(seg, e + 24), 192000u);             // duration
  EXPECT_EQ(be32(seg, e + 28), 17u);                 // id
  // The terminating NUL belongs to the field: 28 characters and the NUL fill offsets 32 to 60.
  EXPECT_EQ(std::string(seg.begin() + e + 32, seg.begin() + e + 61), std::string("https://aomedia.org/emsg/ID3") + '\0');
  // An empty value string is still written, as a lone NUL.
  EXPECT_EQ(seg[e + 61], 0);

  const std::size_t m = boxes[2].at;
  EXPECT_EQ(boxes[2].type, "moof");
  // 92 fixed bytes and a four-byte size per frame make 892.
  EXPECT_EQ(boxes[2].size, 92u + 4 * 200);
  EXPECT_EQ(type_at(seg, m + 8), "mfhd");
  EXPECT_EQ(be32(seg, m + 20), 17u);
  EXPECT_EQ(type_at(seg, m + 24), "traf");
  EXPECT_EQ(type_at(seg, m + 32), "tfhd");
  // These flags announce a default sample duration, which is the 960 read next, and make data
  // offsets count from the start of moof. 200 frames of 960 ticks fill the 192000 of the segment.
  EXPECT_EQ(be32(seg, m + 40), 0x020008u);
  EXPECT_EQ(be32(seg, m + 48), 960u);
  EXPECT_EQ(type_at(seg, m + 52), "tfdt");
  // Version 1 of tfdt has a 64-bit decode time, so its low word is at 68 and not at 64.
  EXPECT_EQ(seg[m + 60], 1);
  EXPECT_EQ(be32(seg, m + 68), 192000u * 5);
  EXPECT_EQ(type_at(seg, m + 72), "trun");
  // The flags say that a data offset and one size per sample follow; without the size flag a
  // reader would not expect the table at offset 92.
  EXPECT_EQ(be32(seg, m + 80), 0x000201u);
  EXPECT_EQ(be32(seg, m + 84), 200u);
  // 892 bytes of moof and 8 of mdat header lead to the first frame. The offset has to grow with
  // the number of frames.
  EXPECT_EQ(be32(seg, m + 88), 900u);  // data offset: moof + mdat header
  // The empty frame keeps its entry with size 0, so later frames keep their place in time.
  EXPECT_EQ(be32(seg, m + 92 + 4 * 7), 0u);
  EXPECT_EQ(be32(seg, m + 92 + 4 * 8), 3u + 8 % 5);

  EXPECT_EQ(boxes[3].type, "mdat");
  EXPECT_EQ(boxes[3].size, 8u + frames.size());
  EXPECT_EQ(ByteList(seg.begin() + boxes[3].at + 8, seg.end()), frames);
  // The sum in numbers is 100 + 800 + 995 + 72 + 111 = 2078, which leaves no room for stray bytes
  // between the boxes.
  EXPECT_EQ(seg.size(), 100 + 4 * 200 + frames.size() + 62 + tag.size() + 27 + 2 * 42);
}

// A table that can't be written is left out whole, and the segment then starts with moof as if no
// table had been given.
TEST(LiveSegment, LevelsBoxOnlyForATableThatFits) {
  const ByteList frames = {1};
  const std::vector<std::uint32_t> sizes = {1};
  // No tag is passed, so no emsg can come first: the first box is uuid when the table was written
  // and moof when it was not.
  const auto first_type = [&](const std::optional<LevelTable>& t) { return top_boxes(build_media_segment(frames, sizes, 0, 0, t, std::nullopt))[0]; };
  // Records without sources: a 27-byte box with K = S = 0.
  EXPECT_EQ(first_type(LevelTable{}).type, "uuid");
  EXPECT_EQ(first_type(LevelTable{}).size, 27u);
  EXPECT_EQ(first_type(std::nullopt).type, "moof");
  EXPECT_EQ(first_type(LevelTable{{1, {1, 2}}, {2, {1}}}).type, "moof");  // rows of different lengths
  // A single row of 201 levels is already too long.
  EXPECT_EQ(first_type(LevelTable{{1, std::vector<std::uint8_t>(201, 0)}}).type, "moof");
  LevelTable many;
  // 65 one-level rows are one too many; taking one away below shows that 64 still fit.
  for (std::uint16_t id = 0; id < 65; ++id) many.push_back({id, {0}});
  EXPECT_EQ(first_type(many).type, "moof");
  many.pop_back();
  EXPECT_EQ(first_type(many).type, "uuid");
}

// Puts the arguments into the struct's own order, with the look last so that most callers can
// leave it out.
MetadataEntry entry(std::uint16_t id, std::string name, bool audience, std::optional<Spot> spot,
                    std::optional<std::string> look = std::nullopt) {
  return MetadataEntry{std::move(name), std::move(look), id, audience, spot};
}

// Player 3 stays in one spot for all 40 slots and audience member 7 leaves after ten, which brings
// out the run lengths, the absent marker and both roles.
TEST(LiveSegment, TheWorkedExampleByteForByte) {
  std::vector<SlotCast> slots(40);
  for (std::size_t k = 0; k < 40; ++k) {
    // One slot holds everybody present in that tenth of a second; a member who is missing from a
    // slot's list counts as absent there.
    slots[k].push_back(entry(3, "A", false, Spot{10, 0, Facing::down}));
    if (k < 10) slots[k].push_back(entry(7, "B\"é", true, Spot{0, 0, Facing::up}, "h=1"));
  }
  const LevelTable levels{{3, std::vector<std::uint8_t>(40, level_byte(std::pow(10.0f, -12.4f / 20.0f)))}};
  std::string lv;
  for (int i = 0; i < 40; ++i) lv += i == 0 ? "12" : ",12";
  // Positions are runs of value and slot count: [41,40] covers the whole segment, while
  // [0,10],[-1,30] is ten slots in place and thirty absent. The quote in the name is escaped and
  // the "é" stays as plain UTF-8.
  const std::string expected = R"({"v":1,"ms":4000,"ev":[{"k":"id","t":0,"m":[{"i":3,"n":"A","r":"p"},)"
                               R"({"i":7,"n":"B\"é","l":"h=1","r":"a"}]},{"k":"pos","t":0,"i":3,"g":[[41,40]]},)"
                               R"({"k":"pos","t":0,"i":7,"g":[[0,10],[-1,30]]},{"k":"lv","t":0,"i":3,"g":[)" +
                               lv + "]}]}";
  EXPECT_EQ(timed_metadata_json(slots, 192000, 192000, levels), expected);

  // The tag around it: sizes as synchsafe integers, TXXX "tv1", UTF-8.
  const std::optional<ByteList> tag = timed_metadata_id3(true, slots, 192000, 192000, levels);
  ASSERT_TRUE(tag.has_value());
  // The 25 bytes are the tag header (10), the frame header (10), the encoding byte and "tv1" with
  // its NUL.
  ASSERT_EQ(tag->size(), expected.size() + 25);
  const std::size_t j = expected.size();
  // A synchsafe byte holds seven bits, so a size of 400 would be written as 3, 16. The tag size
  // leaves out its own ten-byte header (j + 15), and the frame size leaves out the frame header as
  // well (j + 5).
  const ByteList head = {'I', 'D', '3', 4, 0, 0, 0, 0, static_cast<std::uint8_t>((j + 15) >> 7),
                         static_cast<std::uint8_t>((j + 15) & 0x7F), 'T', 'X', 'X', 'X', 0, 0,
                         static_cast<std::uint8_t>((j + 5) >> 7), static_cast<std::uint8_t>((j + 5) & 0x7F), 0, 0, 3,
                         't', 'v', '1', 0};
  EXPECT_EQ(ByteList(tag->begin(), tag->begin() + 25), head);
  EXPECT_EQ(std::string(tag->begin() + 25, tag->end()), expected);

  // Without any cast in the session there is no tag; with one but no levels, no "lv".
  EXPECT_FALSE(timed_metadata_id3(false, slots, 0, 192000, levels).has_value());
  EXPECT_EQ(timed_metadata_json(slots, 0, 192000, std::nullopt)->find("\"lv\""), std::string::npos);
  // A segment start off the slot grid gives "t" to the next boundary.
  EXPECT_NE(timed_metadata_json(slots, 2400, 192000, std::nullopt)->find(R"({"k":"id","t":50,)"), std::string::npos);
}

// Has an independent ID3 reader decode the tag, with a name outside ASCII so that the declared
// encoding matters.
TEST(LiveSegment, MutagenReadsTheTag) {
  std::vector<SlotCast> slots(40, SlotCast{entry(5, "鼓手", false, std::nullopt)});
  const std::optional<ByteList> tag = timed_metadata_id3(true, slots, 0, 192000, std::nullopt);
  ASSERT_TRUE(tag.has_value());
  // A writable array, because mkdtemp puts the chosen name over the X's.
  char dir_template[] = "/tmp/tova-id3-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  {
    // The inner block closes the file, so its bytes are on disk before Python opens it.
    std::ofstream out(dir + "/tag.id3", std::ios::binary);
    out.write(reinterpret_cast<const char*>(tag->data()), static_cast<std::streamsize>(tag->size()));
  }
  const std::string script = "import sys\nfrom mutagen.id3 import ID3\nt = ID3(sys.argv[1])\n"
                             "f = t.getall('TXXX')[0]\nsys.stdout.write('%d %s %d %s' % (t.version[1], f.desc, f.encoding, f.text[0]))\n";
  {
    std::ofstream out(dir + "/read.py");
    out << script;
  }
  // Errors go into the same pipe, because the check for a missing module searches the collected
  // output.
  const std::string cmd = "/usr/bin/python3 " + dir + "/read.py " + dir + "/tag.id3 2>&1";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string got;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) got.append(buf, n);
  const int rc = ::pclose(pipe);
  // Removed before the checks below, since a fatal one leaves the function.
  std::system(("rm -rf " + dir).c_str());
  // Looked at before the exit status: a failed import also ends with a nonzero status and would
  // otherwise look like a bad tag.
  if (got.find("No module named") != std::string::npos) TOVA_PEER_MISSING() << "python3-mutagen is not installed";
  ASSERT_EQ(rc, 0) << got;
  // In order: ID3 version 2.4, the description, encoding 3 (UTF-8) and the whole JSON.
  EXPECT_EQ(got, "4 tv1 3 " + *timed_metadata_json(slots, 0, 192000, std::nullopt));
}

TEST(LiveSegment, NameAndLookCuts) {
  const std::string ascii(300, 'a');
  EXPECT_EQ(cut_utf8(ascii, 256), std::string(256, 'a'));
  // "é" is two bytes: with 255 ASCII bytes before it the 256th byte is its first.
  const std::string split = std::string(255, 'a') + "é";
  // Keeping half of the character would make invalid UTF-8, so the cut falls back to 255 bytes.
  EXPECT_EQ(cut_utf8(split, 256), std::string(255, 'a'));
  const std::string fits = std::string(254, 'a') + "é";
  EXPECT_EQ(cut_utf8(fits, 256), fits);

  // A long name is shortened but a long look is dropped, as a cut look would be a different look.
  std::vector<SlotCast> slots(40, SlotCast{entry(1, ascii, false, std::nullopt, std::string(257, 'x')),
                                           entry(2, "b", false, std::nullopt, std::string(256, 'y'))});
  const std::string json = *timed_metadata_json(slots, 0, 192000, std::nullopt);
  // The role follows the name directly, which shows that no "l" was written for the 257-byte look.
  EXPECT_NE(json.find("\"n\":\"" + std::string(256, 'a') + "\",\"r\""), std::string::npos);
  EXPECT_EQ(json.find(std::string(257, 'x')), std::string::npos);
  EXPECT_NE(json.find("\"l\":\"" + std::string(256, 'y') + "\""), std::string::npos);
}

TEST(LiveSegment, AtMostSixtyFourMembersPlayersFirst) {
  const auto ids = [](const std::vector<MetadataEntry>& members) {
    std::vector<std::uint16_t> out;
    for (const MetadataEntry& m : members) out.push_back(m.id);
    return out;
  };
  std::vector<MetadataEntry> players;
  // Added from 65 down to 1, so the ascending result proves a sort by id, with the highest one
  // left out.
  for (std::uint16_t id = 65; id >= 1; --id) players.push_back(entry(id, "p", false, std::nullopt));
  std::vector<std::uint16_t> first64;
  for (std::uint16_t id = 1; id <= 64; ++id) first64.push_back(id);
  EXPECT_EQ(ids(choose_members(players)), first64);

  // Ten audience members with the lowest ids and 60 players.
  std::vector<MetadataEntry> mixed;
  for (std::uint16_t id = 1; id <= 10; ++id) mixed.push_back(entry(id, "a", true, std::nullopt));
  for (std::uint16_t id = 11; id <= 70; ++id) mixed.push_back(entry(id, "p", false, std::nullopt));
  // The 60 players leave four places, and these go to the lowest audience ids. The result is in id
  // order again, so the audience comes first here although players were chosen first.
  std::vector<std::uint16_t> expected = {1, 2, 3, 4};
  for (std::uint16_t id = 11; id <= 70; ++id) expected.push_back(id);
  EXPECT_EQ(ids(choose_members(mixed)), expected);
}

TEST(LiveSegment, Names) {
  EXPECT_EQ(init_segment_name(3), "s/3-init.mp4");
  EXPECT_EQ(media_segment_name(3, 0), "s/3-0.m4s");
  // The largest 32-bit unsigned value, which would come out as -1 if it were formatted as signed.
  EXPECT_EQ(media_segment_name(4294967295u, 12), "s/4294967295-12.m4s");
}

}  // namespace
}  // namespace live_segment_tests
}  // namespace tova
