// Loading backing tracks: the title and temporary-name rules, the WAV reader, the
// loudness gain, and real files converted by ffmpeg, good and hostile.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/pgm/pgm_load.h"
#include "engine/src/record/wav.h"
#include "engine/tests/file_test_support.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova {
namespace pgm_load_tests {
namespace {

namespace fs = std::filesystem;
using test::make_wav;
using test::WavParts;

// ---------------------------------------------------------------------------
// Texts.

TEST(PgmTitles, ExtensionsOfTheTemporaryInput) {
  // The rows show the rule: take what follows the last dot, keep letters and digits, cut to five
  // characters, and use "audio" when nothing is left. In "../../etc/passwd" the last dot is the
  // second one of the second "..", so "/etc/passwd" loses its slashes and is cut to "etcpa". No
  // path separator or leading dash reaches the result in these rows.
  const struct {
    const char* title;
    const char* extension;
  } cases[] = {
      {"My Song.Mp3", "Mp3"}, {"a.b-c_d", "bcd"},   {"song.flac2000", "flac2"}, {"no dot", "audio"},
      {"ends in.", "audio"},  {"x.-_!", "audio"},   {"../../etc/passwd", "etcpa"}, {"a.m4a/../b", "b"},
      {"歌.wav", "wav"},      {"-i", "audio"},
  };
  // Streaming the title names the failing row, since the loop has one EXPECT for the whole table.
  for (const auto& c : cases) EXPECT_EQ(pgm_temp_extension(c.title), c.extension) << c.title;
}

TEST(PgmTitles, NameOrFileNameWithoutControlsAtMost80Characters) {
  const std::string hundred(100, 'x');
  // Each of the 90 characters takes 3 bytes in UTF-8, so the string is 270 bytes long. The
  // expected title is its first 240 bytes, which is 80 whole characters; a limit counted in bytes
  // would cut after 26 characters and leave part of another.
  const std::string chinese_90 = [] {
    std::string s;
    for (int i = 0; i < 90; ++i) s += "歌";
    return s;
  }();
  // The bytes in the table are split into adjacent literals because a hex escape takes in every
  // hex digit after it: "\x7fb" would be read as one escape. "\xc2\x85" is the C1 control U+0085
  // in UTF-8, and the stray byte 0xff is expected to come back as U+FFFD, the replacement
  // character.
  const struct {
    // Without a value, or with one made only of white space, the title comes from the last
    // component of the path. That component counts as empty for "/" and for "..", so the title may
    // be empty.
    std::optional<std::string> name;
    const char* path;
    std::string title;
  } cases[] = {
      {std::nullopt, "/music/Take Five.mp3", "Take Five.mp3"},
      {"   ", "/music/a.flac", "a.flac"},                  // only spaces: the file name
      {" \t\n", "/music/a.flac", "a.flac"},
      {"  word  ", "/music/a.flac", "  word  "},            // kept untrimmed
      {"a\tb\nc", "/x", "abc"},                             // controls dropped
      {"a\x7f" "b\xc2\x85" "c", "/x", "abc"},                // DEL and C1 too
      {hundred, "/x", std::string(80, 'x')},
      {std::string("\t") + hundred, "/x", std::string(80, 'x')},  // a dropped control does not count
      {chinese_90, "/x", chinese_90.substr(0, 80 * 3)},     // characters, not bytes
      {std::nullopt, "/music/..", ""},
      {std::nullopt, "/", ""},
      {std::nullopt, "-i", "-i"},
      {std::string("bad\xff" "byte"), "/x", "bad\xef\xbf\xbd" "byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(pgm_title(c.name, c.path), c.title) << c.path;
  // These texts are compared in full, so changing the wording or the punctuation of a message
  // means changing it here too.
  EXPECT_EQ(unreadable_file_error("/a b", "No such file or directory"), "讀不到「/a b」:No such file or directory");
  EXPECT_EQ(pgm_too_large_error(), "檔案太大(最多 400 MB)");
}

// ---------------------------------------------------------------------------
// The WAV reader.

TEST(PgmWav, TheConvertersWavAndItsFaults) {
  // Two frames of six interleaved channels: 1 to 6, then 11 to 16. Keeping the first two channels
  // of each frame gives 1, 2, 11, 12; a reader that took the wrong stride would give 1, 2, 3, 4.
  const std::vector<std::int16_t> six = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: parses
    std::uint16_t channels = 0;
    // The defaults let a failing case stop after its error text; channels and samples are compared
    // only when the error is empty.
    std::vector<std::int16_t> samples = {};
  };
  // Sizes are settled by whole frames. Five samples in stereo are 10 bytes, at 4 bytes a frame, so
  // two frames are kept and the fifth sample is dropped. A body of one sample holds no whole frame
  // and still parses, as an empty clip. Zero channels get the same message as a wrong depth or
  // rate, even though the depth and rate it prints are the accepted ones.
  const Case cases[] = {
      {"stereo", make_wav({}, {1, -2, 3, -4}), "", 2, {1, -2, 3, -4}},
      {"6 channels keep the first two", make_wav({.channels = 6}, six), "", 2, {1, 2, 11, 12}},
      {"extensible, sub-format unread", make_wav({.format = 0xFFFE, .channels = 1, .fmt_length = 40}, {7, 8}), "", 1,
       {7, 8}},
      {"data claims more than is there", make_wav({.channels = 2, .data_claims = 1000}, {1, 2, 3, 4, 5}), "", 2,
       {1, 2, 3, 4}},
      {"data of no size given runs to the end", make_wav({.channels = 2, .data_claims = 0xFFFFFFFF}, {1, 2, 3, 4, 5}),
       "", 2, {1, 2, 3, 4}},
      {"a body shorter than a frame", make_wav({.channels = 2}, {9}), "", 2, {}},
      {"24-bit", make_wav({.bits = 24}, {1, 2, 3}), "WAV 要是 16 位元、48000 Hz(現在 24 位元、48000 Hz)"},
      {"44.1 kHz", make_wav({.rate = 44100}, {1, 2}), "WAV 要是 16 位元、48000 Hz(現在 16 位元、44100 Hz)"},
      {"no channels", make_wav({.channels = 0}, {1, 2}), "WAV 要是 16 位元、48000 Hz(現在 16 位元、48000 Hz)"},
      {"float", make_wav({.format = 3, .bits = 32}, {1, 2}), "WAV 格式不是 PCM"},
      {"data before fmt", make_wav({.data_first = true}, {1, 2}), "WAV 檔沒有格式資訊"},
      {"a short fmt is skipped", make_wav({.fmt_length = 14}, {1, 2}), "WAV 檔沒有格式資訊"},
      {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "不是 WAV 檔"},
      {"too short for WAVE", {'R', 'I', 'F', 'F', 0, 0}, "不是 WAV 檔"},
      {"header only", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm'}, "WAV 檔沒有聲音資料"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto clip = parse_wav_pcm16(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(clip.has_value()) << clip.error().message;
      EXPECT_EQ(clip->channels, c.channels);
      EXPECT_EQ(clip->samples, c.samples);
      // The division is by the channels kept, not those in the file: the six-channel case has 4
      // samples over 2 channels, so 2 frames. It is safe from zero because each case that parses
      // states 1 or 2 channels.
      EXPECT_EQ(clip->frames, c.samples.size() / c.channels);
    } else {
      ASSERT_FALSE(clip.has_value());
      EXPECT_EQ(clip.error().message, c.error);
    }
  }
  // No data chunk at all.
  auto no_data = make_wav({}, {});
  // With an empty body the file ends in the data chunk's 8-byte header, a 4-byte name and a 4-byte
  // size. The byte changed is therefore the "d" of "data", which turns it into a chunk of unknown
  // name.
  no_data[no_data.size() - 8] = 'x';
  EXPECT_EQ(parse_wav_pcm16(no_data).error().message, "WAV 檔沒有聲音資料");
}

TEST(PgmWav, FifteenMinutesAtMost) {
  // In mono one sample is one frame, so the vector's size is the frame count. Exactly
  // MAX_CLIP_FRAMES is accepted, and the one sample pushed below takes it over the limit.
  std::vector<std::int16_t> samples(MAX_CLIP_FRAMES, 0);
  EXPECT_TRUE(parse_wav_pcm16(make_wav({.channels = 1}, samples)).has_value());
  samples.push_back(0);
  const auto over = parse_wav_pcm16(make_wav({.channels = 1}, samples));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "太長了(最多 15 分鐘)");
}

// ---------------------------------------------------------------------------
// Loudness.

TEST(PgmGain, TowardMinus30WithinTheBoostAndPeakLimits) {
  // The wanted gain is the distance to -30 LUFS, capped at +12 dB, and a boost is also held to
  // 0.891 / peak. At -35 LUFS with peak 0.95 the wanted +5 dB is 1.78, but the ceiling is 0.938;
  // as that would lower a clip that needs raising, the gain stays 1. At -60 the wanted +30 dB is
  // capped to 12, and the zero peak must not lead to a division that spoils the result.
  const struct {
    std::optional<double> lufs;
    double peak;
    double gain;
  } cases[] = {
      {-42.0, 0.2, std::pow(10.0, 12.0 / 20.0)},  // 3.98, under 0.891 / 0.2
      {-42.0, 0.5, 0.891 / 0.5},                  // limited to 1.782
      {-20.0, 0.99, std::pow(10.0, -10.0 / 20.0)},
      {-20.0, 0.1, std::pow(10.0, -10.0 / 20.0)},  // a cut ignores the peak
      {-35.0, 0.95, 1.0},                          // a limit never turns a boost into a cut
      {-30.0, 0.5, 1.0},
      {std::nullopt, 0.5, 1.0},
      {-60.0, 0.0, std::pow(10.0, 12.0 / 20.0)},
  };
  for (const auto& c : cases) EXPECT_NEAR(pgm_gain_for(c.lufs, c.peak), c.gain, 1e-4) << c.lufs.value_or(0) << " " << c.peak;
}

TEST(PgmGain, ShortOrSilentClipsKeepUnity) {
  PcmClip short_clip;
  short_clip.channels = 1;
  // 400 ms at 48 kHz is 19,200 frames. The samples are loud, so a gain of exactly 1 comes from the
  // length and not from silence.
  short_clip.samples.assign(19'199, 10000);  // one frame short of 400 ms
  EXPECT_EQ(pgm_gain(short_clip), 1.0f);
  PcmClip silence;
  silence.channels = 2;
  // One second of stereo is well past the 400 ms minimum, so here it is the silence that leaves no
  // loudness to work from.
  silence.samples.assign(2 * 48000, 0);
  EXPECT_EQ(pgm_gain(silence), 1.0f);
}

// ---------------------------------------------------------------------------
// Real files.

bool have(const char* program) {
  // "command -v" is built into the shell and exits with 0 only when it finds the program, so
  // nothing is started just to see whether it exists.
  const std::string line = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// Runs a fixed command line of the test's own making.
bool run(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The braces pick the vector's iterator-range constructor, as stream iterators do not convert to
  // bytes. A file that can't be opened gives an empty vector and no error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tone's frequency in a channel, by its rising zero crossings.
double frequency_of(const PgmSong& song, std::size_t channel) {
  // Frames, not samples: the samples are interleaved, so a channel's value in frame f is at f *
  // channels + channel.
  const std::size_t frames = song.frames();
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t crossings = 0;
  // Skip the first 0.1 s (encoder delay and fades).
  for (std::size_t f = 4800 + 1; f < frames; ++f) {
    const int a = song.samples[(f - 1) * song.channels + channel];
    const int b = song.samples[f * song.channels + channel];
    // Asking for strictly negative and then zero or more counts a rise once, even when a sample
    // lands exactly on zero.
    if (a < 0 && b >= 0) {
      if (crossings == 0) first = f;
      last = f;
      ++crossings;
    }
  }
  // Fewer than two crossings span no period, and first would equal last in the division below. A
  // silent channel therefore reports 0 Hz, which fails the comparisons with a tone.
  if (crossings < 2) return 0;
  // N crossings enclose N - 1 periods. Crossings at frames 4900, 5009 and 5118 give 48000 * 2 /
  // 218, about 440.4 Hz; over a longer tone the rounding to whole frames matters less.
  return 48000.0 * static_cast<double>(crossings - 1) / static_cast<double>(last - first);
}

class PgmConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before each test, because tone() needs ffmpeg to make its inputs.
    if (!have("ffmpeg")) TOVA_PEER_MISSING() << "no ffmpeg";
  }
  // A file made by ffmpeg from a sine of `hz` at `rate`, `seconds` long.
  fs::path tone(const std::string& name, int hz, int rate, int channels, double seconds, const std::string& codec) {
    const fs::path out = files_.path() / name;
    // The sine source is mono, and pan copies its channel 0 into each output channel. For two
    // channels the filter reads "pan=2c|c0=c0|c1=c0".
    const std::string line = "ffmpeg -nostdin -y -f lavfi -i 'sine=frequency=" + std::to_string(hz) +
                             ":sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds) +
                             "' -af 'volume=0.5,pan=" + std::to_string(channels) + "c|" + [&] {
                               std::string p;
                               // The bar goes before every channel but the first, since the text
                               // ahead of this list already ends with one.
                               for (int c = 0; c < channels; ++c) p += (c ? "|c" : "c") + std::to_string(c) + "=c0";
                               return p;
                             }() + "' " + codec + " '" + out.string() + "'";
    // This doesn't end the test: the path is returned even when ffmpeg failed, and the caller's
    // own checks then fail as well. The command line is printed so that it can be run by hand.
    EXPECT_TRUE(run(line)) << line;
    return out;
  }

  // Inputs, scripts and notes are kept apart from tmp_, so that tmp_.empty() speaks only of what
  // the loader left behind.
  test::TempFolder files_;  // the member's files
  PgmConverter converter_;
  // Last, so that the other members are made under the TMPDIR before it.
  test::TempTmpdir tmp_;  // the loader's TMPDIR: empty again after every conversion
};

TEST_F(PgmConvert, CommonFormatsArriveAt48kHzWithTheirTone) {
  const struct {
    const char* name;
    // The rate the file is made at. Rows at 44100 and 22050 must be resampled to give 96,000
    // frames for 2 s and still measure 440 Hz.
    int rate;
    int channels;
    const char* codec;
  } cases[] = {
      {"tone.mp3", 44100, 2, "-c:a libmp3lame -b:a 192k"},
      {"tone.m4a", 44100, 2, "-c:a aac -b:a 160k"},
      {"tone.flac", 48000, 1, "-c:a flac"},
      {"tone.ogg", 44100, 2, "-c:a libvorbis"},
      {"tone.webm", 48000, 2, "-c:a libopus"},
      {"six.wav", 48000, 6, "-c:a pcm_s16le"},
      {"low.wav", 22050, 1, "-c:a pcm_s16le"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tone(c.name, 440, c.rate, c.channels, 2.0, c.codec);
    auto song = decode_with_afconvert(converter_, bytes_of(file), c.name);
    ASSERT_TRUE(song.has_value()) << song.error();
    // Mono stays mono, and the six-channel file comes out as two.
    EXPECT_EQ(song->channels, std::min(c.channels, 2));
    EXPECT_NEAR(static_cast<double>(song->frames()), 96000.0, 3000.0);  // 2 s at 48 kHz, codec padding aside
    EXPECT_NEAR(frequency_of(*song, 0), 440.0, 2.0);
    EXPECT_EQ(song->level, 1.0f);
    EXPECT_EQ(song->title, c.name);
    // Inside the loop, so that a leftover file is blamed on the format that caused it.
    EXPECT_TRUE(tmp_.empty());
  }
}

// A converter that is ffmpeg, and notes the channels of the WAV it wrote.
fs::path noting_converter(const fs::path& folder, const fs::path& note) {
  const fs::path script = folder / "noting-ffmpeg.sh";
  // The script passes its arguments to ffmpeg and hands on a failure's exit status. The empty for
  // loop leaves the last argument, the output, in $last, and "${last#file:}" strips the protocol
  // prefix to give a plain path. The unnamed stream closes at the end of this statement, so the
  // script is complete before it is run.
  std::ofstream(script) << "#!/bin/sh\nffmpeg \"$@\" || exit $?\nfor last; do :; done\n"
                        << "ffprobe -v error -show_entries stream=channels -of csv=p=0 \"${last#file:}\" > '"
                        << note.string() << "'\n";
  // A new file has no execute permission, and the script is started as a program.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// 64 channels, each its own tone: the converter is asked for the first two as
// they are (no downmix), and writes nothing of the other 62.
TEST_F(PgmConvert, AFileOfManyChannelsIsConvertedAsItsFirstTwo) {
  if (!have("sox") || !have("ffprobe")) TOVA_PEER_MISSING() << "no sox or ffprobe";
  const fs::path many = files_.path() / "many.ogg";
  // The tones of the first two channels differ, so a swap or a mix of channels would show in the
  // frequencies measured below.
  ASSERT_TRUE(run("sox -n -r 48000 -c 64 -b 16 '" + many.string() + "' synth 2 sine 300 sine 500 sine 700 vol 0.5"));
  const fs::path note = files_.path() / "channels.txt";
  const PgmConverter noting{noting_converter(files_.path(), note), converter_.limit};
  auto song = decode_with_afconvert(noting, bytes_of(many), "many.ogg");
  ASSERT_TRUE(song.has_value()) << song.error();
  std::ifstream in(note);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The WAV reader also keeps just two channels, so the song alone can't show where the others
  // were dropped. The note shows that the converter had already left them out.
  EXPECT_EQ(written, "2\n") << "the channels of the converter's WAV";
  EXPECT_EQ(song->channels, 2);
  EXPECT_NEAR(static_cast<double>(song->frames()), 96000.0, 3000.0);
  EXPECT_NEAR(frequency_of(*song, 0), 300.0, 2.0);
  EXPECT_NEAR(frequency_of(*song, 1), 500.0, 2.0);
  EXPECT_TRUE(tmp_.empty());
}

// The converter's WAV is read within the clip's memory: a data size of
// 0xFFFFFFFF runs to the end of a file past 4 GiB (not cut at 4 GiB, 699 s of
// 64 channels), and a file past 15 minutes is refused before its samples are
// allocated. Each file is sparse (no disk used); the loads run in a child with
// 384 MB of address space to spare, where reading either file whole fails.
TEST_F(PgmConvert, TheConvertedWavIsReadWithinTheClipsMemory) {
  // Builds a WAV of any length from a header, a hole and a few marked samples. A mark is an index
  // into the interleaved samples, so channel c of frame f is f * channels + c.
  const auto sparse_wav = [&](const char* name, std::uint16_t channels, std::uint64_t frames,
                              std::vector<std::pair<std::uint64_t, std::int16_t>> marks) {
    const fs::path path = files_.path() / name;
    auto header = make_wav({.channels = channels, .data_claims = 0xFFFFFFFF}, {});
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
    // Growing the file this way leaves a hole that reads as zeros, that is, silence. The product
    // is computed in 64 bits because frames is, which a body over 4 GiB needs.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(header.size() + frames * channels * 2)), 0);
    for (const auto& [sample, value] : marks) {
      // WAV samples are little-endian: -1234 is 0xFB2E and is written as 2E, then FB.
      const std::uint8_t le[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
      EXPECT_EQ(::pwrite(fd, le, 2, static_cast<off_t>(header.size() + 2 * sample)), 2);
    }
    ::close(fd);
    return path;
  };
  // 64 channels of 34,000,000 frames (708 s): 4.35 GB. Marks: the first frame's
  // two channels, the last frame's two, and the last frame's third, never kept.
  constexpr std::uint64_t kFrames = 34'000'000;
  // 34,000,000 frames of 128 bytes are 4,352,000,000 bytes, just over the 4,294,967,296 that a
  // 32-bit size can count. The marks in the last frame are reached only by a reader that goes past
  // that point.
  const fs::path wide = sparse_wav("wide.wav", 64, kFrames,
                                   {{0, 7}, {1, 8}, {(kFrames - 1) * 64, 1234}, {(kFrames - 1) * 64 + 1, -1234},
                                    {(kFrames - 1) * 64 + 2, 999}});
  // Mono, 400,000,000 frames: 139 minutes, 800 MB.
  const fs::path long_one = sparse_wav("long.wav", 1, 400'000'000, {});
  // A converter that hands over the prepared file as its output.
  const auto handing = [&](const fs::path& prepared) {
    const fs::path script = files_.path() / ("hand-" + prepared.filename().string() + ".sh");
    // A hard link hands over gigabytes without copying them. If linking fails, for example across
    // file systems, cp is used and keeps the holes, so the copy takes little disk as well.
    std::ofstream(script) << "#!/bin/sh\nfor last; do :; done\nln '" << prepared.string()
                          << "' \"${last#file:}\" 2>/dev/null || cp --sparse=always '" << prepared.string()
                          << "' \"${last#file:}\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return PgmConverter{script, converter_.limit};
  };
  // The scripts ignore their input, so any short WAV does; what is tested is the reading of their
  // output.
  const auto input = make_wav({.channels = 1}, std::vector<std::int16_t>(4800, 100));

  bool capped = true;
  // The child's result comes back as a number, so each check has its own code and the failing one
  // can be told from it. The two kept channels need 34,000,000 * 4 bytes, 136 MB, which fits in
  // the 384 MB; the whole file does not.
  const int wide_result = test::run_with_memory_room(
      384u << 20,
      [&] {
        auto song = decode_with_afconvert(handing(wide), input, "wide.wav");
        if (!song.has_value()) return 1;
        if (song->channels != 2) return 2;
        if (song->frames() != kFrames) return 3;  // 33,554,431 when cut at 4 GiB
        const auto& s = song->samples;
        if (s[0] != 7 || s[1] != 8) return 4;
        // The end of the clip must be the last frame's first two channels. If the third were kept,
        // its mark of 999 would stand here.
        if (s[s.size() - 2] != 1234 || s[s.size() - 1] != -1234) return 5;
        return 0;
      },
      &capped);
  // Without the limit, neither run would show that memory use is bounded, so the test stops before
  // the second one.
  if (!capped) GTEST_SKIP() << "no address-space limit under the sanitizers";
  EXPECT_EQ(wide_result, 0);
  const int long_result = test::run_with_memory_room(384u << 20, [&] {
    auto song = decode_with_afconvert(handing(long_one), input, "long.wav");
    // The comparison binds tighter than the conditional, so 0 means that the load was refused with
    // exactly this text. Running out of memory must not pass for it.
    return !song.has_value() && song.error() == "太長了(最多 15 分鐘)" ? 0 : 1;
  });
  EXPECT_EQ(long_result, 0);
  EXPECT_TRUE(tmp_.empty());
}

TEST_F(PgmConvert, ATruncatedMp3LoadsWhatIsThere) {
  const fs::path file = tone("long.mp3", 440, 44100, 1, 4.0, "-c:a libmp3lame");
  auto bytes = bytes_of(file);
  // The cut falls at a byte count and may split an MP3 frame. Half the bytes of a 4 s tone are
  // expected to give about 2 s, and the tolerance of 0.3 s allows for codec padding and the broken
  // last frame.
  bytes.resize(bytes.size() / 2);
  auto song = decode_with_afconvert(converter_, bytes, "long.mp3");
  ASSERT_TRUE(song.has_value()) << song.error();
  EXPECT_NEAR(static_cast<double>(song->frames()) / 48000.0, 2.0, 0.3);
  EXPECT_NEAR(frequency_of(*song, 0), 440.0, 2.0);
  EXPECT_TRUE(tmp_.empty());
}

TEST_F(PgmConvert, HostileAndBrokenFilesGiveTheirTextAndLeaveNothing) {
  // A local WAV that an HLS list names: without the whitelists ffmpeg would read
  // it into the track.
  const fs::path secret = tone("secret.wav", 440, 48000, 1, 1.0, "-c:a pcm_s16le");
  // The list is well formed and names a file that exists, so a refusal can't be put down to a
  // missing target. It is tried below as .mp3 and as .m3u8, so the outcome can't hang on the
  // extension.
  const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\nfile:" + secret.string() + "\n#EXT-X-ENDLIST\n";
  const std::string concat = "ffconcat version 1.0\nfile '" + secret.string() + "'\n";
  // A fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::vector<std::uint8_t> random(64 * 1024);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  const fs::path sixteen = files_.path() / "sixteen.wav";
  // 960 s is 16 minutes, one over the limit. At 8 kHz mono it takes only about 15 MB, so it is the
  // playing time and not the file's size that gets it refused.
  ASSERT_TRUE(run("ffmpeg -nostdin -y -f lavfi -i anullsrc=r=8000:cl=mono -t 960 -c:a pcm_s16le '" + sixteen.string() + "'"));

  const auto text = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const struct {
    const char* title;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"notes.mp3", text("these are not the notes you are looking for\n"), std::string(PGM_UNREADABLE)},
      {"noise.m4a", random, std::string(PGM_UNREADABLE)},
      {"list.mp3", text(hls), std::string(PGM_UNREADABLE)},
      {"list.m3u8", text(hls), std::string(PGM_UNREADABLE)},
      {"concat.mp3", text(concat), std::string(PGM_UNREADABLE)},
      {"empty.mp3", {}, std::string(PGM_UNREADABLE)},
      {"sixteen.wav", bytes_of(sixteen), "太長了(最多 15 分鐘)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto song = decode_with_afconvert(converter_, c.bytes, c.title);
    // The frame count is printed only on failure, when there is a song to ask; it tells how much
    // was wrongly loaded.
    ASSERT_FALSE(song.has_value()) << song->frames() << " frames";
    EXPECT_EQ(song.error(), c.error);
    EXPECT_TRUE(tmp_.empty());
  }
}

TEST_F(PgmConvert, AMissingOrHangingConverter) {
  const auto wav = make_wav({.channels = 1}, std::vector<std::int16_t>(4800, 100));
  // A program that can't be started has its own text, distinct from the one for a file the
  // converter could not read.
  PgmConverter missing{files_.path() / "no-such-ffmpeg", std::chrono::milliseconds(5000)};
  auto song = decode_with_afconvert(missing, wav, "a.wav");
  ASSERT_FALSE(song.has_value());
  EXPECT_EQ(song.error(), PGM_NO_CONVERTER);
  EXPECT_TRUE(tmp_.empty());

  // A converter stuck on a crafted file is killed at the limit.
  const fs::path hang = files_.path() / "hang.sh";
  // exec puts sleep in the shell's place under the same process id, so killing the converter ends
  // the sleep itself and leaves no child running for ten minutes.
  std::ofstream(hang) << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(hang, fs::perms::owner_all);
  PgmConverter hanging{hang, std::chrono::milliseconds(200)};
  song = decode_with_afconvert(hanging, wav, "a.wav");
  ASSERT_FALSE(song.has_value());
  // A timeout is reported like an unreadable file, and the converter's unfinished work must be
  // gone from the temporary folder too.
  EXPECT_EQ(song.error(), PGM_UNREADABLE);
  EXPECT_TRUE(tmp_.empty());

  // Without a temporary folder to write into.
  ::setenv("TMPDIR", (files_.path() / "no-such-folder").c_str(), 1);
  song = decode_with_afconvert(converter_, wav, "a.wav");
  ASSERT_FALSE(song.has_value());
  EXPECT_EQ(song.error(), PGM_TEMP_FAILED);
}

TEST_F(PgmConvert, LoudnessMatchesFfmpegsMeter) {
  // The gated source drops by 60 dB halfway. A meter without gating would average the near silence
  // in and read about 3 dB lower, far outside the tolerance.
  const struct {
    const char* name;
    const char* source;  // an ffmpeg lavfi graph
  } cases[] = {
      {"mono tone", "sine=frequency=1000:sample_rate=48000:duration=5,volume=0.3"},
      {"stereo noise", "anoisesrc=r=48000:color=pink:amplitude=0.2:duration=5,pan=stereo|c0=c0|c1=0.5*c0"},
      {"quiet", "sine=frequency=300:sample_rate=48000:duration=5,volume=0.03"},  // about -50 LUFS
      {"gated: loud then near silence",
       "sine=frequency=500:sample_rate=48000:duration=6,volume='if(lt(t,3),0.5,0.0005)':eval=frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path wav = files_.path() / "m.wav";
    // The graph goes in double quotes because the gated one has single quotes of its own. Each
    // case writes the same file again, which -y allows.
    ASSERT_TRUE(run(std::string("ffmpeg -nostdin -y -f lavfi -i \"") + c.source + "\" -c:a pcm_s16le '" + wav.string() + "'"));
    const fs::path report = files_.path() / "m.txt";
    // Not run(), whose own redirection of stderr would come last and take the report away. With
    // dualmono a mono file is measured as if played on two channels, about 3 dB higher, and
    // integrated_loudness has to count mono the same way to agree.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -i '" + wav.string() + "' -af ebur128=dualmono=1 -f null - 2>'" +
                           report.string() + "'")
                              .c_str()),
              0);
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The summary at the end, not the running values of every frame before it.
    const std::size_t summary = text.rfind("Summary:");
    ASSERT_NE(summary, std::string::npos) << text;
    const std::string tail = text.substr(summary);
    std::smatch m;
    // Within the summary, "I:" marks the integrated loudness. The group takes the number with its
    // sign, and the raw string keeps the backslashes for the regex.
    ASSERT_TRUE(std::regex_search(tail, m, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"))) << tail;
    const double theirs = std::stod(m[1].str());
    // ffmpeg already wrote 16-bit samples at 48 kHz, so the file is parsed directly and both
    // meters measure the same samples.
    const auto clip = parse_wav_pcm16(bytes_of(wav));
    ASSERT_TRUE(clip.has_value());
    const std::optional<double> ours = integrated_loudness(*clip);
    ASSERT_TRUE(ours.has_value());
    // ffmpeg prints one decimal.
    EXPECT_NEAR(*ours, theirs, 0.15);
  }
}

}  // namespace
}  // namespace pgm_load_tests
}  // namespace tova
