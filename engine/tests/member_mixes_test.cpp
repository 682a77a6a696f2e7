// The member mixes: the strip writer's rounding and clamping, blocked members
// kept muted, strips that follow the member rather than the id, the muted click
// stream and its setting key, automatic panning, the space settings' packing and
// saving, and the stereo-pair check.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/session/member_mixes.h"
#include "engine/src/session/room_state.h"
#include "engine/src/settings/settings.h"
#include "engine/tests/room_test_support.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace {

using test::member;
using test::show_room;

TEST(MemberMixes, StripsAreRoundedAndClampedAsWritten) {
  struct Case {
    MemberStrip in;
    int db;
    int pan;
    int high_cut;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{30.0f, 1.5f, 0, false, false}, 24, 100, 0},
      {{-80.0f, 0.0f, 0, false, false}, -60, 0, 0},
      {{nan, 0.0f, 0, false, false}, -60, 0, 0},
      {{2.5f, 0.255f, 0, false, false}, 3, 26, 0},  // 0.255 is 25.5 hundredths in f32
      {{-2.5f, -1.5f, 250, false, false}, -3, -100, 100},
      {{0.0f, nan, 40, true, true}, 0, 0, 40},
  };
  auto ctx = test::lobby_context();
  for (const Case& c : cases) {
    set_member_mix(*ctx, 9, c.in);
    const MixWord w = ctx->member_mixes.word(9);
    EXPECT_EQ(w.gain_db(), c.db) << c.in.db;
    EXPECT_EQ(static_cast<int>(std::lround(w.pan() * 100)), c.pan) << c.in.pan;
    EXPECT_EQ(w.tone(), c.high_cut);
    EXPECT_EQ(w.mute(), c.in.mute);
    EXPECT_EQ(w.solo(), c.in.solo);
    EXPECT_EQ(unpack_member_mix(ctx->member_mixes, 9).high_cut, c.high_cut);
  }
  // Not in the room: the word is written, no setting is kept.
  EXPECT_TRUE(ctx->member_mixes.settings.get().empty());
}

TEST(MemberMixes, BlockedMemberStaysMutedWhileItsSettingKeepsMuteOff) {
  auto ctx = test::lobby_context();
  const std::string short_id = "AAECAwQFBgcICQoLDA0ODw";  // 00010203-0405-0607-0809-0a0b0c0d0e0f
  ctx->member_mixes.blocked.set({short_id_to_uuid(short_id)});
  show_room(*ctx->session.load(), {member(1, "me"), member(5, "Mallory", short_id)});

  set_member_mix(*ctx, 5, MemberStrip{-6.0f, 0.0f, 0, false, false});
  EXPECT_TRUE(ctx->member_mixes.word(5).mute());
  EXPECT_EQ(ctx->member_mixes.word(5).gain_db(), -6);
  const auto saved = ctx->member_mixes.settings.get();
  ASSERT_TRUE(saved.contains("Mallory"));
  EXPECT_FALSE(saved.at("Mallory").mute);

  // Unblocked, the next room update hears the member again.
  ctx->member_mixes.blocked.set({});
  apply_saved_mixes(ctx->member_mixes, ctx->session.load()->room_view.get()->members);
  EXPECT_FALSE(ctx->member_mixes.word(5).mute());

  // Blocked without a setting: the word it has is kept, muted.
  ctx->member_mixes.blocked.set({short_id_to_uuid(short_id)});
  ctx->member_mixes.settings.set({});
  ctx->member_mixes.set(5, MixWord::make(7, false, true, -30, 20));
  apply_saved_mixes(ctx->member_mixes, ctx->session.load()->room_view.get()->members);
  EXPECT_EQ(ctx->member_mixes.word(5).bits, MixWord::make(7, true, true, -30, 20).bits);
}

// The room updates of a member (id 1) whose relay numbers the others: each
// update goes through the whole room-view step, saved strips then automatic
// panning.
class StripOwners : public ::testing::Test {
 protected:
  std::shared_ptr<EngineContext> ctx = test::lobby_context();

  StripOwners() { ctx->in_room = true; }
  void update(std::vector<RoomMember> others) {
    others.insert(others.begin(), member(1, "me"));
    apply_room_view(*ctx, *ctx->session.load(), test::view_of(1, std::move(others)), Instant{});
  }
  MemberStrip strip(std::uint16_t id) const { return unpack_member_mix(ctx->member_mixes, id); }

  static constexpr MemberStrip kPlain{0.0f, 0.0f, 0, false, false};
  static constexpr MemberStrip kAnnsStrip{-30.0f, 0.0f, 0, true, true};
};

TEST_F(StripOwners, ARelayThatNumbersMembersAfreshLeavesNobodyWithAnothersStrip) {
  update({member(2, "Ann", "ann-account"), member(3, "Bob", "bob-account")});
  set_member_mix(*ctx, 2, kAnnsStrip);
  // The relay restarted: Bob came back first.
  update({member(2, "Bob", "bob-account"), member(3, "Ann", "ann-account")});
  EXPECT_EQ(strip(2), kPlain) << "Bob, who has no strip of his own";
  EXPECT_EQ(strip(3), kAnnsStrip) << "Ann's strip, kept by her name";
  // And back: each strip where its member is.
  update({member(2, "Ann", "ann-account"), member(3, "Bob", "bob-account")});
  EXPECT_EQ(strip(2), kAnnsStrip);
  EXPECT_EQ(strip(3), kPlain);
}

TEST_F(StripOwners, AFreedIdGoesToTheNextMemberWithThePlainStrip) {
  const std::string mallory = "AAECAwQFBgcICQoLDA0ODw";
  ctx->member_mixes.blocked.set({short_id_to_uuid(mallory)});
  // A nameless member's strip is not saved, a blocked member's word is muted:
  // neither may reach the next member on the id.
  update({member(2, ""), member(3, "Mallory", mallory)});
  set_member_mix(*ctx, 2, MemberStrip{-20.0f, 0.5f, 40, false, true});
  EXPECT_TRUE(ctx->member_mixes.word(3).mute());
  update({member(2, "Cat"), member(3, "Dan")});
  EXPECT_EQ(strip(2), kPlain);
  EXPECT_EQ(strip(3), kPlain);

  // A blocked member on an id that held another's solo: muted, and nothing else.
  set_member_mix(*ctx, 2, kAnnsStrip);
  update({member(2, "Mallory", mallory), member(3, "Dan")});
  EXPECT_EQ(strip(2), (MemberStrip{0.0f, 0.0f, 0, true, false}));
}

TEST_F(StripOwners, AStripSetBeforeItsMemberArrivesIsKeptForThatMember) {
  update({member(2, "Ann", "ann-account")});
  const MemberStrip early{-12.0f, 0.0f, 30, false, false};
  set_member_mix(*ctx, 3, early);  // nobody on 3 yet
  set_member_mix(*ctx, 2, early);
  update({});  // Ann left: her id is free
  set_member_mix(*ctx, 2, early);  // for whoever comes next on 2
  update({member(2, "Bob"), member(3, "Cat")});
  EXPECT_EQ(strip(2), early);
  EXPECT_EQ(strip(3), early);
  update({member(2, "Bob"), member(3, "Cat")});
  EXPECT_EQ(strip(2), early) << "the member stays: so does the strip";
  EXPECT_EQ(strip(3), early);
}

TEST_F(StripOwners, ARenamedMemberKeepsItsStrip) {
  update({member(2, "Ann", "ann-account")});
  set_member_mix(*ctx, 2, kAnnsStrip);
  // Her strip was saved under her old name; the one on her id is still hers.
  update({member(2, "Annie", "ann-account")});
  EXPECT_EQ(strip(2), kAnnsStrip);
}

TEST(MemberMixes, ClickStreamIsMutedUntilSetAndKeyedByItsOwner) {
  auto ctx = test::lobby_context();
  RoomMember click = member(40, "click");
  click.pgm = Pgm{PgmTrack::click, 5};
  RoomMember music = member(41, "song");
  music.pgm = Pgm{PgmTrack::music, 6};
  RoomMember orphan = member(42, "song");
  orphan.pgm = Pgm{PgmTrack::music, 77};
  const std::vector<RoomMember> members{member(1, "me"), member(5, "Ann", "ann-account"), member(6, "Bo"), click,
                                        music, orphan};
  show_room(*ctx->session.load(), members);

  apply_saved_mixes(ctx->member_mixes, members);
  EXPECT_TRUE(ctx->member_mixes.word(40).mute());
  EXPECT_FALSE(ctx->member_mixes.word(41).mute());

  EXPECT_EQ(member_setting_key(click, members), std::string("click\x1F") + "ann-account");
  EXPECT_EQ(member_setting_key(music, members), std::string("song\x1F") + "Bo");
  EXPECT_EQ(member_setting_key(orphan, members), std::string("song\x1F") + "77");
  EXPECT_EQ(member_setting_key(members[1], members), "Ann");

  set_member_mix(*ctx, 40, MemberStrip{0.0f, 0.0f, 0, false, false});
  EXPECT_FALSE(ctx->member_mixes.word(40).mute());
  const auto saved = ctx->member_mixes.settings.get();
  ASSERT_TRUE(saved.contains(std::string("click\x1F") + "ann-account"));
  apply_saved_mixes(ctx->member_mixes, members);
  EXPECT_FALSE(ctx->member_mixes.word(40).mute());

  // Leaving the room forgets the sub-streams' strips, not the members'.
  set_member_mix(*ctx, 5, MemberStrip{-3.0f, 0.0f, 0, false, false});
  forget_room_mix_keys(ctx->member_mixes);
  const auto kept = ctx->member_mixes.settings.get();
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.contains("Ann"));
}

TEST(MemberMixes, AutomaticPanningSpreadsNewcomersAndFollowsTheSwitch) {
  MemberMixes mixes;
  RoomLooks looks{{2, "h=a,i=g"}, {3, "i=k,h=b"}, {4, "i=s"}, {5, "i=d"}, {1, "i=g"}};
  std::vector<RoomMember> members{member(1, "me")};
  const auto pan_of = [&](std::uint16_t id) { return static_cast<int>(std::lround(mixes.word(id).pan() * 100)); };

  for (std::uint16_t id : {2, 3, 4, 5}) {
    members.push_back(member(id, "m" + std::to_string(id)));
    place_members(mixes, members, 1, looks, true);
  }
  EXPECT_EQ(pan_of(2), -60);
  EXPECT_EQ(pan_of(3), 60);
  EXPECT_EQ(pan_of(4), -60);
  EXPECT_EQ(pan_of(5), 0);  // drums stay in the middle
  EXPECT_EQ(pan_of(1), 0);  // the member itself is left alone

  place_members(mixes, members, 1, looks, false);
  for (std::uint16_t id : {2, 3, 4, 5}) EXPECT_EQ(pan_of(id), 0) << id;
  place_members(mixes, members, 1, looks, true);
  EXPECT_EQ(pan_of(3), 60);
  EXPECT_EQ(pan_of(2), -60);

  // A member who comes back under a new id returns to the same side.
  members[2].id = 9;
  looks[9] = looks[3];
  place_members(mixes, members, 1, looks, true);
  EXPECT_EQ(pan_of(9), 60);
}

TEST(MemberMixes, RefreshFollowsTheCurrentViewAndTheSwitch) {
  auto ctx = test::lobby_context();
  refresh_member_mixes(*ctx);  // no room view: nothing
  show_room(*ctx->session.load(), {member(1, "me"), member(2, "Ann")});
  ctx->session.load()->looks.set({{2, "i=g"}});
  refresh_member_mixes(*ctx);
  EXPECT_EQ(ctx->member_mixes.word(2).pan(), -0.6f);
  ctx->space.store(0);
  refresh_member_mixes(*ctx);
  EXPECT_EQ(ctx->member_mixes.word(2).pan(), 0.0f);
}

TEST(MemberMixes, SpaceSettingsArePackedSavedAndReadBack) {
  const std::uint32_t current = pack_space_settings(SpaceChange{true, false, 20.0}, 0);
  struct Case {
    double reverb;
    std::uint32_t expected;
  };
  for (const Case c : {Case{57.5, 58}, Case{-3.0, 0}, Case{250.0, 100}, Case{std::nan(""), 20}}) {
    const std::uint32_t packed = pack_space_settings(SpaceChange{std::nullopt, std::nullopt, c.reverb}, current);
    EXPECT_EQ(packed & 0xFF, 1u);
    EXPECT_EQ((packed >> 8) & 0xFF, 0u);
    EXPECT_EQ(packed >> 16, c.expected) << c.reverb;
  }
  EXPECT_EQ(space_word_from_packed(pack_space_settings(SpaceChange{false, true, 58.0}, current)),
            SPACE_HEAR_SELF | (58u << SPACE_REVERB_SHIFT));

  char folder_template[] = "/tmp/tovalune-space-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path folder(folder_template);
  const std::filesystem::path file = folder / "settings.json";
  save_space_settings(pack_space_settings(SpaceChange{false, true, 58.0}, current), file);
  EXPECT_FALSE(std::filesystem::exists(file));  // no file: nothing is made up
  Settings s;
  s.name = "Ann";
  ASSERT_EQ(save_settings(s, file), std::nullopt);
  save_space_settings(pack_space_settings(SpaceChange{false, true, 58.0}, current), file);
  const std::optional<Settings> back = load_settings(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, "Ann");
  EXPECT_FALSE(back->space.auto_pan);
  EXPECT_EQ(back->space.reverb, 58);
  std::filesystem::remove_all(folder);
}

TEST(MemberMixes, StereoPairIsFlaggedOnlyWithBothChannelsAndTheSwitch) {
  struct Case {
    std::uint64_t mask;
    bool stereo;
    bool flagged;
  };
  const Case cases[] = {
      {0b11, true, true},     {0b1100, true, true},  {0b0110, true, false},  // 1 and 2 are not an aligned pair
      {0b11, false, false},   {0b01, true, false},   {0, true, false},
      {std::uint64_t{3} << 62, true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(any_channel_flagged(c.mask, c.stereo), c.flagged) << c.mask;
}

}  // namespace
}  // namespace tova
