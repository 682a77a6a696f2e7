// What a recording holds, played through the real callbacks: members arrive as
// sealed relay audio at the output callback, the member's own instrument goes in
// through the input callback, record.start and record.stop run through the
// dispatcher, and the thread "record" writes the files. The files are then read by
// outside tools, not by our own reader: sox for frequency and level, Python's wave
// module for the format and the leading silence.
//
// Time is the callbacks' manual clock; the writer's progress is awaited, never
// raced: the test feeds at most half a second ahead of what the writer has put on
// disk, so no ring ever fills (2 s of slack) however slow the machine.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/src/audio/input_callback.h"
#include "engine/tests/command_test_support.h"
#include "engine/tests/output_rig.h"
#include "engine/tests/record_test_support.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova {
namespace record_content_tests {
namespace {

using namespace std::chrono_literals;

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kPeriod = 64;                  // frames per callback
constexpr std::size_t kPerSecond = 48000 / kPeriod;  // 750 calls
constexpr double kMember = 0.3;                      // every member's tone amplitude
const double kToneRms = kMember / std::sqrt(2.0);

// The room, by member id. The own entry (9) comes back from the relay as the own
// returned stream: heard with hear-self on, never recorded anywhere.
constexpr std::uint16_t kAnn = 1;   // 440 Hz, mono, fader 0 dB
constexpr std::uint16_t kBo = 2;    // 660 Hz, stereo (right at half), fader -6 dB
constexpr std::uint16_t kClick = 3; // the room's metronome stream, 1100 Hz
constexpr std::uint16_t kSong = 4;  // Ann's shared backing track, 1320 Hz, fader -12 dB
constexpr std::uint16_t kMe = 9;    // the own stream returned by the relay, 1760 Hz
constexpr double kOwnHz = 880.0;    // the own instrument: left 0.25, right 0.125

std::string run_command(const std::string& cmd) {
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  return out;
}

bool have(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0; }

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// What sox's stat says of one channel of a file, optionally band-passed around
// `band_hz` (a sharp 80 Hz wide sinc) and cut to [from_s, to_s).
struct Stat {
  double rms = -1;
  double frequency = -1;
  double max = -1;
};
Stat sox_stat(const std::filesystem::path& file, int channel, double from_s, double to_s,
              std::optional<double> band_hz = std::nullopt) {
  std::string effects = fmt::format("remix {} trim {} ={}", channel, from_s, to_s);
  if (band_hz) effects += fmt::format(" sinc -t 20 {}-{}", *band_hz - 40, *band_hz + 40);
  const std::string out = run_command(fmt::format("sox {} -n {} stat 2>&1", quoted(file), effects));
  Stat s;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto value = [&] { return std::atof(line.substr(line.find(':') + 1).c_str()); };
    if (line.rfind("RMS     amplitude:", 0) == 0) s.rms = value();
    if (line.rfind("Rough   frequency:", 0) == 0) s.frequency = value();
    if (line.rfind("Maximum amplitude:", 0) == 0) s.max = value();
  }
  return s;
}

// What Python's wave module reads of a file: channels, bytes per sample, rate,
// frames, and the first frame holding a sample other than 0 (frames when none).
struct WaveInfo {
  int channels = 0;
  int sample_bytes = 0;
  int rate = 0;
  long frames = 0;
  long first_sound = -1;
  bool operator==(const WaveInfo&) const = default;
};
std::ostream& operator<<(std::ostream& o, const WaveInfo& w) {
  return o << w.channels << " ch, " << w.sample_bytes << " bytes, " << w.rate << " Hz, " << w.frames
           << " frames, sound from " << w.first_sound;
}
WaveInfo python_wave(const std::filesystem::path& file) {
  const std::string script =
      "import sys, wave\n"
      "w = wave.open(sys.argv[1], 'rb')\n"
      "n = w.getnframes()\n"
      "data = w.readframes(n)\n"
      "step = w.getnchannels() * w.getsampwidth()\n"
      "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), n, (len(data) - len(data.lstrip(b'\\0'))) // step)\n";
  const std::string out = run_command(fmt::format("python3 -c \"{}\" {} 2>&1", script, quoted(file)));
  WaveInfo w;
  std::istringstream in(out);
  if (!(in >> w.channels >> w.sample_bytes >> w.rate >> w.frames >> w.first_sound)) ADD_FAILURE() << file << ": " << out;
  return w;
}

// 64 frames of a sine as 16-bit PCM, mono or interleaved stereo (right at
// `right_share` of the left), continuing from `t`.
std::vector<std::uint8_t> pcm_tone(double hz, bool stereo, double right_share, std::uint64_t& t) {
  const std::size_t channels = stereo ? 2 : 1;
  std::vector<std::uint8_t> out(kPeriod * channels * 2);
  for (std::size_t i = 0; i < kPeriod; ++i, ++t) {
    const double v = kMember * std::sin(2.0 * kPi * hz * static_cast<double>(t) / 48000.0);
    const double side[2] = {v, v * right_share};
    for (std::size_t c = 0; c < channels; ++c) {
      wire::put_u16(out.data() + 2 * (i * channels + c),
                    static_cast<std::uint16_t>(static_cast<std::int16_t>(side[c] * 32767.0)));
    }
  }
  return out;
}

struct Stream {
  std::uint16_t id;
  double hz;
  bool stereo = false;
  bool own = false;
  std::uint64_t t = 0;
  std::uint32_t counter = 1;
};

RoomMember member(std::uint16_t id, std::string name) {
  RoomMember m;
  m.id = id;
  m.name = std::move(name);
  m.account = "acc-" + m.name;
  return m;
}

// A stereo instrument on the callbacks' clock, sent as PCM.
InputSetup stereo_instrument(const ManualClock& clock) {
  InputSetup s;
  s.device_channels = 2;
  s.codec = Codec::Pcm16;
  s.clock = &clock;
  s.audio_clock_origin = clock.now();
  return s;
}

// The output callback over a relay, the input callback of a stereo instrument on
// the same context and clock, and a room of members sending tones.
struct Room : test::OutputRig {
  std::unique_ptr<InputCallback> input;
  std::vector<Stream> streams;
  std::vector<float> out = std::vector<float>(kPeriod * 2);
  std::vector<float> captured = std::vector<float>(kPeriod * 2);
  std::uint64_t own_t = 0;
  std::size_t calls = 0;
  test::RecordDir dir;

  Room() {
    ctx->space = SPACE_HEAR_SELF;  // the own returned stream is heard, auto-pan off
    ctx->member_mixes.set(kAnn, MixWord::make(0, false, false, 0, 0));
    ctx->member_mixes.set(kBo, MixWord::make(-6, false, false, 0, 0));
    ctx->member_mixes.set(kClick, MixWord::make(0, false, false, 0, 0));
    ctx->member_mixes.set(kSong, MixWord::make(-12, false, false, 0, 0));
    ctx->set_sub_stream(kClick, true);
    ctx->set_sub_stream(kSong, true);
    ctx->input_mask = 0b11;  // an aligned pair: the own track is stereo
    ctx->input_stereo = true;
    ctx->recorder.clock = &clock;
    ctx->recorder.limits.with([](RecordLimits& l) { l.min_free_bytes = 0; });
    input = *InputCallback::create(ctx, stereo_instrument(clock));
  }

  RoomView view(std::vector<RoomMember> members) const {
    RoomView v;
    v.you = kMe;
    v.members = std::move(members);
    v.members.push_back(member(kMe, "me"));
    return v;
  }

  CommandResult command(std::string_view name, const std::string& args) { return test::run(*ctx, name, args); }

  // Starts through record.start with `tracks` and keeps what the test watches.
  void start(const std::string& tracks) {
    const std::string args =
        fmt::format(R"({{"folder":{},"tracks":{}}})", nlohmann::json(dir.path().string()).dump(), tracks);
    ::testing::internal::CaptureStderr();
    const CommandResult r = command("record.start", args);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const std::lock_guard lock(ctx->recorder.state_mutex);
    ASSERT_TRUE(ctx->recorder.active.has_value());
    taps = ctx->recorder.active->taps;
    shared = taps->shared_state();
    folder = ctx->recorder.active->folder;
  }

  // Stops through record.stop; the summary it left.
  RecordingSummary stop() {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(command("record.stop", "null").has_value());
    wait_for_recording_stop(ctx->recorder);
    (void)::testing::internal::GetCapturedStderr();
    const std::optional<RecordingSummary> summary = ctx->recorder.last_summary.get();
    EXPECT_TRUE(summary.has_value());
    return summary.value_or(RecordingSummary{});
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Polls `done` (the writer's progress) with a deadline no loaded machine nears.
  void wait_for(const std::function<bool()>& done, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "waited in vain for " << what;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  void wait_claimed(std::uint16_t id) {
    wait_for([&] { return taps->route_of(id) != 0 && shared->claimed[taps->route_of(id) - 1u].load() != 0; },
             fmt::format("the track of member {}", id));
  }

  // One period: the instrument into the input callback, one datagram with a
  // frame of each stream in `sending`, then the output callback.
  void period(const std::vector<std::uint16_t>& sending) {
    for (std::size_t i = 0; i < kPeriod; ++i, ++own_t) {
      const double v = std::sin(2.0 * kPi * kOwnHz * static_cast<double>(own_t) / 48000.0);
      captured[2 * i] = static_cast<float>(0.25 * v);
      captured[2 * i + 1] = static_cast<float>(0.125 * v);
    }
    input->call(captured, std::nullopt);
    std::vector<test::SyntheticFrame> frames;
    for (Stream& s : streams) {
      if (std::find(sending.begin(), sending.end(), s.id) == sending.end()) continue;
      frames.push_back({s.id, s.counter++, 0, s.stereo, pcm_tone(s.hz, s.stereo, 0.5, s.t), s.own});
    }
    if (!frames.empty()) relay.send(*session, 0, frames);
    cb->call(out, std::nullopt);
    clock.advance(std::chrono::nanoseconds(1'333'333));
    ++calls;
  }

  // `seconds` of periods, half a second at a time; after each half, waits until
  // the writer has put every frame pushed so far into the open files, whose
  // channel counts are `open` (a file holds 44 + frames x 3 x channels bytes, a
  // late one counting its leading silence).
  void play(double seconds, const std::vector<std::uint16_t>& sending, const std::vector<int>& open) {
    const auto total = static_cast<std::size_t>(seconds * kPerSecond);
    for (std::size_t done = 0; done < total;) {
      const std::size_t chunk = std::min(total - done, kPerSecond / 2);
      for (std::size_t c = 0; c < chunk; ++c) period(sending);
      done += chunk;
      const std::uint64_t frames = taps->frames();
      std::uint64_t expected = 0;
      for (const int ch : open) expected += 44 + frames * 3 * static_cast<std::uint64_t>(ch);
      wait_for([&] { return shared->bytes.load() >= expected; }, fmt::format("{} bytes on disk", expected));
    }
  }

  std::shared_ptr<RecordTaps> taps;
  std::shared_ptr<RecordShared> shared;
  std::filesystem::path folder;
};

RoomMember click_entry() {
  RoomMember m = member(kClick, "click");
  m.metronome = true;
  return m;
}
RoomMember song_entry() {
  RoomMember m = member(kSong, "Ann's song");
  m.pgm = Pgm{PgmTrack::music, kAnn};
  return m;
}

std::vector<Stream> every_stream() {
  return {Stream{kAnn, 440.0}, Stream{kBo, 660.0, true}, Stream{kClick, 1100.0}, Stream{kSong, 1320.0},
          Stream{kMe, 1760.0, false, true}};
}

bool peers_missing(std::string& why) {
  if (!have("sox")) why = "sox is not installed";
  if (!have("python3")) why = "python3 is not installed";
  return !why.empty();
}

const double kSix = std::pow(10.0, -6.0 / 20.0);
const double kTwelve = std::pow(10.0, -12.0 / 20.0);

// A tone's level within 0.5 dB, its frequency within 1 %.
void expect_tone(const std::filesystem::path& file, int channel, double hz, double rms, double from_s, double to_s) {
  const Stat s = sox_stat(file, channel, from_s, to_s);
  EXPECT_NEAR(s.frequency, hz, hz * 0.01) << file.filename() << " channel " << channel;
  EXPECT_NEAR(20 * std::log10(s.rms / rms), 0.0, 0.5) << file.filename() << " channel " << channel << ": " << s.rms;
}
// The level of the band around `hz` within 0.5 dB of `rms`, or below -50 dBFS
// when `rms` is 0.
void expect_band(const std::filesystem::path& file, int channel, double hz, double rms, double from_s, double to_s) {
  const Stat s = sox_stat(file, channel, from_s, to_s, hz);
  ASSERT_GE(s.rms, 0.0) << "sox read no level of " << file.filename();
  if (rms == 0.0) {
    EXPECT_LT(s.rms, 0.003) << file.filename() << " channel " << channel << " holds " << hz << " Hz";
  } else {
    EXPECT_NEAR(20 * std::log10(s.rms / rms), 0.0, 0.5)
        << file.filename() << " channel " << channel << " at " << hz << " Hz: " << s.rms;
  }
}

// Every track but the metronome. Ann and her shared backing track play from the
// start, Bo joins a second late; the room's click (not taken) and the own stream
// returned by the relay play all along and reach no file.
TEST(RecordContent, EveryTrackHoldsWhatWasHeard) {
  std::string why;
  if (peers_missing(why)) TOVA_PEER_MISSING() << why;
  Room room;
  room.streams = every_stream();
  room.session->room_view.set(room.view({member(kAnn, "Ann"), click_entry(), song_entry()}));
  room.start("{}");
  // The fixed tracks (own, backing track, mix) open in the writer's first pass;
  // Ann's once her stream has told its channel count.
  room.wait_for([&] { return room.shared->files.load() == 3; }, "the fixed tracks");
  room.wait_claimed(kAnn);
  room.play(1.0, {kAnn, kClick, kSong, kMe}, {2, 2, 2, 1});

  const RoomView joined = room.view({member(kAnn, "Ann"), click_entry(), song_entry(), member(kBo, "Bo")});
  room.session->room_view.set(joined);
  sync_record_tracks(room.ctx->recorder, joined);
  room.wait_claimed(kBo);
  room.play(2.0, {kAnn, kBo, kClick, kSong, kMe}, {2, 2, 2, 1, 2});
  const RecordingSummary summary = room.stop();

  EXPECT_EQ(summary.phase, RecordPhase::saved);
  EXPECT_EQ(summary.error, std::nullopt);
  EXPECT_EQ(summary.seconds, 3u);
  EXPECT_EQ(summary.tracks, 5u);
  EXPECT_EQ(summary.dropped, 0u);
  EXPECT_EQ(summary.own_glitches, 0u);
  constexpr long kFrames = 3 * 48000;
  EXPECT_EQ(summary.bytes, 5u * 44u + kFrames * 3u * (2 + 2 + 2 + 1 + 2));
  ASSERT_EQ(room.files(), (std::vector<std::string>{"Ann.wav", "Bo.wav", "伴奏.wav", "我-成員.wav", "混音.wav"}));

  const std::filesystem::path& f = room.folder;
  const std::map<std::string, int> channels = {
      {"Ann.wav", 1}, {"Bo.wav", 2}, {"伴奏.wav", 2}, {"我-成員.wav", 2}, {"混音.wav", 2}};
  for (const auto& [name, ch] : channels) {
    const WaveInfo w = python_wave(f / name);
    EXPECT_EQ(w.channels, ch) << name;
    EXPECT_EQ(w.sample_bytes, 3) << name;
    EXPECT_EQ(w.rate, 48000) << name;
    EXPECT_EQ(w.frames, kFrames) << name;  // one length for all
    // Sound within the jitter buffer's first 50 ms, Bo's a second later.
    const long start = name == "Bo.wav" ? 48000 : 0;
    EXPECT_GE(w.first_sound, start) << name;
    EXPECT_LT(w.first_sound, start + 2400) << name;
  }
  EXPECT_EQ(sox_stat(f / "Bo.wav", 1, 0, 1).max, 0.0);

  // Each member before the fader; the backing track at unity; the instrument as played.
  expect_tone(f / "Ann.wav", 1, 440, kToneRms, 2, 3);
  expect_tone(f / "Bo.wav", 1, 660, kToneRms, 2, 3);
  expect_tone(f / "Bo.wav", 2, 660, kToneRms / 2, 2, 3);
  expect_tone(f / "伴奏.wav", 1, 1320, kToneRms, 2, 3);
  expect_tone(f / "伴奏.wav", 2, 1320, kToneRms, 2, 3);
  expect_tone(f / "我-成員.wav", 1, kOwnHz, 0.25 / std::sqrt(2.0), 2, 3);
  expect_tone(f / "我-成員.wav", 2, kOwnHz, 0.125 / std::sqrt(2.0), 2, 3);

  // The mix as heard: every source after its fader, the instrument unchanged;
  // neither the click the recording does not take nor the own returned stream.
  const double right_share[3] = {0, 1.0, 0.5};
  for (const int ch : {1, 2}) {
    expect_band(f / "混音.wav", ch, 440, kToneRms, 2, 3);
    expect_band(f / "混音.wav", ch, 660, kToneRms * kSix * right_share[ch], 2, 3);
    expect_band(f / "混音.wav", ch, kOwnHz, (ch == 1 ? 0.25 : 0.125) / std::sqrt(2.0), 2, 3);
    expect_band(f / "混音.wav", ch, 1320, kToneRms * kTwelve, 2, 3);
    expect_band(f / "混音.wav", ch, 1100, 0, 2, 3);
    expect_band(f / "混音.wav", ch, 1760, 0, 2, 3);
  }
  for (const auto& [name, ch] : channels) {
    for (int c = 1; c <= ch; ++c) expect_band(f / name, c, 1760, 0, 0, 3);
  }
}

// Only the mix: it still holds every member (the skipped one too) and the
// instrument, but not the room's click or another's backing track the plan
// leaves out, and never the own returned stream.
TEST(RecordContent, AMixOnlyPlanWritesOnlyTheMixOfEveryMember) {
  std::string why;
  if (peers_missing(why)) TOVA_PEER_MISSING() << why;
  Room room;
  room.streams = every_stream();
  room.session->room_view.set(room.view({member(kAnn, "Ann"), member(kBo, "Bo"), click_entry(), song_entry()}));
  room.start(R"({"me":false,"members":false,"pgm":false,"metronome":false,"mix":true,"skip":[2]})");
  room.wait_for([&] { return room.shared->files.load() == 1; }, "the mix track");
  room.play(2.0, {kAnn, kBo, kClick, kSong, kMe}, {2});
  const RecordingSummary summary = room.stop();

  EXPECT_EQ(summary.phase, RecordPhase::saved);
  EXPECT_EQ(summary.tracks, 1u);
  EXPECT_EQ(summary.dropped, 0u);
  ASSERT_EQ(room.files(), (std::vector<std::string>{"混音.wav"}));
  const std::filesystem::path mix = room.folder / "混音.wav";
  const WaveInfo w = python_wave(mix);
  EXPECT_EQ(w, (WaveInfo{2, 3, 48000, 2 * 48000, w.first_sound}));
  EXPECT_LT(w.first_sound, 2400);
  const double right_share[3] = {0, 1.0, 0.5};
  for (const int ch : {1, 2}) {
    expect_band(mix, ch, 440, kToneRms, 1, 2);
    expect_band(mix, ch, 660, kToneRms * kSix * right_share[ch], 1, 2);
    expect_band(mix, ch, kOwnHz, (ch == 1 ? 0.25 : 0.125) / std::sqrt(2.0), 1, 2);
    expect_band(mix, ch, 1100, 0, 1, 2);
    expect_band(mix, ch, 1320, 0, 1, 2);
    expect_band(mix, ch, 1760, 0, 1, 2);
  }
}

}  // namespace
}  // namespace record_content_tests
}  // namespace tova
