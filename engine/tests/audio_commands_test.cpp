// The command entry points that write the audio callbacks' request words.

#include <gtest/gtest.h>

#include "engine/src/commands/audio_commands.h"

namespace tova {
namespace audio_commands_tests {
namespace {

// A fresh session and context for each test. The context shares the session, so a field set
// through rig.session is what the commands see, and what they write there can be read back. The
// session has to stay declared first, because ctx is initialised from it.
struct Rig {
  std::shared_ptr<Session> session = *Session::bind(SessionInit{});
  EngineContext ctx{session, nullptr};
};

TEST(AudioCommandsTest, ChimeAndTestToneRequests) {
  Rig rig;
  command_chime(rig.ctx);
  command_chime(rig.ctx);
  EXPECT_EQ(rig.ctx.chime_request.load(), 1u);  // one chime
  EXPECT_FALSE(command_test_tone(rig.ctx, AudioOpen::yes).has_value());
  EXPECT_EQ(rig.ctx.chime_request.load(), 4u);  // the test tone replaces a pending chime
  command_chime(rig.ctx);
  EXPECT_EQ(rig.ctx.chime_request.load(), 4u);  // and a chime does not replace it
  rig.ctx.chime_request = 5;
  // Unlike the pending chime (1 became 4), a word already at 5 is kept: the call still reports no
  // error but writes nothing new.
  EXPECT_FALSE(command_test_tone(rig.ctx, AudioOpen::yes).has_value());
  EXPECT_EQ(rig.ctx.chime_request.load(), 5u);

  // Back to 0, so that a refused test tone that wrote its request anyway would show in the last
  // check.
  rig.ctx.chime_request = 0;
  const auto refused = command_test_tone(rig.ctx, AudioOpen::no);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, "no_audio");
  EXPECT_EQ(refused->message, "錄音介面還沒打開,放不了測試音");
  EXPECT_EQ(rig.ctx.chime_request.load(), 0u);

  const auto no_warning = command_time_warning(rig.ctx, AudioOpen::no);
  ASSERT_TRUE(no_warning.has_value());
  EXPECT_EQ(no_warning->code, "no_audio");
  EXPECT_EQ(no_warning->message, "錄音介面還沒打開,放不了提示音");
  EXPECT_EQ(rig.ctx.time_warning_request.load(), 0u);
  EXPECT_FALSE(command_time_warning(rig.ctx, AudioOpen::yes).has_value());
  EXPECT_EQ(rig.ctx.time_warning_request.load(), 1u);
}

TEST(AudioCommandsTest, TapMuteAndMetronome) {
  Rig rig;
  command_tap(rig.ctx, MixWord::make(-6, false, false, 0, 0));  // no metronome stream: fader left alone
  EXPECT_EQ(rig.ctx.tap_request.load(), 1u);
  rig.ctx.metronome_stream = 12;
  // With a metronome stream set, its number picks the mix word: the -6 dB of this tap lands in
  // word 12.
  command_tap(rig.ctx, MixWord::make(-6, false, false, 20, 0));
  EXPECT_EQ(rig.ctx.member_mixes.word(12).gain_db(), -6);

  command_input_mute(rig.ctx, true);
  EXPECT_TRUE(rig.session->muted.load());
  command_input_mute(rig.ctx, false);
  EXPECT_FALSE(rig.session->muted.load());

  MetronomeChange start;
  start.on = true;
  start.own = true;
  start.bpm = 100;
  const std::vector<std::string> with = {"metronome-from-player"};
  const std::vector<std::string> without = {};
  // A null feature list does not hold the change back, while a list without
  // "metronome-from-player" clears own.
  EXPECT_TRUE(command_metronome_set(rig.ctx, start, nullptr).own);
  EXPECT_TRUE(command_metronome_set(rig.ctx, start, &with).own);
  EXPECT_FALSE(command_metronome_set(rig.ctx, start, &without).own);
  rig.session->own_seat = OwnSeat::audience;
  EXPECT_FALSE(command_metronome_set(rig.ctx, start, &with).own);
  // Seated as a player again, so that audience_view alone accounts for the cleared own.
  rig.session->own_seat = OwnSeat::player;
  rig.session->audience_view = true;
  EXPECT_FALSE(command_metronome_set(rig.ctx, start, &with).own);

  // While this engine drives the metronome, the change reaches the word.
  MetronomeState ours;
  ours.on = true;
  // Differs from the later 150, so the final check cannot pass on the room's state alone.
  ours.bpm = 120;
  ours.beats = 4;
  ours.accents = 1;
  ours.subdivision = 1;
  ours.of = 9;
  rig.ctx.clicker.apply_room(ours, 0, 9, 0, 0.0);
  MetronomeChange faster;
  faster.bpm = 150;
  faster.beat_one_ago_ms = 0;
  (void)command_metronome_set(rig.ctx, faster, nullptr);
  // The word holds hundredths of a BPM: 150 becomes 15000, where the starting 120 would read
  // 12000.
  EXPECT_EQ(MetronomeSettings::unpack(rig.ctx.clicker.word()).tempo, 15000);
}

}  // namespace
}  // namespace audio_commands_tests
}  // namespace tova
