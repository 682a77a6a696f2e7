// The backing-track commands through the dispatcher, the player and its request
// slot, and loads of real files through the "pgm-load" thread.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/src/commands/dispatcher.h"
#include "engine/src/commands/pgm_commands.h"
#include "engine/src/pgm/pgm_load.h"
#include "engine/src/pgm/pgm_player.h"
#include "engine/src/ui/build_snapshot.h"
#include "engine/tests/command_test_support.h"
#include "engine/tests/file_test_support.h"
#include "engine/tests/session_test_support.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova {
namespace pgm_commands_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run;

// The id the test rooms give to this member. JSON arguments cannot use the constant, so the case
// that addresses the own shared song spells it out as "owner":3; change both together.
constexpr std::uint16_t YOU = 3;

// Builds a mono song at 48000 frames a second, so frames equal samples: 2 s gives 96000 and 10 s
// gives 480000, the lengths and positions the checks below compare with. The source keeps its
// default, which the first control case expects to be PgmSource::file.
PgmSong song_of(double seconds, std::string title = "Song") {
  PgmSong s;
  s.channels = 1;
  s.samples.assign(static_cast<std::size_t>(seconds * 48000), 1000);
  s.title = std::move(title);
  return s;
}

// A context in a room where the member is YOU, with the room's shared track.
struct InRoom {
  std::shared_ptr<EngineContext> ctx = test::lobby_context("PGMR22");
  // With false the session's room view stays unset, and the playing commands then answer that
  // there is no connection yet.
  explicit InRoom(bool room_state = true) {
    if (room_state) {
      RoomView view;
      view.you = YOU;
      ctx->session.load()->room_view.set(view);
    }
  }
  // Puts a song in the slot as if a load had just ended, without the loader thread. The load slot
  // is guarded by load_mutex, so the lock is taken here too.
  void queue(PgmSong song) {
    const std::lock_guard lock(ctx->pgm.load_mutex);
    ctx->pgm.load.queued = std::move(song);
  }
  // Replaces the track inside the session's SharedPgmSync and leaves the rest of that struct
  // alone. The local player is not touched, so a test can announce a song that is not installed
  // here, or one whose ids differ from the request's.
  void share(std::uint16_t owner, std::uint32_t song_id, double length_s = 60) {
    SharedPgm shared;
    shared.owner = owner;
    shared.song_id = song_id;
    shared.length_s = length_s;
    ctx->session.load()->shared_pgm.with([&](SharedPgmSync& s) { s.pgm = shared; });
  }
  // Needs a room made with its room view set: the optional is dereferenced without a check.
  void hide() {
    ctx->session.load()->room_view.with([](std::optional<RoomView>& v) { v->hidden = true; });
  }
  PgmState& pgm() { return ctx->pgm; }
};

// Runs one pgm.control command per table row and compares the reply, then the state. A null setup
// or check is skipped, a null message leaves the text unchecked, and an empty code stands for
// success with the reply {}.
TEST(PgmCommands, ControlCases) {
  struct Case {
    const char* what;
    std::function<void(InRoom&)> setup;
    const char* args;
    const char* code;     // empty: {}
    const char* message;
    std::function<void(InRoom&)> check;
  };
  // Leaves a 10 s song playing from the start. The flag is set after open_pgm_socket because
  // installing a song stops playing. In a fresh room this is the first install, so the song gets
  // id 1, which the shared-song case relies on.
  const auto playing_10s = [](InRoom& r) {
    ASSERT_EQ(open_pgm_socket(r.pgm(), song_of(10)), std::nullopt);
    r.pgm().active = true;
  };
  const Case cases[] = {
      {"take with discard false takes the queued song", [](InRoom& r) { r.queue(song_of(2, "Queued")); },
       R"({"take":true,"discard":false})", "", "",
       [](InRoom& r) {
         EXPECT_TRUE(r.pgm().active.load());
         // 2 s at 48000 frames a second; the first install in a fresh room also moves song_id to
         // 1.
         EXPECT_EQ(r.pgm().length.load(), 96000u);
         EXPECT_EQ(r.pgm().song_id.load(), 1u);
         EXPECT_EQ(r.pgm().installed.get(), (PgmTitle{"Queued", PgmSource::file}));
         EXPECT_GE(r.pgm().pump_socket(), 0);
         EXPECT_GE(r.pgm().player.lock()->socket, 0);
         EXPECT_TRUE(r.ctx->last_pgm_action.get().has_value());
         const std::lock_guard lock(r.pgm().load_mutex);
         EXPECT_FALSE(r.pgm().load.queued.has_value());
       }},
      {"take with unload false must come alone", [](InRoom& r) { r.queue(song_of(2)); },
       R"({"take":true,"unload":false})", "bad_command", "take、discard 要單獨送",
       [](InRoom& r) { EXPECT_EQ(r.pgm().length.load(), 0u); }},
      {"take and discard", nullptr, R"({"take":true,"discard":true})", "bad_command", "take、discard 要單獨送", nullptr},
      {"discard with seek", nullptr, R"({"discard":true,"seek":3})", "bad_command", "take、discard 要單獨送", nullptr},
      {"take without a queued song", nullptr, R"({"take":true})", "failed", "沒有待播放的歌", nullptr},
      {"discard drops the queued song while the player plays on",
       [&](InRoom& r) {
         playing_10s(r);
         r.queue(song_of(1));
       },
       R"({"discard":true,"take":false})", "", "",
       [](InRoom& r) {
         EXPECT_TRUE(r.pgm().active.load());
         // Still the 10 s song: the queued one would have made this 48000.
         EXPECT_EQ(r.pgm().length.load(), 480000u);
         const std::lock_guard lock(r.pgm().load_mutex);
         EXPECT_FALSE(r.pgm().load.queued.has_value());
       }},
      {"seek 1e9 goes to the end", playing_10s, R"({"seek":1e9})", "", "",
       [](InRoom& r) { EXPECT_EQ(r.pgm().position.load(), 480000u); }},
      {"seek -5 goes to the start",
       [&](InRoom& r) {
         playing_10s(r);
         // Starts away from 0, so that the check proves the seek moved the player.
         r.pgm().position = 1000;
       },
       R"({"seek":-5})", "", "", [](InRoom& r) { EXPECT_EQ(r.pgm().position.load(), 0u); }},
      {"owner without song_id moves the local player", playing_10s, R"({"owner":7,"seek":2.5})", "", "",
       [](InRoom& r) { EXPECT_EQ(r.pgm().position.load(), 120000u); }},
      {"play false pauses", playing_10s, R"({"play":false})", "", "",
       [](InRoom& r) { EXPECT_FALSE(r.pgm().active.load()); }},
      {"play at the end starts again",
       [&](InRoom& r) {
         // The state of a song that has run out: stopped, with the position equal to the length.
         // Play has to go back to frame 0 here, as there is nothing left to play from 480000.
         playing_10s(r);
         r.pgm().active = false;
         r.pgm().position = 480000;
       },
       R"({"play":true})", "", "",
       [](InRoom& r) {
         EXPECT_TRUE(r.pgm().active.load());
         EXPECT_EQ(r.pgm().position.load(), 0u);
       }},
      {"unload then play finds no song", playing_10s, R"({"unload":true,"play":true})", "", "",
       [](InRoom& r) {
         // Unload takes effect before play within one command, so play finds no song. That is not
         // an error: the reply is still {} and the player stays stopped.
         EXPECT_FALSE(r.pgm().active.load());
         EXPECT_EQ(r.pgm().length.load(), 0u);
         EXPECT_EQ(r.pgm().position.load(), 0u);
         EXPECT_EQ(r.pgm().installed.get(), std::nullopt);
         // Unloading takes a song id as well: 1 was the 10 s song, 2 is the empty player. A
         // request that still names song 1 therefore no longer matches.
         EXPECT_EQ(r.pgm().song_id.load(), 2u);
         EXPECT_GE(r.pgm().pump_socket(), 0) << "unloading keeps the socket";
       }},
      {"an empty object only announces", nullptr, "{}", "", "", nullptr},
      {"shared track without seek or play", nullptr, R"({"owner":5,"song_id":9,"seek":null})", "failed",
       "要給跳到第幾秒(seek)或播放 / 暫停(play)", nullptr},
      {"no shared track", nullptr, R"({"owner":5,"song_id":9,"play":true})", "failed", "現在沒有共享的伴奏", nullptr},
      {"a stale song id", [](InRoom& r) { r.share(5, 10); }, R"({"owner":5,"song_id":9,"play":true})", "failed",
       "伴奏已經換歌了,請再試一次", nullptr},
      {"another owner", [](InRoom& r) { r.share(6, 9); }, R"({"owner":5,"song_id":9,"play":true})", "failed",
       "伴奏已經換歌了,請再試一次", nullptr},
      {"hidden members cannot control others' tracks",
       [](InRoom& r) {
         // The shared track matches the request's owner and song id, so being hidden is the one
         // reason left for the command to fail.
         r.share(5, 9);
         r.hide();
       },
       R"({"owner":5,"song_id":9,"play":true})", "failed", "隱身中不能控制別人的伴奏,先現身", nullptr},
      {"a request for another member's track waits, clamped to its length", [](InRoom& r) { r.share(5, 9, 30); },
       R"({"owner":5,"song_id":9,"seek":99,"play":false})", "", "",
       [](InRoom& r) {
         const std::lock_guard lock(r.pgm().request_mutex);
         ASSERT_TRUE(r.pgm().requests.pending.has_value());
         // The wanted 99 s is cut to the track's 30 s before the request is stored, and play false
         // travels in the same request. The request waits in the slot under request_mutex until
         // pending_seek_message turns it into a message.
         EXPECT_EQ(*r.pgm().requests.pending, (PgmRequest{true, 30.0, 9, 1, 5, false}));
       }},
      {"a negative length from the relay counts as 0", [](InRoom& r) { r.share(5, 9, -4); },
       R"({"owner":5,"song_id":9,"seek":12})", "", "",
       [](InRoom& r) {
         const std::lock_guard lock(r.pgm().request_mutex);
         ASSERT_TRUE(r.pgm().requests.pending.has_value());
         // With the length taken as 0 the allowed range is just 0, so the wanted 12 s becomes 0.0
         // and not -4.
         EXPECT_EQ(r.pgm().requests.pending->seconds, 0.0);
       }},
      {"the own shared song seeks here",
       [&](InRoom& r) {
         // Installs song 1 here and announces the same song under this member's own id. Owner and
         // song id then both match the local player, so the command moves it directly to 4 * 48000
         // = 192000 and leaves no request waiting.
         playing_10s(r);
         r.share(YOU, 1, 10);
       },
       R"({"owner":3,"song_id":1,"seek":4})", "", "",
       [](InRoom& r) {
         EXPECT_EQ(r.pgm().position.load(), 192000u);
         const std::lock_guard lock(r.pgm().request_mutex);
         EXPECT_FALSE(r.pgm().requests.pending.has_value());
       }},
      {"owner out of range", nullptr, R"({"owner":70000,"song_id":1,"play":true})", "bad_command", nullptr, nullptr},
      {"play not a boolean", nullptr, R"({"play":1})", "bad_command", nullptr, nullptr},
      {"a key given twice", nullptr, R"({"seek":1,"seek":2})", "bad_command", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new room for each row, so song ids and request numbers start over and no row depends on
    // the one before it.
    InRoom room;
    if (c.setup) c.setup(room);
    const CommandResult r = run(*room.ctx, "pgm.control", c.args);
    if (std::string_view(c.code).empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->dump(), "{}");
    } else {
      // Must stop the test on success, because error() below may be read only when there is no
      // value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.code);
      if (c.message != nullptr) {
        EXPECT_EQ(r.error().message, c.message);
      }
    }
    // Runs after refused commands too, which is how a row shows that a refusal changed nothing.
    if (c.check) c.check(room);
  }
}

TEST(PgmCommands, OutsideARoomPlayingFails) {
  InRoom lobby(false);
  // A song is installed so that play cannot fail for want of one. For take nothing is queued, yet
  // the answer is still about the connection, so that check comes before the look into the queue.
  ASSERT_EQ(open_pgm_socket(lobby.pgm(), song_of(1)), std::nullopt);
  for (const char* args : {R"({"play":true})", R"({"take":true})"}) {
    const CommandResult r = run(*lobby.ctx, "pgm.control", args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "還沒連上伺服器");
  }
  EXPECT_FALSE(lobby.pgm().active.load());
  const CommandResult shared = run(*lobby.ctx, "pgm.control", R"({"owner":1,"song_id":1,"play":true})");
  EXPECT_EQ(shared.error().message, "還沒連上伺服器");
}

TEST(PgmRequests, NumbersAndAnnouncements) {
  PgmState pgm;
  ASSERT_EQ(open_pgm_socket(pgm, song_of(10, std::string(100, 'T'))), std::nullopt);
  const std::uint32_t id = pgm.song_id.load();
  // 5 then 4: the older request is ignored.
  EXPECT_TRUE(apply_seek_request(pgm, 1, PgmSeek{id, 5, 1.0, std::nullopt}));
  // Request 4 is older than the accepted 5, so it returns false and the position stays at 1.0 s,
  // frame 48000, instead of moving to 96000.
  EXPECT_FALSE(apply_seek_request(pgm, 1, PgmSeek{id, 4, 2.0, std::nullopt}));
  EXPECT_EQ(pgm.position.load(), 48000u);
  // 0 is newer than 0xFFFFFFFF.
  {
    const std::lock_guard lock(pgm.request_mutex);
    // Puts the last accepted number two steps before the wrap, so the next two requests cross it.
    // The block ends the lock before they are applied.
    pgm.requests.seek_ack = 0xFFFFFFFEu;
  }
  EXPECT_TRUE(apply_seek_request(pgm, 1, PgmSeek{id, 0xFFFFFFFFu, 3.0, std::nullopt}));
  // Request numbers compare modulo 2^32: 0 minus 0xFFFFFFFF is 1, so 0 is one step newer. A plain
  // greater-than would refuse every request after the wrap. The true also starts the player, and
  // 4.0 s is frame 192000.
  EXPECT_TRUE(apply_seek_request(pgm, 1, PgmSeek{id, 0, 4.0, true}));
  EXPECT_EQ(pgm.position.load(), 192000u);
  EXPECT_TRUE(pgm.active.load());
  // Each announcement takes the next sequence number; the title is cut to 80.
  const auto first = pgm_state_message(pgm, YOU, 1);
  const auto second = pgm_state_message(pgm, YOU, 1);
  EXPECT_EQ(second.get_if<msg::PgmUpdate>()->seq, first.get_if<msg::PgmUpdate>()->seq + 1);
  // This 0 is the number of the request just applied after the wrap, echoed back to its sender.
  EXPECT_EQ(first.get_if<msg::PgmUpdate>()->seek_ack, 0u);
  EXPECT_EQ(first.get_if<msg::PgmUpdate>()->pgm->music, std::string(80, 'T'));
  // A new song starts the acknowledgements afresh.
  ASSERT_EQ(open_pgm_socket(pgm, song_of(1)), std::nullopt);
  EXPECT_FALSE(pgm.active.load()) << "installing stops playing";
  EXPECT_EQ(pgm_state_message(pgm, YOU, 1).get_if<msg::PgmUpdate>()->seek_ack, 0u);
  // Unloaded: the announcement carries no track.
  ASSERT_EQ(open_pgm_socket(pgm, std::nullopt), std::nullopt);
  EXPECT_FALSE(pgm_state_message(pgm, YOU, 1).get_if<msg::PgmUpdate>()->pgm.has_value());
  EXPECT_GE(pgm.pump_socket(), 0);
}

TEST(PgmRequests, ARequestIsRepeatedUntilTheSyncAcknowledgesIt) {
  InRoom room;
  room.share(5, 9, 30);
  ASSERT_TRUE(run(*room.ctx, "pgm.control", R"({"owner":5,"song_id":9,"seek":3})").has_value());
  // A stored request belongs to the connection it was made on; the same generation is passed to
  // pending_seek_message and pgm_sync_ack so that they act on it.
  const std::uint64_t connection = room.ctx->session.load()->generation;
  for (int i = 0; i < 3; ++i) {
    // Asking for the message does not use the request up: each round yields the same number 1, and
    // play stays empty because the command gave none. So a lost message can simply be sent again.
    EXPECT_EQ(pending_seek_message(room.pgm(), connection), Control(msg::SeekPgm{5, 9, 1, 3.0, std::nullopt}));
    // Same owner and song as the request, so the sync offers no change of track as a reason to
    // drop it; what is left to decide is the acknowledgement.
    SharedPgm shared;
    shared.owner = 5;
    shared.song_id = 9;
    pgm_sync_ack(room.pgm(), connection, std::nullopt, shared);  // a sync without its acknowledgement
  }
  SharedPgm shared;
  shared.owner = 5;
  shared.song_id = 9;
  // The acknowledged number equals the request's, which ends the repeating.
  pgm_sync_ack(room.pgm(), connection, 1, shared);
  EXPECT_EQ(pending_seek_message(room.pgm(), connection), std::nullopt);
}

// ---------------------------------------------------------------------------
// pgm.load_file and the loader thread.

bool run_line(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

// Runs loads through the real loader thread and converter. A test starts a load, waits in settle()
// until the slot is no longer loading, then examines a copy of it from slot().
class PgmLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) TOVA_PEER_MISSING() << "no ffmpeg";
    if (std::system("command -v sox >/dev/null 2>&1") != 0) TOVA_PEER_MISSING() << "no sox";
  }
  // Waits until no load is under way (generous: a loaded machine converts slowly).
  void settle() {
    // Polls, because the load ends on another thread. The lock is held just for the look and
    // released before each sleep, or the loader could not store its result.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        const std::lock_guard lock(room_.pgm().load_mutex);
        if (!room_.pgm().load.loading.has_value()) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the load never ended";
  }
  // Copies the slot under its lock so that tests can compare it without holding the mutex. The
  // queued song is copied, not moved, so looking at it leaves it there for a later take. Two calls
  // give two separate snapshots.
  PgmState::LoadSlot slot() {
    const std::lock_guard lock(room_.pgm().load_mutex);
    PgmState::LoadSlot copy;
    copy.loading = room_.pgm().load.loading;
    copy.error = room_.pgm().load.error;
    copy.generation = room_.pgm().load.generation;
    if (room_.pgm().load.queued) copy.queued = *room_.pgm().load.queued;
    return copy;
  }

  InRoom room_;
  test::TempFolder files_;
  // Last, so that the other members are made under the TMPDIR before it.
  test::TempTmpdir tmp_;
};

TEST_F(PgmLoading, RealFilesQueueWithTheirTitleSourceAndGain) {
  // A file name that reads like an ffmpeg option. It has no extension, so the line that makes it
  // must name the format with -f flac, and it becomes the song's title when the command gives no
  // name.
  const fs::path option_like = files_.path() / "-i";
  const fs::path quiet = files_.path() / "quiet.wav";
  ASSERT_TRUE(run_line("sox -n -r 44100 -c 2 -b 16 '" + quiet.string() + "' synth 3 sine 440 vol 0.02"));
  ASSERT_TRUE(run_line("ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -c:a flac -f flac '" +
                       option_like.string() + "'"));
  const struct {
    fs::path path;
    const char* args_tail;
    const char* title;
    PgmSource source;
  } cases[] = {
      {quiet, "", "quiet.wav", PgmSource::file},
      {option_like, R"(,"name":"  From YouTube  ","source":"youtube")", "  From YouTube  ", PgmSource::youtube},
      {option_like, R"(,"source":null)", "-i", PgmSource::file},
  };
  // The rows share one room, so each load replaces the song queued by the row before. The last row
  // leaves the song titled "-i", which is the one taken below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string args = R"({"path":")" + c.path.string() + "\"" + c.args_tail + "}";
    const CommandResult r = run(*room_.ctx, "pgm.load_file", args);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The command returns before the conversion is done, so the slot can be judged only after this
    // wait.
    settle();
    const auto s = slot();
    EXPECT_EQ(s.error, std::nullopt);
    ASSERT_TRUE(s.queued.has_value());
    EXPECT_EQ(s.queued->title, c.title);
    EXPECT_EQ(s.queued->source, c.source);
    // Both files last 3 s, so 3 * 48000 = 144000 frames are expected. The quiet file has 132300
    // frames at 44100 Hz, well outside the tolerance of 2000, so this also shows that it was
    // resampled.
    EXPECT_NEAR(static_cast<double>(s.queued->frames()), 144000.0, 2000.0);
    // The loader's temporary files must be gone by the time the slot stops loading.
    EXPECT_TRUE(tmp_.empty());
    if (c.path == quiet) {
      EXPECT_GT(s.queued->level, 1.5f) << "a quiet track is lifted";
    }
    const PgmView view = build_snapshot(*room_.ctx, "test").pgm;
    ASSERT_TRUE(view.pending.has_value());
    EXPECT_EQ(view.pending->music, c.title);
  }
  // Taken and played: the snapshot's reader shows it.
  ASSERT_TRUE(run(*room_.ctx, "pgm.control", R"({"take":true})").has_value());
  const PgmView view = build_snapshot(*room_.ctx, "test").pgm;
  EXPECT_EQ(view.music, "-i");
  EXPECT_TRUE(view.playing);
  EXPECT_NEAR(view.length_s, 3.0, 0.05);
  // Taking moved the song from the slot to the player, so the snapshot no longer lists it as
  // waiting.
  EXPECT_EQ(view.pending, std::nullopt);
}

TEST_F(PgmLoading, BadFilesLeaveTheirTextInTheSlotAndTheLog) {
  const fs::path text = files_.path() / "notes.mp3";
  std::ofstream(text) << "not music\n";
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. The
  // load has to end with an error instead of hanging until settle() gives up.
  const fs::path fifo = files_.path() / "pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path hang = files_.path() / "hang.sh";
  // exec turns the shell into the sleep, so the converter is a single process and stopping it
  // leaves no child behind. Its 600 s far exceed both the 200 ms limit set for it and the 60 s of
  // settle().
  std::ofstream(hang) << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(hang, fs::perms::owner_all);
  const struct {
    const char* what;
    fs::path path;
    PgmConverter converter;
    std::string error;
  } cases[] = {
      {"text named .mp3", text, {}, std::string(PGM_UNREADABLE)},
      {"a FIFO without a writer", fifo, {}, std::string(PGM_UNREADABLE)},
      {"no converter", text, {files_.path() / "none", 5000ms}, std::string(PGM_NO_CONVERTER)},
      {"a converter that hangs", text, {hang, 200ms}, std::string(PGM_UNREADABLE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    room_.pgm().converter.set(c.converter);
    // Something must be queued beforehand, or an empty queue afterwards would prove nothing.
    room_.queue(song_of(1));
    ::testing::internal::CaptureStderr();
    const CommandResult r = run(*room_.ctx, "pgm.load_file", R"({"path":")" + c.path.string() + "\"}");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    settle();
    // Ends the capture after settle(), since the line comes from the loader thread. That thread
    // has to write it before it marks the load as ended.
    const std::string log = ::testing::internal::GetCapturedStderr();
    const auto s = slot();
    EXPECT_EQ(s.error, c.error);
    EXPECT_FALSE(s.queued.has_value()) << "a request empties the queue";
    EXPECT_NE(log.find("伴奏讀不了:" + c.error + "\n"), std::string::npos) << log;
    EXPECT_TRUE(tmp_.empty());
  }
}

TEST_F(PgmLoading, TheCommandChecksTheFileFirst) {
  const fs::path at_limit = files_.path() / "limit.mp3";
  const fs::path over = files_.path() / "over.mp3";
  std::ofstream(at_limit).close();
  std::ofstream(over).close();
  // 400 * 1024 * 1024 = 419430400 bytes is still allowed, one byte more is not. truncate needs an
  // existing file, hence the empty streams above, and it sets the size without writing the data.
  ASSERT_EQ(::truncate(at_limit.c_str(), 419'430'400), 0);
  ASSERT_EQ(::truncate(over.c_str(), 419'430'401), 0);
  const fs::path missing = files_.path() / "missing.mp3";
  // The row with the oversized file and an unknown source expects bad_command, so the arguments
  // are judged before the file is looked at. An empty message leaves the text unchecked.
  const struct {
    std::string args;
    const char* code;
    std::string message;
  } cases[] = {
      {R"({"path":")" + over.string() + "\"}", "failed", "檔案太大(最多 400 MB)"},
      {R"({"path":")" + missing.string() + "\"}", "failed",
       "讀不到「" + missing.string() + "」:No such file or directory"},
      {R"({"path":")" + over.string() + R"(","source":"mp3"})", "bad_command", ""},
      {R"({"name":"x"})", "bad_command", "參數不對:missing field `path`"},
      {R"({"path":5})", "bad_command", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandResult r = run(*room_.ctx, "pgm.load_file", c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(slot().generation, 0u) << "nothing started";
  }
  // Exactly 400 MiB starts loading (the temporary folder cannot be made here, so
  // the 400 MiB of zeros are not written anywhere).
  ::setenv("TMPDIR", (files_.path() / "no-such-folder").c_str(), 1);
  const CommandResult r = run(*room_.ctx, "pgm.load_file", R"({"path":")" + at_limit.string() + "\"}");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The command succeeded and took a generation; the failure to make the temporary folder comes
  // later, through the slot's error.
  EXPECT_EQ(slot().generation, 1u);
  settle();
  EXPECT_EQ(slot().error, std::string(PGM_TEMP_FAILED));
}

TEST_F(PgmLoading, OnlyTheNewestRequestDecidesTheSlot) {
  const fs::path a = files_.path() / "a.wav";
  const fs::path b = files_.path() / "b.wav";
  ASSERT_TRUE(run_line("sox -n -r 48000 -c 1 -b 16 '" + a.string() + "' synth 1 sine 300"));
  ASSERT_TRUE(run_line("sox -n -r 48000 -c 1 -b 16 '" + b.string() + "' synth 1 sine 600"));
  // A converter that takes its time, so the second request comes mid-conversion.
  const fs::path slow = files_.path() / "slow.sh";
  std::ofstream(slow) << "#!/bin/sh\nsleep 0.3\nexec ffmpeg \"$@\"\n";
  fs::permissions(slow, fs::perms::owner_all);
  room_.pgm().converter.set(PgmConverter{slow, 60s});

  // Points at the PgmState but shares ownership of the whole engine context. A worker holding such
  // a pointer keeps the engine alive, and the context's use count tells when the workers are done.
  auto pgm = std::shared_ptr<PgmState>(room_.ctx, &room_.ctx->pgm);
  const std::weak_ptr<EngineContext> alive = room_.ctx;
  ASSERT_EQ(spawn_pgm_load(pgm, "a.wav", PgmSource::file, a), std::nullopt);
  ASSERT_EQ(spawn_pgm_load(pgm, "b.wav", PgmSource::file, b), std::nullopt);
  // Gives up the test's own share. Otherwise the count could not fall to 1, the share held by
  // room_.
  pgm.reset();
  // Returns once the newest load is over, but the worker of the first may still be running. Hence
  // the wait on the use count below, after which a late result can no longer change the slot.
  settle();
  // Both workers end (they hold the engine), only the second song is queued.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (alive.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(alive.use_count(), 1);
  ASSERT_TRUE(slot().queued.has_value());
  EXPECT_EQ(slot().queued->title, "b.wav");

  // clear_pgm during a conversion leaves the slot empty afterwards.
  pgm = std::shared_ptr<PgmState>(room_.ctx, &room_.ctx->pgm);
  ASSERT_EQ(spawn_pgm_load(pgm, "a.wav", PgmSource::file, a), std::nullopt);
  pgm.reset();
  // The converter sleeps 0.3 s first, so this normally comes while the song is still being
  // converted.
  clear_pgm(room_.pgm());
  while (alive.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(alive.use_count(), 1);
  const auto s = slot();
  EXPECT_FALSE(s.queued.has_value());
  EXPECT_EQ(s.loading, std::nullopt);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_TRUE(tmp_.empty());

  // A result that comes back to a newer generation is dropped with its line.
  ::testing::internal::CaptureStderr();
  // Called directly, so it runs on this thread and the captured text is complete when it returns.
  // The generation is one behind the slot's, so the finished song counts as outdated.
  load_pgm_file(PgmLoadRequest{a, "a.wav", PgmSource::file, std::shared_ptr<PgmState>(room_.ctx, &room_.ctx->pgm),
                               slot().generation - 1});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "伴奏準備好時已經取消或換了另一首:丟掉\n");
  EXPECT_FALSE(slot().queued.has_value());
}

// A load that fails by running out of memory (the file is read whole, and the
// child it runs in has 16 MB to spare for its 64 MB) ends in the slot as its
// error, rather than leaving the slot loading for ever.
TEST_F(PgmLoading, ALoadThatRunsOutOfMemoryIsTheSlotsError) {
  const fs::path big = files_.path() / "big.mp3";
  std::ofstream(big).close();
  ASSERT_EQ(::truncate(big.c_str(), 64 << 20), 0);
  auto pgm = std::shared_ptr<PgmState>(room_.ctx, &room_.ctx->pgm);
  bool capped = true;
  // The body runs in a child process, so it reports by number: 0 for the expected error, 1 if the
  // load did not start, 2 if it ended in another way, 3 if it was still loading at the deadline.
  const int result = test::run_with_memory_room(
      16u << 20,
      [&] {
        if (spawn_pgm_load(pgm, "big.mp3", PgmSource::file, big).has_value()) return 1;
        // Ends at once when the load reports; the deadline only bounds a fault.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
          {
            const std::lock_guard lock(room_.pgm().load_mutex);
            if (!room_.pgm().load.loading.has_value()) {
              // A load that ended without an error gives 2 as well, since an empty optional never
              // equals a string.
              return room_.pgm().load.error == std::string(PGM_OUT_OF_MEMORY) ? 0 : 2;
            }
          }
          std::this_thread::sleep_for(1ms);
        }
        return 3;  // still loading
      },
      &capped);
  // Comes before the result is judged: without the cap the load has memory enough, and its outcome
  // says nothing about running out.
  if (!capped) GTEST_SKIP() << "no address-space limit under the sanitizers";
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace pgm_commands_tests
}  // namespace tova
