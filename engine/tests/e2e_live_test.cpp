// The live broadcast with two whole engines: the relay makes A the room's mixer,
// A's engine cuts the room's mix into segments in its live folder (set the way a
// developer's run sets it, TOVALUNE_LIVE_DIR), real players read them back as B's
// tone, and the room taking the mix away stops the push.
//
// The null driver gives every engine the same 440 Hz input, so B's tone cannot be
// told from A's by its pitch. A mutes its input instead: its own track in the
// broadcast is then silence, and the tone in A's segments can only be B's, which
// the segments' level rows confirm source by source.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tests/e2e_rig.h"

namespace tova::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStream = "e2e-live";
constexpr std::uint32_t kEpoch = 3;
// Frames of one 4-s segment at 48 kHz, and the pre-skip a decoder drops from the
// stream's start.
constexpr std::size_t kSegmentFrames = 192000;
constexpr std::size_t kPreSkip = 120;

// A private folder, removed with everything in it at the end.
class LiveFolder {
 public:
  LiveFolder() {
    std::string templ = (fs::temp_directory_path() / "tova-e2e-live-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~LiveFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  LiveFolder(const LiveFolder&) = delete;
  LiveFolder& operator=(const LiveFolder&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }
  // Where the folder target puts the stream's segments, under their names.
  [[nodiscard]] fs::path stream() const { return path_ / "live" / kStream; }
  [[nodiscard]] fs::path init() const { return stream() / "s" / (std::to_string(kEpoch) + "-init.mp4"); }
  [[nodiscard]] fs::path media(std::uint32_t index) const {
    return stream() / "s" / (std::to_string(kEpoch) + "-" + std::to_string(index) + ".m4s");
  }

  // The indexes of the media segments of the epoch there now (every file, so a
  // stray one shows too: -1 for a name that is not one of them).
  [[nodiscard]] std::vector<long> media_indexes() const {
    std::vector<long> found;
    std::error_code ec;
    const std::string prefix = std::to_string(kEpoch) + "-";
    for (const auto& entry : fs::directory_iterator(stream() / "s", ec)) {
      const std::string name = entry.path().filename().string();
      if (name == init().filename().string()) continue;
      const bool media = name.rfind(prefix, 0) == 0 && name.ends_with(".m4s");
      const std::string digits = media ? name.substr(prefix.size(), name.size() - prefix.size() - 4) : "";
      const bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit);
      found.push_back(numeric ? std::stol(digits) : -1);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  fs::path path_;
};

std::string list_text(const std::vector<long>& v) {
  std::string out;
  for (const long i : v) out += (out.empty() ? "" : ",") + std::to_string(i);
  return "[" + out + "]";
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files one after the other in `out`, as a player reads init and segments.
void join_files(const fs::path& out, const std::vector<fs::path>& parts) {
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  for (const fs::path& part : parts) {
    const std::vector<std::uint8_t> bytes = read_bytes(part);
    o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int rc = ::pclose(p);
    if (status != nullptr) *status = rc;
  }
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The left channel of `file` as ffmpeg decodes it; what ffmpeg said when it fails.
std::vector<float> decode_left(const fs::path& file, const fs::path& scratch, std::string& said) {
  const fs::path raw = scratch / "decoded.f32";
  int status = -1;
  said = run("ffmpeg -v error -nostdin -y -i " + quoted(file) + " -f f32le -ac 2 " + quoted(raw), &status);
  if (status != 0) return {};
  const std::vector<std::uint8_t> bytes = read_bytes(raw);
  std::vector<float> left(bytes.size() / 8);
  for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], bytes.data() + 8 * i, 4);
  return left;
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The level rows of a media segment's levels box, the box that opens it: source
// id -> one byte per 100 ms slot (attenuation in whole dB below full scale, 255
// for silence). Empty when the segment has none.
std::map<std::uint16_t, std::vector<std::uint8_t>> level_rows(const std::vector<std::uint8_t>& seg) {
  std::map<std::uint16_t, std::vector<std::uint8_t>> rows;
  if (seg.size() < 27 || std::string(seg.begin() + 4, seg.begin() + 8) != "uuid") return rows;
  const std::size_t box = be32(seg, 0);
  const std::size_t slots = seg[25];
  const std::size_t sources = seg[26];
  for (std::size_t r = 0; r < sources; ++r) {
    const std::size_t at = 27 + r * (2 + slots);
    if (at + 2 + slots > std::min(box, seg.size())) break;
    rows[static_cast<std::uint16_t>((seg[at] << 8) | seg[at + 1])] =
        std::vector<std::uint8_t>(seg.begin() + long(at) + 2, seg.begin() + long(at + 2 + slots));
  }
  return rows;
}

// The segments A told the room it delivered ("segment_done" controls at the relay).
std::vector<long> reported_segments(World& world) {
  std::vector<long> seqs;
  for (const auto& text : world.member("ann").value("controls", json::array())) {
    const json c = json::parse(text.get<std::string>(), nullptr, false);
    if (c.is_object() && c.value("type", "") == "segment_done" && c.value("epoch", 0u) == kEpoch) {
      seqs.push_back(c.value("seq", -1L));
    }
  }
  return seqs;
}

// The frames A has received from the room so far, as its link report counts
// them: the engine's own measure of audio time passing in the room.
double received_by(EngineHost& host) { return host.latest("meters")["report"].value("received", 0.0); }

// The threads of a push running in the host: "push" and "push-upload".
std::size_t push_threads(const EngineHost& host) {
  const auto names = host.thread_names();
  return names.count("push") + names.count("push-upload");
}

// Frames of 64 samples a member sends in `seconds` of audio.
constexpr double frames_in(double seconds) { return seconds * 48000.0 / 64.0; }

TEST_F(TwoEngines, AsTheRoomsMixerAPushesBsToneToItsLiveFolderStopsWhenTheMixGoesAndResumesAfterWhereItStopped) {
  if (run("ffprobe -version && ffmpeg -version").find("ffmpeg version") == std::string::npos) {
    TOVA_PEER_MISSING() << "ffprobe and ffmpeg are not installed";
  }
  LiveFolder live;
  ASSERT_FALSE(live.path().empty()) << "no private folder";
  a_env["TOVALUNE_LIVE_DIR"] = live.path().string();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(meet());
  const std::uint16_t a_id = id_of("ann");
  const std::uint16_t b_id = id_of("bob");
  ASSERT_TRUE(a_id != 0 && b_id != 0) << world.members().dump();

  // A plays nothing of its own; B plays its tone into the room, and A hears it.
  EXPECT_EQ(outcome(a->call("input.mute", {{"on", true}})), "ok");
  EXPECT_EQ(outcome(b->call("audio.capture", {{"on", true}})), "ok");
  const auto hears_b = [b_id](const json& meters) {
    for (const auto& st : meters["report"].value("streams", json::array())) {
      if (st.value("source", 0) == b_id) return true;
    }
    return false;
  };
  ASSERT_TRUE(a->wait_latest("meters", hears_b, 30s)) << "ann's streams: " << a->latest("meters")["report"].dump();

  // The room's broadcast, told to both members: live, its mix in one epoch from
  // segment 0, and mixed by `mixer` (by no one when none).
  const auto broadcast = [&](std::optional<std::uint16_t> mixer) {
    json assignment = {{"cmd", "broadcast"}, {"room", kCode}, {"live", {{"stream", kStream}}},
                       {"mix", {{"epoch", kEpoch}, {"seq", 0}}}};
    if (mixer.has_value()) assignment["mixer"] = *mixer;
    const json told = world.relay.call(assignment);
    EXPECT_EQ(told.value("sent", 0), 2) << told.dump();
  };

  // The room goes live with A as its mixer.
  broadcast(a_id);
  const auto mixing = a->wait_latest(
      "state", [&](const json& s) { return s["room_state"].is_object() && s["room_state"].value("mixer", 0) == a_id; },
      20s);
  ASSERT_TRUE(mixing) << "ann's room: " << a->latest("state")["room_state"].dump() << "\n" << a->recent();
  EXPECT_EQ((*mixing)["room_state"]["live"].value("stream", ""), kStream);
  const std::string started_line = "開始推流 " + std::string(kStream) + "(紀元 " + std::to_string(kEpoch) + "、從第 0 段)";
  EXPECT_TRUE(test::wait_until([&] { return a->log_text().find(started_line) != std::string::npos; }, 20s))
      << "ann's log has no start line\n" << a->log_text().substr(0, 4000);

  // Three whole segments, 12 s of the room.
  std::vector<long> indexes;
  ASSERT_TRUE(test::wait_until(
      [&] {
        indexes = live.media_indexes();
        return std::count_if(indexes.begin(), indexes.end(), [](long i) { return i >= 0 && i <= 2; }) == 3;
      },
      90s))
      << "segments in " << live.stream() << ": " << list_text(indexes) << "\n" << a->recent();
  ASSERT_TRUE(fs::exists(live.init())) << live.init();

  // As a player reads them: init then the media segments, one Opus stream at
  // 48 kHz in stereo, whole (no frame missing between the segments).
  const fs::path whole = live.path() / "joined.mp4";
  join_files(whole, {live.init(), live.media(0), live.media(1), live.media(2)});
  EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of default=nw=1 " +
                quoted(whole)),
            "codec_name=opus\nsample_rate=48000\nchannels=2\n");
  std::string said;
  const std::vector<float> pcm = decode_left(whole, live.path(), said);
  ASSERT_EQ(pcm.size(), 3 * kSegmentFrames - kPreSkip) << said;
  // B's tone in each segment (its median period and 10 ms level, so a block
  // concealed on a loaded machine does not spoil it), at B's level: the room's
  // live mix is untouched, every source at 0 dB.
  for (std::size_t s = 0; s < 3; ++s) {
    const std::size_t from = s == 0 ? 48000 : s * kSegmentFrames - kPreSkip;  // the first second: the push starting
    const Tone tone = measure(std::vector<float>(pcm.begin() + long(from), pcm.begin() + long((s + 1) * kSegmentFrames - kPreSkip)), 48000);
    EXPECT_NEAR(tone.hz, kToneHz, 0.02 * kToneHz) << "segment " << s << ": " << tone_text(tone);
    EXPECT_NEAR(tone.db, kToneDb, 3.0) << "segment " << s << ": " << tone_text(tone);
    std::printf("segment %zu of A's broadcast: %s\n", s, tone_text(tone).c_str());
  }
  const std::vector<std::uint8_t> middle = read_bytes(live.media(1));
  // Source by source, as the segments' level rows tell it: B's tone 40 dB below
  // full scale over a whole segment (the median of its 40 slots: a stretch B's
  // stream went missing on a loaded machine is not the broadcast's fault), A's
  // own track silent in every slot, or absent.
  const auto rows = level_rows(middle);
  ASSERT_TRUE(rows.contains(b_id)) << "no level row for bob (" << b_id << ") in segment 1";
  std::vector<std::uint8_t> b_row = rows.at(b_id);
  ASSERT_EQ(b_row.size(), 40u) << json(b_row).dump();
  const std::string b_row_text = json(b_row).dump();
  std::nth_element(b_row.begin(), b_row.begin() + 20, b_row.end());
  EXPECT_NEAR(b_row[20], -kToneDb, 3.0) << "bob's levels: " << b_row_text;
  if (rows.contains(a_id)) {
    const auto& a_row = rows.at(a_id);
    EXPECT_EQ(std::count(a_row.begin(), a_row.end(), 255), long(a_row.size()))
        << "ann's own track is muted, yet its level row holds " << json(a_row).dump();
  }
  // Who plays, as the segment's timed metadata names them for the page that
  // shows the broadcast: both players of the room, under their room ids.
  const std::string middle_text(middle.begin(), middle.end());
  for (const auto& [id, name] : {std::pair{a_id, "ann"}, std::pair{b_id, "bob"}}) {
    const std::string entry = "{\"i\":" + std::to_string(id) + ",\"n\":\"" + name + "\"";
    const auto event = middle_text.find("\"k\":\"id\"");
    EXPECT_NE(middle_text.find(entry), std::string::npos)
        << "no " << entry << " in segment 1's metadata: "
        << (event == std::string::npos ? "(none)" : middle_text.substr(event, 300));
  }
  EXPECT_EQ(push_threads(*a), 2u) << "ann's threads: " << joined(a->thread_names());
  // And A told the room of what it delivered.
  std::vector<long> reported;
  EXPECT_TRUE(test::wait_until(
      [&] {
        reported = reported_segments(world);
        return std::find(reported.begin(), reported.end(), 2L) != reported.end();
      },
      20s))
      << "ann reported " << list_text(reported);

  // The room takes the mix away from A (still live): the push stops.
  broadcast(std::nullopt);
  const auto released = a->wait_latest(
      "state", [](const json& s) { return s["room_state"].is_object() && !s["room_state"].contains("mixer"); }, 20s);
  ASSERT_TRUE(released) << "ann's room: " << a->latest("state")["room_state"].dump();
  const std::string stopped_line = "停止推流 " + std::string(kStream) + "(紀元 " + std::to_string(kEpoch) + ")";
  ASSERT_TRUE(test::wait_until([&] { return a->log_text().find(stopped_line) != std::string::npos; }, 20s))
      << "ann's log has no stop line\n" << a->recent();
  // The push's threads end (they are detached: nothing else would tell).
  EXPECT_TRUE(test::wait_until([&] { return push_threads(*a) == 0; }, 20s))
      << "ann's threads after the stop: " << joined(a->thread_names());

  // A segment being written as the push stopped may still land; none after it.
  // How long is counted in the room's audio as A's engine receives it (a
  // stalled machine stalls that count too): a segment's worth first, then two
  // and a half more, in which a push still running would cut two.
  const auto wait_audio = [&](double seconds) {
    const double until = received_by(*a) + frames_in(seconds);
    return test::wait_until([&] { return received_by(*a) >= until; }, 120s);
  };
  ASSERT_TRUE(wait_audio(4.0)) << "ann's link stalled: " << a->latest("meters")["report"].dump();
  const std::vector<long> at_stop = live.media_indexes();
  const std::vector<long> reported_at_stop = reported_segments(world);
  ASSERT_TRUE(wait_audio(10.0)) << "ann's link stalled: " << a->latest("meters")["report"].dump();
  EXPECT_EQ(live.media_indexes(), at_stop) << "segments after the stop";
  EXPECT_EQ(reported_segments(world), reported_at_stop) << "segments reported after the stop";
  std::printf("segments %s written, %s reported before the push stopped\n", list_text(at_stop).c_str(),
              list_text(reported_at_stop).c_str());
  // Still in the room, and still hearing B.
  EXPECT_TRUE(hears_b(a->latest("meters"))) << a->latest("meters")["report"].dump();

  // The room gives the mix back: the push goes on in the same epoch after where
  // it stopped, never writing over a segment a listener may already hold.
  std::map<long, std::vector<std::uint8_t>> kept;
  for (const long i : at_stop) kept[i] = read_bytes(live.media(std::uint32_t(i)));
  const long newest_then = at_stop.empty() ? -1 : at_stop.back();
  broadcast(a_id);
  std::vector<long> later;
  ASSERT_TRUE(test::wait_until(
      [&] {
        later = live.media_indexes();
        return !later.empty() && later.back() > newest_then;
      },
      90s))
      << "segments after the mix came back: " << list_text(later) << "\n" << a->recent();
  const long resumed = *std::upper_bound(later.begin(), later.end(), newest_then);
  for (const auto& [i, bytes] : kept) {
    EXPECT_TRUE(read_bytes(live.media(std::uint32_t(i))) == bytes) << "segment " << i << " was written again";
  }
  // A new push: its own init, then the resumed segment, B's tone from the start.
  join_files(whole, {live.init(), live.media(std::uint32_t(resumed))});
  const std::vector<float> again = decode_left(whole, live.path(), said);
  ASSERT_EQ(again.size(), kSegmentFrames - kPreSkip) << said;
  const Tone tone = measure(std::vector<float>(again.begin() + 48000, again.end()), 48000);
  EXPECT_NEAR(tone.hz, kToneHz, 0.02 * kToneHz) << "segment " << resumed << ": " << tone_text(tone);
  EXPECT_NEAR(tone.db, kToneDb, 3.0) << "segment " << resumed << ": " << tone_text(tone);
  std::printf("the push resumed at segment %ld: %s\n", resumed, tone_text(tone).c_str());
}

}  // namespace
}  // namespace tova::e2e
