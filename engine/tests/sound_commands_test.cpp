// The metronome, tap and sound commands through the engine's table: what the
// output callback then plays (one chime for two requests, the test tone over
// a chime, a tap through a strip turned back up), the "no_audio" refusals
// before any opening and after a give-up, and the metronome change as the
// relay double reads it for each account, seat and view.

#include "engine/src/commands/audio_commands.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/api/api.h"
#include "engine/src/chimes/chimes.h"
#include "engine/src/session/member_mixes.h"
#include "engine/src/session/session.h"
#include "engine/tests/command_test_support.h"
#include "engine/tests/output_rig.h"
#include "engine/tests/room_test_support.h"
#include "engine/tests/session_test_support.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace sound_commands_tests {
namespace {

using nlohmann::json;
using test::outcome;
using test::run;

// Starts outside a room. The tap test sets `in_room` back to true, because it wants to hear its
// click through the room mix.
struct Rig : test::OutputRig {
  std::vector<float> out;

  Rig() { ctx->in_room = false; }
  // One output call of `frames` stereo frames, inside the real-time guard.
  void call(std::size_t frames = 64) {
    // Filled with full scale, not zeros, so a frame the callback leaves unwritten cannot pass for
    // silence.
    out.assign(frames * 2, 1.0f);
    {
      // The guard's scope ends right after the callback. The assignment above may allocate, so it
      // stays outside.
      rt_guard::ExpectRealtimeSafe rt;
      cb->call(out, std::nullopt);
    }
    // Multiplying before dividing keeps the precision: 64 frames come to 1,333,333 ns, the
    // fraction dropped.
    clock.advance(std::chrono::nanoseconds(frames * 1'000'000'000ull / 48000));
  }
};

TEST(SoundCommands, TheOutputCallbackPlaysOneSoundForSeveralRequests) {
  const Chimes reference(48000);
  struct Case {
    const char* name;
    std::vector<const char*> commands;
    std::size_t chime;  // index of the sound heard
  };
  // The sound at index 3 wins over the one at index 0 whichever was asked for first, so the order
  // of the commands does not matter.
  const Case cases[] = {
      {"two chimes", {"chime", "chime"}, 0},
      {"chime then test tone", {"chime", "audio.test_tone"}, 3},
      {"test tone then chime", {"audio.test_tone", "chime"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // No device is opened in this test. The flag alone makes the commands accept.
    rig.ctx->audio_open.store(true);
    for (const char* cmd : c.commands) EXPECT_EQ(outcome(run(*rig.ctx, cmd, "[1]")), "ok {}");
    rig.call();
    // The output is interleaved, so `2 * i` picks the left channel. Two sounds mixed together
    // would differ from the single reference here.
    for (std::size_t i = 0; i < 64; ++i) ASSERT_FLOAT_EQ(rig.out[2 * i], reference.chime(c.chime)[i]) << i;
    // One callback takes the whole request, so the next block does not start the sound again.
    EXPECT_EQ(rig.ctx->chime_request.load(), 0u);
  }
}

TEST(SoundCommands, NoAudioBeforeAnOpeningAndAfterAGiveUp) {
  Rig rig;
  // A failed opening or a give-up leaves the last description behind.
  rig.ctx->audio_info.set(AudioInfo{});
  // The description set above is still there, so the refusals below must come from this flag and
  // not from a missing description.
  rig.ctx->audio_open.store(false);
  // A chime already waiting shows whether a refused test tone overwrites the request.
  rig.ctx->chime_request.store(1);
  EXPECT_EQ(outcome(run(*rig.ctx, "audio.test_tone")), "no_audio 錄音介面還沒打開,放不了測試音");
  EXPECT_EQ(outcome(run(*rig.ctx, "audio.time_warning", "{}")), "no_audio 錄音介面還沒打開,放不了提示音");
  EXPECT_EQ(rig.ctx->chime_request.load(), 1u) << "the pending chime stays";
  EXPECT_EQ(rig.ctx->time_warning_request.load(), 0u);

  rig.ctx->audio_open.store(true);
  EXPECT_EQ(outcome(run(*rig.ctx, "audio.time_warning", "{}")), "ok {}");
  // The command only raises the request. The callback below renders the sound and puts the request
  // back to 0.
  EXPECT_EQ(rig.ctx->time_warning_request.load(), 1u);
  rig.call();
  EXPECT_EQ(rig.ctx->time_warning_request.load(), 0u);
  EXPECT_NE(*std::max_element(rig.out.begin(), rig.out.end()), 0.0f);
}

TEST(SoundCommands, ATapTurnsASilentMetronomeStripBackUp) {
  struct Case {
    MixWord before;
    MixWord after;
  };
  // A tap raises -60 to 0 dB and clears the first flag, but leaves a gain such as -12 or -6 alone.
  // The second flag and the last two numbers pass through unchanged, as in the second row, where
  // true and 10 survive.
  const Case cases[] = {
      {MixWord::make(-60, false, false, 20, 0), MixWord::make(0, false, false, 20, 0)},
      {MixWord::make(-60, true, true, 0, 10), MixWord::make(0, false, true, 0, 10)},
      {MixWord::make(-12, true, false, 0, 0), MixWord::make(-12, false, false, 0, 0)},
      {MixWord::make(-6, false, false, -50, 0), MixWord::make(-6, false, false, -50, 0)},
  };
  for (const Case& c : cases) {
    auto ctx = test::lobby_context();
    // The tap finds its strip through this stream id, so it has to match the key used in
    // `member_mixes`.
    ctx->metronome_stream.store(40);
    ctx->member_mixes.set(40, c.before);
    EXPECT_EQ(outcome(run(*ctx, "tap", R"({"track":"metronome"})")), "ok {}");
    // Comparing the packed bits catches a change in any field, including the ones a tap has to
    // keep.
    EXPECT_EQ(ctx->member_mixes.word(40).bits, c.after.bits) << c.before.gain_db();
    EXPECT_EQ(ctx->tap_request.load(), 1u);
  }
  auto ctx = test::lobby_context();
  EXPECT_EQ(outcome(run(*ctx, "tap", R"({"track":"click"})")),
            "bad_command 參數不對:unknown variant `click`, expected `metronome`");
  // The arguments are checked before anything happens, so a refused tap leaves no request behind.
  EXPECT_EQ(ctx->tap_request.load(), 0u);
  // Outside a room (no metronome stream) the click still plays.
  EXPECT_EQ(outcome(run(*ctx, "tap", R"(["metronome"])")), "ok {}");
  EXPECT_EQ(ctx->tap_request.load(), 1u);
}

TEST(SoundCommands, ATapClicksFor1440SamplesThroughTheRestoredStrip) {
  Rig rig;
  rig.ctx->in_room = true;  // the beep joins the room mix
  rig.ctx->metronome_stream.store(40);
  rig.ctx->member_mixes.set(40, MixWord::make(-60, false, false, 0, 0));
  EXPECT_EQ(outcome(run(*rig.ctx, "tap", R"({"track":"metronome"})")), "ok {}");
  std::vector<float> left;
  // 22 blocks give 1408 frames, short of the click's end. The 23rd holds its last 32 samples and
  // 32 frames after it.
  for (int i = 0; i < 23; ++i) {  // 1472 frames
    rig.call();
    for (std::size_t f = 0; f < 64; ++f) left.push_back(rig.out[2 * f]);
  }
  float peak = 0.0f;
  for (std::size_t i = 0; i < 1440; ++i) peak = std::max(peak, std::fabs(left[i]));
  // -60 dB is a factor of 0.001, so even a full-scale click would stay far below this limit if the
  // strip had not been restored.
  EXPECT_GT(peak, 0.05f) << "heard at the restored 0 dB, not at -60";
  // With the loop below this pins the length exactly: sample 1439 still sounds and sample 1440 is
  // already zero.
  EXPECT_NE(left[1439], 0.0f);
  for (std::size_t i = 1440; i < left.size(); ++i) ASSERT_EQ(left[i], 0.0f) << i;
}

// ----------------------------------------------------------------------------
// metronome.set at the relay double

class MetronomeAtTheRelay : public ::testing::Test {
 protected:
  void SetUp() override { ctx = test::keyed_room(relay.address); }
  // The metronome message the double read next.
  std::string sent() {
    // Other control messages are read and skipped. When `receive` comes back empty the loop ends,
    // and "nothing" makes the comparison fail with a readable text.
    while (auto datagram = relay.receive(3000)) {
      std::string text = relay.open_control(*datagram);
      if (text.find(R"("type":"metronome")") != std::string::npos) return text;
    }
    return "nothing";
  }
  test::FamilyRelay& relay = test::shared_family_relay("127.0.0.1");
  std::shared_ptr<EngineContext> ctx;
};

TEST_F(MetronomeAtTheRelay, OwnByAccountFlagSeatAndView) {
  struct Case {
    const char* name;
    bool account;
    std::vector<std::string> flags;
    OwnSeat seat;
    bool audience_view;
    const char* args;
    const char* message;
  };
  const std::vector<std::string> allowed{"metronome-from-player"};
  // `own` is passed on when no account is known, or when the account has the flag, sits in a play
  // seat and is not in the audience view. Otherwise it is dropped without an error and the rest is
  // still sent. A `bpm` of 90 goes out as 90.0, and fields not given are left out.
  const Case cases[] = {
      {"no account known", false, {}, OwnSeat::player, false, R"({"on":true,"own":true})",
       R"({"type":"metronome","on":true,"own":true})"},
      {"account without the flag", true, {}, OwnSeat::player, false, R"({"on":true,"own":true})",
       R"({"type":"metronome","on":true})"},
      {"flag and a play seat", true, allowed, OwnSeat::player, false, R"({"on":true,"bpm":90,"own":true})",
       R"({"type":"metronome","on":true,"bpm":90.0,"own":true})"},
      {"flag in the audience view", true, allowed, OwnSeat::player, true, R"({"on":true,"own":true})",
       R"({"type":"metronome","on":true})"},
      {"flag at the front of house", true, allowed, OwnSeat::foh, false, R"({"on":true,"own":true})",
       R"({"type":"metronome","on":true})"},
      {"no own", true, allowed, OwnSeat::player, false, R"({"on":false})", R"({"type":"metronome","on":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->api = c.account ? test::offline_api(c.flags) : nullptr;
    // The session is shared by all the cases, so seat and view are both stored every time, or a
    // value from the case before would carry over.
    ctx->session.load()->own_seat.store(c.seat);
    ctx->session.load()->audience_view.store(c.audience_view);
    EXPECT_EQ(outcome(run(*ctx, "metronome.set", c.args)), "ok {}");
    EXPECT_EQ(sent(), c.message);
  }
  // An explicit null is refused, unlike a missing `own`, which the last case above accepts.
  EXPECT_EQ(outcome(run(*ctx, "metronome.set", R"({"own":null})")),
            "bad_command 參數不對:invalid type: null, expected a boolean");
  // 256 is one more than a u8 holds. It is refused, not wrapped to 0.
  EXPECT_EQ(outcome(run(*ctx, "metronome.set", R"({"beats":256})")),
            "bad_command 參數不對:invalid value: integer `256`, expected u8");
}

}  // namespace
}  // namespace sound_commands_tests
}  // namespace tova
