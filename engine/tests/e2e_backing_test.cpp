// The backing track between two whole engines: B loads a file and takes it, the
// room hears it on a link of its own, A, who does not own it, moves, pauses and
// plays it through the room, and it comes back to A after a relay restart.
//
// Every wait has a generous deadline (a loaded 2-core machine) and says what it
// saw when the deadline passes; nothing here sleeps a fixed time.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/tests/e2e_rig.h"
#include "engine/tests/file_test_support.h"

namespace tova::e2e {
namespace {

// The song: a first tone long enough that the seek comes while it still plays,
// then a second one the seek jumps into. Both at the same level, mono.
constexpr double kFirstHz = 660.0;
constexpr double kSecondHz = 990.0;
constexpr int kFirstSeconds = 120;
constexpr int kSecondSeconds = 30;
constexpr double kSongPeakDb = -20.0;
constexpr double kSeekTo = 125.0;  // five seconds into the second tone
constexpr double kTrackFaderDb = -10.0;

// The loudness ffmpeg reads in a file (integrated, LUFS; a mono file counted on
// both ears, as a member hears it), or none.
std::optional<double> integrated_loudness(const std::string& file) {
  const std::string out = command_output("ffmpeg -nostdin -hide_banner -nostats -i '" + file +
                                         "' -af ebur128=dualmono=true -f null - 2>&1");
  const auto at = out.rfind(" I:");
  if (at == std::string::npos) return std::nullopt;
  return std::atof(out.c_str() + at + 3);
}

// The gain the loader gives a song of loudness `lufs` and sample peak `peak`:
// toward -30 LUFS, at most +12 dB, its peak kept at 0.891 or below.
double levelling_db(double lufs, double peak) {
  double db = std::min(12.0, -30.0 - lufs);
  if (peak * std::pow(10.0, db / 20.0) > 0.891) db = 20.0 * std::log10(0.891 / peak);
  return db;
}

bool is_tone(const Tone& t, double hz, double db) {
  return std::abs(t.hz - hz) <= 0.02 * hz && std::abs(t.db - db) <= 3.0;
}

// The tone of the next `window` frames the tap records from now: a reading of
// the sound once it settled, not of the first window that passed a check.
Tone next_tone(JackTap& tap, std::size_t window = 9600) {
  const std::uint64_t from = tap.frames();
  if (!test::wait_until([&] { return tap.frames() >= from + window; }, 30s)) return Tone{};
  return measure(tap.last(window), tap.rate());
}

// A snapshot's own player (its `pgm`), and the room's shared track (the `pgm`
// of its room state); an empty object when there is none.
json own_track(const json& state) {
  const json t = state.is_object() ? state.value("pgm", json()) : json();
  return t.is_object() ? t : json::object();
}
json room_track(const json& state) {
  const json room = state.is_object() ? state.value("room_state", json()) : json();
  const json t = room.is_object() ? room.value("pgm", json()) : json();
  return t.is_object() ? t : json::object();
}

// B, on the null driver, plays the track; A, on the JACK server, hears it.
class BackingTrackOnJack : public TwoEnginesOnJack {
 protected:
  // The song file, and what A should hear of it at 0 dB on its fader.
  void make_song() {
    if (std::system("sox --version > /dev/null 2>&1") != 0) TOVA_PEER_MISSING() << "sox is not installed";
    if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) TOVA_PEER_MISSING() << "ffmpeg is not installed";
    ASSERT_FALSE(folder.path().empty());
    const std::string dir = folder.path().string();
    song = dir + "/合奏 伴奏.wav";
    const std::string synth = "sox -n -r 48000 -c 1 -b 16 '";
    const std::string gain = " gain " + std::to_string(kSongPeakDb);
    ASSERT_EQ(std::system((synth + dir + "/first.wav' synth " + std::to_string(kFirstSeconds) + " sine " +
                           std::to_string(kFirstHz) + gain)
                              .c_str()),
              0);
    ASSERT_EQ(std::system((synth + dir + "/second.wav' synth " + std::to_string(kSecondSeconds) + " sine " +
                           std::to_string(kSecondHz) + gain)
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("sox '" + dir + "/first.wav' '" + dir + "/second.wav' '" + song + "'").c_str()), 0);
    const std::optional<double> read = integrated_loudness(song);
    ASSERT_TRUE(read) << "ffmpeg read no loudness in " << song;
    lufs = *read;
    // The song levelled as B's loader levels it, and sent at that level
    // whatever B's own fader says.
    heard_db = kSongPeakDb + levelling_db(lufs, std::pow(10.0, kSongPeakDb / 20.0));
  }

  // B loads the file; it waits as B's pending song, then B takes it.
  void take_on_b() {
    const json loading = b->call("pgm.load_file", {{"path", song}});
    ASSERT_EQ(outcome(loading), "ok") << loading.dump();
    const auto pending = b->wait_latest(
        "state",
        [](const json& s) { return own_track(s)["pending"].is_object() || own_track(s)["error"].is_string(); }, 60s);
    ASSERT_TRUE(pending && own_track(*pending)["pending"].is_object())
        << "bob's track: " << own_track(b->latest("state")).dump() << "\n" << b->recent();
    const json taken = b->call("pgm.control", {{"take", true}});
    ASSERT_EQ(outcome(taken), "ok") << taken.dump() << "\n" << b->recent();
    const auto playing = b->wait_latest("state", [](const json& s) { return own_track(s)["playing"] == true; }, 20s);
    ASSERT_TRUE(playing) << "bob's track: " << own_track(b->latest("state")).dump();
    EXPECT_EQ(own_track(*playing).value("music", ""), "合奏 伴奏.wav");
    EXPECT_NEAR(own_track(*playing).value("length_s", 0.0), kFirstSeconds + kSecondSeconds, 0.1);
    song_id = own_track(*playing).value("song_id", 0u);
  }

  // The track in the room as a stream of its own, B's (by B's id as the relay
  // gives it now), and A's room showing it as B's, playing.
  void find_track_in_room() {
    json track;
    ASSERT_TRUE(test::wait_until(
        [&] {
          for (const auto& m : world.members()) {
            if (m["pgm"].is_object() && m["room"].is_string()) track = m;
          }
          return track.is_object();
        },
        30s))
        << "no track link in the room at the relay: " << world.members().dump() << "\n" << b->recent();
    b_id = id_of("bob");
    ASSERT_NE(b_id, 0) << world.members().dump();
    EXPECT_EQ(track["pgm"], (json{{"track", "music"}, {"of", b_id}})) << track.dump();
    track_id = track["id"].get<std::uint16_t>();
    const auto shown = a->wait_latest(
        "state",
        [&](const json& s) {
          const json t = room_track(s);
          return t.value("owner", 0) == b_id && t.value("song_id", 0u) == song_id && t.value("playing", false);
        },
        30s);
    ASSERT_TRUE(shown) << "ann's room track: " << room_track(a->latest("state")).dump() << "\n" << a->recent();
  }

  // Waits for A to hear the first tone on its JACK output at `db`; the reading
  // once it settled.
  Tone hear_first_tone(double db) {
    if (!tap) {
      tap = std::make_unique<JackTap>(jack->name());
      EXPECT_TRUE(tap->open()) << "the test's JACK client did not open";
      EXPECT_TRUE(test::wait_until([&] { return !tap->connect_first_output("tovalune").empty(); }, 20s))
          << "ann's output ports never appeared\n" << a->recent();
    }
    const auto [heard, tone] = wait_tone(*tap, [db](const Tone& t) { return is_tone(t, kFirstHz, db); }, 30s);
    EXPECT_TRUE(heard) << "ann hears " << tone_text(tone) << ", wanted " << kFirstHz << " Hz at " << db << " dBFS\n"
                       << a->recent() << "relay: " << world.members().dump();
    const Tone settled = next_tone(*tap);
    EXPECT_TRUE(is_tone(settled, kFirstHz, db)) << tone_text(settled) << ", wanted " << db << " dBFS";
    return settled;
  }

  // The scene up to A hearing B's track at 0 dB on A's fader.
  void play_the_track_to_a() {
    ASSERT_NO_FATAL_FAILURE(make_song());
    ASSERT_NO_FATAL_FAILURE(start(jack.get(), /*a_on_jack=*/true));
    ASSERT_NO_FATAL_FAILURE(meet());
    ASSERT_NO_FATAL_FAILURE(take_on_b());
    ASSERT_NO_FATAL_FAILURE(find_track_in_room());
    at_unity = hear_first_tone(heard_db);
    std::printf("B's track on A's output: %s (levelled from %.1f LUFS to %.1f dBFS)\n", tone_text(at_unity).c_str(),
                lufs, heard_db);
  }

  test::TempFolder folder{"tova-e2e-pgm"};
  std::string song;
  double lufs = 0;
  double heard_db = 0;
  std::uint32_t song_id = 0;
  std::uint16_t b_id = 0;
  std::uint16_t track_id = 0;
  Tone at_unity;
};

TEST_F(BackingTrackOnJack, BsTakenTrackReachesAAndAsRequestsSeekPauseAndPlayIt) {
  ASSERT_NO_FATAL_FAILURE(play_the_track_to_a());
  if (HasFailure()) return;
  // A's fader for the track moves what A hears of it by what it says.
  EXPECT_EQ(outcome(a->call("mixer.channel", {{"source", track_id}, {"db", kTrackFaderDb}})), "ok");
  const auto [lowered, lowered_tone] =
      wait_tone(*tap, [&](const Tone& t) { return is_tone(t, kFirstHz, heard_db + kTrackFaderDb); }, 20s);
  EXPECT_TRUE(lowered) << "after A's fader went to " << kTrackFaderDb << " dB: " << tone_text(lowered_tone);
  const Tone at_fader = next_tone(*tap);
  EXPECT_NEAR(at_fader.db - at_unity.db, kTrackFaderDb, 1.0) << tone_text(at_unity) << " then " << tone_text(at_fader);
  const double level_db = heard_db + (lowered ? kTrackFaderDb : 0.0);

  // A asks B to seek (A owns no track: a request to the owner, through the
  // room), and B's player moves into the second tone.
  const double before = own_track(b->latest("state")).value("position_s", 0.0);
  ASSERT_LT(before, kSeekTo - 10.0) << "the first tone ran out before the seek: the machine stalled for minutes";
  const json seek = a->call("pgm.control", {{"owner", b_id}, {"song_id", song_id}, {"seek", kSeekTo}});
  ASSERT_EQ(outcome(seek), "ok") << seek.dump() << "\n" << a->recent();
  const auto moved = b->wait_latest(
      "state", [](const json& s) { return own_track(s).value("position_s", 0.0) >= kSeekTo; }, 20s);
  ASSERT_TRUE(moved) << "bob's track stayed at " << own_track(b->latest("state")).dump() << "\nrelay's track: "
                     << world.relay.call({{"cmd", "shared_pgm"}, {"room", kCode}}).dump() << "\n" << b->recent();
  // Where the seek put it (a pass or two of playing later, not the old place
  // played on).
  EXPECT_LT(own_track(*moved).value("position_s", 0.0), kSeekTo + 30.0) << own_track(*moved).dump();
  EXPECT_EQ(own_track(*moved).value("playing", false), true) << own_track(*moved).dump();
  const json at_relay = world.relay.call({{"cmd", "shared_pgm"}, {"room", kCode}});
  ASSERT_FALSE(at_relay["seeks"].empty()) << at_relay.dump();
  EXPECT_EQ(at_relay["seeks"][0].value("seconds", 0.0), kSeekTo) << at_relay.dump();
  EXPECT_EQ(at_relay["seeks"][0].value("song_id", 0u), song_id) << at_relay.dump();
  // B's acknowledgement reaches A, whose request then stops: A's announcements
  // (each with its pgm_update) go on without the seek_pgm behind them.
  std::size_t seeks_sent = 0;
  const bool settled = test::wait_until(
      [&] {
        std::size_t updates_after = 0;
        seeks_sent = 0;
        for (const auto& text : world.member("ann").value("controls", json::array())) {
          const std::string type = json::parse(text.get<std::string>(), nullptr, false).value("type", "");
          if (type == "seek_pgm") {
            ++seeks_sent;
            updates_after = 0;
          }
          if (type == "pgm_update") ++updates_after;
        }
        return seeks_sent > 0 && updates_after >= 3;
      },
      30s);
  EXPECT_TRUE(settled) << "ann sent seek_pgm " << seeks_sent << " times and still sends it\n" << a->recent();
  // The room's view of the track follows, on A's side too.
  const auto followed = a->wait_latest(
      "state", [](const json& s) { return room_track(s).value("position_s", 0.0) >= kSeekTo; }, 20s);
  EXPECT_TRUE(followed) << "ann's room track: " << room_track(a->latest("state")).dump();

  // And what A hears follows: the second tone, at the same level.
  const auto [second, second_tone] =
      wait_tone(*tap, [&](const Tone& t) { return is_tone(t, kSecondHz, level_db); }, 20s);
  EXPECT_TRUE(second) << "after the seek ann hears " << tone_text(second_tone) << "\n" << a->recent();
  const Tone after_seek = next_tone(*tap);
  EXPECT_TRUE(is_tone(after_seek, kSecondHz, level_db)) << tone_text(after_seek) << ", wanted " << level_db << " dBFS";
  std::printf("after A's seek B's track stands at %.2f s; A hears %s\n",
              own_track(b->latest("state")).value("position_s", 0.0), tone_text(after_seek).c_str());

  // A pauses it the same way: B's player stops, and A's output goes quiet;
  // A's play starts it again where it stood.
  const json pause = a->call("pgm.control", {{"owner", b_id}, {"song_id", song_id}, {"play", false}});
  ASSERT_EQ(outcome(pause), "ok") << pause.dump();
  const auto paused = b->wait_latest("state", [](const json& s) { return own_track(s)["playing"] == false; }, 20s);
  ASSERT_TRUE(paused) << "bob's track after A's pause: " << own_track(b->latest("state")).dump() << "\n"
                      << b->recent();
  const auto [quiet, quiet_tone] = wait_tone(*tap, is_silent, 20s, 960);
  EXPECT_TRUE(quiet) << "after the pause ann hears " << tone_text(quiet_tone);
  const double paused_at = own_track(*paused).value("position_s", 0.0);
  const json resume = a->call("pgm.control", {{"owner", b_id}, {"song_id", song_id}, {"play", true}});
  ASSERT_EQ(outcome(resume), "ok") << resume.dump();
  const auto resumed = b->wait_latest("state", [](const json& s) { return own_track(s)["playing"] == true; }, 20s);
  ASSERT_TRUE(resumed) << "bob's track after A's play: " << own_track(b->latest("state")).dump();
  EXPECT_GE(own_track(*resumed).value("position_s", 0.0), paused_at) << "restarted instead of resumed";
  const auto [again, again_tone] =
      wait_tone(*tap, [&](const Tone& t) { return is_tone(t, kSecondHz, level_db); }, 20s);
  EXPECT_TRUE(again) << "after A's play ann hears " << tone_text(again_tone) << "\n" << a->recent();
}

// The relay restarts while B's track plays: both members check in again, the
// track's link joins again under B's new key, and A hears the track again,
// which played on at B meanwhile.
TEST_F(BackingTrackOnJack, AfterARelayRestartTheTrackComesBackToA) {
  ASSERT_NO_FATAL_FAILURE(play_the_track_to_a());
  if (HasFailure()) return;
  const double before = own_track(b->latest("state")).value("position_s", 0.0);
  const std::size_t tickets_before = world.tickets();
  const auto restarted = std::chrono::steady_clock::now();
  world.relay.call({{"cmd", "forget_keys"}});
  // The relay passes nothing on meanwhile: A's output goes quiet, so what A
  // hears afterwards came the new way.
  const auto [quiet, quiet_tone] = wait_tone(*tap, is_silent, 20s, 960);
  EXPECT_TRUE(quiet) << "after the restart ann still hears " << tone_text(quiet_tone);
  EXPECT_TRUE(test::wait_until([&] { return world.tickets() >= tickets_before + 2; }, 30s))
      << world.tickets() - tickets_before << " new tickets\n" << a->recent() << b->recent();
  ASSERT_NO_FATAL_FAILURE(find_track_in_room());
  const Tone back = hear_first_tone(heard_db);
  std::printf("%.2f s after the relay restarted A hears B's track again: %s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count(),
              tone_text(back).c_str());
  const json own = own_track(b->latest("state"));
  EXPECT_EQ(own.value("playing", false), true) << own.dump();
  EXPECT_GT(own.value("position_s", 0.0), before) << "B's track started over: " << own.dump();
}

}  // namespace
}  // namespace tova::e2e
