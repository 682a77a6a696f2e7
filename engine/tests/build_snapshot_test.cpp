// The state snapshot built from the engine's shared state, on a manual clock,
// with every source written the way its owner writes it: the room view under
// its lock, pongs through record_pong, chat lines through merge_chat_lines,
// strips through set_member_mix, meter words raised as the callbacks raise them.

#include <bit>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/api/chat.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/session/member_mixes.h"
#include "engine/src/session/room_state.h"
#include "engine/src/signin/sign_in.h"
#include "engine/src/ui/build_snapshot.h"
#include "engine/src/ui/snapshot_meters.h"
#include "engine/src/ui/snapshot_room.h"
#include "engine/tests/fake_token_source.h"
#include "engine/tests/room_test_support.h"
#include "engine/tests/session_test_support.h"
#include "engine/tests/sign_in_support.h"

namespace tova {
namespace build_snapshot_tests {
namespace {

using namespace std::chrono_literals;
using test::member;
using test::show_room;

// A context whose lobby session and snapshot share one manual clock, set an
// hour past the process's base instant so the sender clock reads on it.
struct Rig {
  // Declared before ctx so that it is destroyed after it: the session is given a pointer to this
  // clock.
  ManualClock clock{process_clock_origin() + 1h};
  std::shared_ptr<EngineContext> ctx;

  Rig() {
    SessionInit init;
    // This is the name the snapshot shows while no account is signed in.
    init.name = "lobby-name";
    init.clock = &clock;
    ctx = std::make_shared<EngineContext>(*Session::bind(init), std::make_shared<EngineCounters>());
  }
  Session& session() { return *ctx->session.load(); }
  // Every build counts as a read by the named reader and takes the peaks meant for it, so two
  // builds in a row can differ. Passing the rig's clock means ages change only through
  // clock.advance.
  UiSnapshot build(std::string_view reader = EVENTS_READER) { return build_snapshot(*ctx, reader, clock); }
  // Channel is counted from 0 here, and the peak is linear, not in dB.
  void raise_input(std::size_t channel, float peak) { raise_peak(ctx->input_peaks[channel], peak); }
};

// ---------------------------------------------------------------------------
// Fields

TEST(BuildSnapshot, ChannelWordsGiveInputsStereoOutputsAndReturns) {
  // Bit 0 of the mask is channel 1, since the snapshot counts from 1. The low half of the output
  // word is the first channel counted from 0; the high half is the second channel plus one, with 0
  // for none. So (3 << 16) | 1 shows as 2 and 3, and a plain 4 shows as 5 alone.
  struct Case {
    std::uint64_t mask;
    bool stereo_switch;
    std::uint32_t output_word;
    std::optional<std::uint64_t> input;
    std::vector<std::uint64_t> inputs;
    bool stereo;
    std::vector<std::uint64_t> outputs;
  };
  // The single input is the lowest chosen channel. Stereo needs the switch and a pair starting on
  // an even bit: 0b1100 is bits 2 and 3 and qualifies, while 0b0110 straddles two pairs and does
  // not.
  for (const Case& c : std::vector<Case>{
           {0, true, output_channel_pair(0, 1), std::nullopt, {}, false, {1, 2}},  // nothing chosen: no stereo
           {0b0110, true, (3u << 16) | 1u, 2, {2, 3}, false, {2, 3}},             // 1 and 2 are no aligned pair
           {0b1100, true, 4u, 3, {3, 4}, true, {5}},                               // 2 and 3 are
           {0b1100, false, 4u, 3, {3, 4}, false, {5}},
           {(std::uint64_t{1} << 40) | 1u, false, 0u, 1, {1}, false, {1}},          // beyond 32 channels: not shown
       }) {
    Rig r;
    r.ctx->input_mask.store(c.mask);
    r.ctx->input_stereo.store(c.stereo_switch);
    r.ctx->output_channels.store(c.output_word);
    const UiSnapshot s = r.build();
    EXPECT_EQ(s.input, c.input) << c.mask;
    EXPECT_EQ(s.inputs, c.inputs) << c.mask;
    EXPECT_EQ(s.stereo, c.stereo) << c.mask;
    EXPECT_EQ(s.outputs, c.outputs) << c.output_word;
  }
  Rig r;
  // Bits 1 and 3 show as returns 2 and 4. The pause mask shares bit 3 with them, and one paused
  // return is enough to set echo_paused.
  r.ctx->echo_mask.store(0b1010);
  r.ctx->echo_pause_mask.store(0b1000);
  const UiSnapshot s = r.build();
  EXPECT_EQ(s.returns, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_TRUE(s.echo_paused);
}

TEST(BuildSnapshot, ClockSkewShowsOnlyBeyondHalfAMinute) {
  struct Case {
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> shown;
  };
  // The limit itself is still quiet: 30000 shows nothing and 30001 shows, in both directions. The
  // smallest int64 has no positive counterpart, so the size check must not simply negate the
  // offset.
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                         {30000, std::nullopt},
                                         {-30000, std::nullopt},
                                         {30001, 30001},
                                         {-30001, -30001},
                                         {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()}}) {
    Rig r;
    r.ctx->clock_offset.set(c.offset);
    EXPECT_EQ(r.build().clock_skew_ms, c.shown) << c.offset.value_or(0);
  }
}

// Mode is a flag here and a word in the JSON: true is written as "production", false as
// "dev_account".
TEST(BuildSnapshot, SignInModeAndPhase) {
  Rig r;
  UiSnapshot s = r.build();  // no service at all: nobody signed in
  EXPECT_TRUE(s.mode);
  EXPECT_EQ(s.phase, "signed_out");
  EXPECT_EQ(s.name, "lobby-name");

  r.ctx->api = test::offline_api();  // a developer account
  AccountInfo account = *r.ctx->api->current_account();
  account.display_name = "小明";
  // The account is stored against the service's current generation. Its display name then replaces
  // the lobby session's name in the snapshot.
  ASSERT_TRUE(r.ctx->api->store_account(r.ctx->api->generation(), account));
  s = r.build();
  EXPECT_FALSE(s.mode);
  EXPECT_EQ(snapshot_to_value(s)["mode"], "dev_account");
  EXPECT_EQ(s.phase, "running");
  EXPECT_TRUE(s.signed_in);
  EXPECT_EQ(s.name, "小明");
  EXPECT_EQ(s.account, account);
  EXPECT_FALSE(s.banned);
  EXPECT_FALSE(s.outdated);
  r.ctx->api->mark_app_outdated();
  EXPECT_TRUE(r.build().outdated);
}

// The process's sign-in state outlives its maker: in a process of its own.
TEST(BuildSnapshotDeathTest, SignedInWhileTheStoredSignInIsStillReadIsWaitingStorage) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters because other threads take part in the sign-in read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The store's read is held open while tokens are stored, so the snapshot sees a signed-in user
  // and an unfinished read together. Exit code 2 means the install failed, 3 that the read never
  // began, 1 that the snapshot was wrong; only 0 passes.
  EXPECT_EXIT(
      {
        auto store = std::make_shared<test::StoreRecord>();
        store->hold_get = true;
        auto installed = SignIn::install({"k", "", ""}, std::make_unique<test::RecordingStore>(store));
        if (!installed) std::_Exit(2);
        const auto sign_in = *installed;
        ApiSettings settings;
        settings.api_url = "http://127.0.0.1:9";
        settings.token_source = sign_in;
        Rig r;
        r.ctx->api = std::make_shared<Api>(*make_api(settings));
        if (!store->wait([&] { return store->get_started; })) std::_Exit(3);
        {
          std::lock_guard lock(sign_in->api_state()->lock);
          sign_in->store_tokens("id", "refresh", "3600");
        }
        const UiSnapshot s = r.build();
        const bool ok = s.mode && s.signed_in && s.waiting_storage && s.phase == "waiting_storage";
        store->release_get();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BuildSnapshot, TheDevicesShowOnlyWhileOpenAndNoInputNeedsNoPendingMicrophone) {
  Rig r;
  AudioInfo info;
  info.backend_name = "Null";
  info.output_device_name = "Null";
  // Zero input channels is what raises no_input, but only once the devices are open.
  info.input_channels = 0;
  r.ctx->audio_info.set(info);

  // An opening that failed (or a give-up) leaves the last record: never shown.
  UiSnapshot s = r.build();
  EXPECT_EQ(s.audio, std::nullopt);
  EXPECT_FALSE(s.no_input);

  // The record is unchanged; this flag alone decides whether it is shown.
  r.ctx->audio_open.store(true);
  s = r.build();
  EXPECT_EQ(s.audio, info);
  EXPECT_TRUE(s.no_input);

  r.ctx->input_deferred.store(true);  // output only until the microphone is allowed
  // With the microphone still pending, zero channels is expected, so mic_pending is reported in
  // place of no_input.
  s = r.build();
  EXPECT_TRUE(s.mic_pending);
  EXPECT_FALSE(s.no_input);
}

TEST(BuildSnapshot, CallbackFramesFromTheDawBlockElseTheCountersSaturated) {
  Rig r;
  EXPECT_EQ(r.build().callback_frames, std::nullopt);  // no call yet
  // 2^40 does not fit the 32-bit result, and a plain cast would turn it into 0; it must clamp to
  // the maximum instead. The input count comes first in the pair.
  r.ctx->counters->last_input_frames_max.store(std::uint64_t{1} << 40);
  r.ctx->counters->last_device_frames_max.store(256);
  EXPECT_EQ(r.build().callback_frames, std::pair(std::numeric_limits<std::uint32_t>::max(), std::uint32_t{256}));

  const auto block = std::make_shared<std::atomic<std::uint32_t>>(0);
  // The cell holds the shared block, so the later store of 128 is seen without setting the cell
  // again. One block size stands for both directions.
  r.ctx->daw_block_cell.set(block);
  EXPECT_EQ(r.build().callback_frames, std::nullopt);  // a DAW block of 0: nothing, whatever the counters say
  block->store(128);
  EXPECT_EQ(r.build().callback_frames, std::pair(std::uint32_t{128}, std::uint32_t{128}));
}

TEST(BuildSnapshot, AccountErrorShowsTheBlockChangeBeforeTheLookSave) {
  Rig r;
  r.ctx->profile.with([](Profile& p) {
    p.account_error = "外觀沒存到帳號:x";
    p.block_error = "封鎖沒存到帳號,請再試一次:y";
  });
  EXPECT_EQ(r.build().account_error, "封鎖沒存到帳號,請再試一次:y");
  // Clearing the block error uncovers the account error, which was hidden but never overwritten.
  r.ctx->profile.with([](Profile& p) { p.block_error.reset(); });
  EXPECT_EQ(r.build().account_error, "外觀沒存到帳號:x");
}

TEST(BuildSnapshot, EntryRecordsBackingTrackAndRoomOpening) {
  Rig r;
  ApiError e;
  e.code = "no_room";
  e.retry_after = 7;
  r.ctx->entry_error.set(e);
  r.ctx->opening.set(Opening{"ROOM22", r.clock.now()});
  // The session keeps the refusal as a raw byte, and the snapshot turns it back into the enum.
  r.session().refused.set(static_cast<std::uint8_t>(RefuseReason::audience_full));
  r.session().host.set(true);
  r.session().room_id.set(42);
  r.ctx->pgm.installed.set(PgmTitle{"Song", PgmSource::youtube});
  // Length and position are in samples at 48000 per second, so 96000 reads as 2.0 s and 48000 as
  // 1.0 s.
  r.ctx->pgm.length.store(96000);
  r.ctx->pgm.position.store(48000);
  r.ctx->pgm.song_id.store(3);
  // The opening was stamped before this step. Its age of 2.5 s is cut to whole seconds and shows
  // as 2.
  r.clock.advance(2500ms);

  const UiSnapshot s = r.build();
  ASSERT_TRUE(s.entry_error.has_value());
  EXPECT_EQ(s.entry_error->code, "no_room");
  EXPECT_EQ(s.entry_error->message, e.user_message());
  EXPECT_EQ(s.entry_error->retry_after, 7u);
  EXPECT_EQ(s.opening, (OpeningView{"ROOM22", 2}));
  EXPECT_EQ(s.refused, RefuseReason::audience_full);
  EXPECT_EQ(s.host, true);
  EXPECT_EQ(s.room_id, 42);
  EXPECT_EQ(s.pgm.music, "Song");
  EXPECT_EQ(s.pgm.source, PgmSource::youtube);
  EXPECT_EQ(s.pgm.song_id, 3u);
  EXPECT_DOUBLE_EQ(s.pgm.position_s, 1.0);
  EXPECT_DOUBLE_EQ(s.pgm.length_s, 2.0);
  EXPECT_EQ(s.pgm.pending, std::nullopt);

  // An opening stamped after now (another clock's instant) counts 0 seconds.
  r.ctx->opening.set(Opening{"ROOM22", r.clock.now() + 5s});
  EXPECT_EQ(r.build().opening, (OpeningView{"ROOM22", 0}));
}

// ---------------------------------------------------------------------------
// Meters

TEST(SnapshotMeters, LevelsInDbWithTwoDecimals) {
  struct Case {
    float peak;
    std::optional<float> level;
  };
  // The level is 20 times log10 of the peak, rounded to two decimals: 0.5 gives -6.0206, shown as
  // -6.02. Peaks above 1 give positive levels without a cap. Zero, negative and NaN peaks have no
  // level at all.
  for (const Case& c : std::vector<Case>{{1.0f, 0.0f},
                                         {0.5f, -6.02f},
                                         {2.0f, 6.02f},
                                         {0.001f, -60.0f},
                                         {0.25f, -12.04f},
                                         {0.0f, std::nullopt},
                                         {-0.5f, std::nullopt},
                                         {std::numeric_limits<float>::quiet_NaN(), std::nullopt}}) {
    EXPECT_EQ(level_db(c.peak), c.level) << c.peak;
  }
}

TEST(SnapshotMeters, APeakTakenByOneReaderReachesTheOther) {
  Rig r;
  // The device's channel count sets the length of the list; a channel without a new peak still
  // gets an empty entry.
  r.ctx->input_device_channels.store(2);
  (void)r.build("panel");  // the panel is known from here on
  r.raise_input(0, 0.5f);
  // This read takes the shared peak and, as the panel is already in the table, keeps a copy for
  // it.
  EXPECT_EQ(r.build().input_levels, (std::vector<std::optional<float>>{-6.02f, std::nullopt}));
  r.clock.advance(100ms);
  EXPECT_EQ(r.build().input_levels, (std::vector<std::optional<float>>{std::nullopt, std::nullopt}));
  // The pump already reported it; the panel sees it at its next snapshot.
  EXPECT_EQ(r.build("panel").input_levels, (std::vector<std::optional<float>>{-6.02f, std::nullopt}));
  // A held peak is handed over once, then cleared.
  EXPECT_EQ(r.build("panel").input_levels, (std::vector<std::optional<float>>{std::nullopt, std::nullopt}));
}

TEST(SnapshotMeters, AReaderAwayTenSecondsIsForgottenByOthersButNeverByItself) {
  Rig r;
  r.ctx->input_device_channels.store(1);
  (void)r.build("panel");
  // The pump's first read below takes this 0.5 and holds it for the panel. Once the panel has been
  // away ten seconds its entry goes, and the held peak with it. The panel therefore ends on
  // -12.04, from the later 0.25, and not on the louder -6.02.
  r.raise_input(0, 0.5f);
  // The pump reads every 100 ms for 12 s: its snapshots expire the panel's entry.
  for (int i = 0; i < 120; ++i) {
    r.clock.advance(100ms);
    (void)r.build();
  }
  r.raise_input(0, 0.25f);  // after the pump's last snapshot
  EXPECT_EQ(r.build("panel").input_levels, (std::vector<std::optional<float>>{-12.04f}));

  // Alone: a peak another reader took once is still held after 12 s.
  Rig alone;
  // Here no other reader takes a snapshot after the ten seconds have passed. A reader's own
  // snapshot does not expire its own entry, so the peak that "once" took at 1 s is still there at
  // 13 s.
  alone.ctx->input_device_channels.store(1);
  (void)alone.build("panel");
  alone.raise_input(0, 0.5f);
  alone.clock.advance(1s);
  (void)alone.build("once");
  alone.clock.advance(12s);
  EXPECT_EQ(alone.build("panel").input_levels, (std::vector<std::optional<float>>{-6.02f}));
}

TEST(SnapshotMeters, NineReadersLeaveTheEightSeenLast) {
  Rig r;
  // The first reader is seen at 0 s and the ninth at 8 s, so none is old enough to expire. It is
  // the size limit that pushes out reader0, the one seen longest ago.
  for (int i = 0; i < 9; ++i) {
    (void)r.build("reader" + std::to_string(i));
    r.clock.advance(1s);
  }
  const SnapshotReaders table = r.ctx->snapshot_readers.get();
  EXPECT_EQ(table.size(), SNAPSHOT_READERS);
  EXPECT_FALSE(table.contains("reader0"));
  EXPECT_TRUE(table.contains("reader8"));
}

TEST(SnapshotMeters, FewerInputChannelsShortenTheListWhatTheReaderHeld) {
  Rig r;
  r.ctx->input_device_channels.store(4);
  (void)r.build("panel");
  // The pump's read holds four values for the panel. When the device drops to two channels, the
  // panel gets the first two and the rest are discarded.
  for (std::size_t c = 0; c < 4; ++c) r.raise_input(c, 0.5f);
  EXPECT_EQ(r.build().input_levels.size(), 4u);  // held for the panel, four channels long
  r.ctx->input_device_channels.store(2);
  EXPECT_EQ(r.build("panel").input_levels, (std::vector<std::optional<float>>{-6.02f, -6.02f}));
}

TEST(SnapshotMeters, StreamSlotsAndTheBankOfTheSeat) {
  Rig r;
  // Slots store the id plus one, so that 0 can mean unused: 8 is stream 7, and 10 below is source
  // 9.
  r.ctx->stream_levels[3].stream.store(8);  // stream 7
  raise_peak(r.ctx->stream_levels[3].peak_bits, 0.25f);
  raise_peak(r.ctx->stream_levels[5].peak_bits, 0.5f);  // an unused slot: no entry, its peak taken
  r.ctx->listen_state.meter_ids[0].store(10);  // source 9 of the live broadcast
  // The live bank keeps each peak as the bits of a float in an integer, hence the bit_cast.
  r.ctx->listen_state.meter_levels[0].store(std::bit_cast<std::uint32_t>(0.5f));
  EXPECT_EQ(r.build().stream_levels, (std::vector<std::pair<std::uint16_t, std::optional<float>>>{{7, -12.04f}}));
  // The peak of the unused slot is cleared as well, so a stream given this slot later does not
  // start with an old one.
  EXPECT_EQ(r.ctx->stream_levels[5].peak_bits.load(), 0u);

  // In the audience (or following the room as audience) the live bank shows.
  r.session().own_seat.store(OwnSeat::audience);
  raise_peak(r.ctx->stream_levels[3].peak_bits, 0.25f);
  // The live peak was raised before the first build, so a snapshot from a player's seat does not
  // lose it. The stream peak raised just above is not shown, as only one bank is reported at a
  // time.
  EXPECT_EQ(r.build().stream_levels, (std::vector<std::pair<std::uint16_t, std::optional<float>>>{{9, -6.02f}}));
  r.session().own_seat.store(OwnSeat::player);
  r.session().audience_view.store(true);
  // audience_view selects the live bank even from a player's seat. The source stays listed without
  // a level, because its peak was reported by the build before.
  EXPECT_EQ(r.build().stream_levels, (std::vector<std::pair<std::uint16_t, std::optional<float>>>{{9, std::nullopt}}));
}

TEST(SnapshotMeters, TheLiveLevelNeedsAMonitorSwitchAndTheRoom) {
  struct Case {
    bool live, meter, in_room, shown;
  };
  // The live level needs at least one of the two switches and also the room. Row two has the meter
  // on but is outside the room, so it shows nothing. The monitor level depends on none of these
  // and reads 0 dB in every row.
  for (const Case& c : std::vector<Case>{{false, false, true, false},
                                         {false, true, false, false},
                                         {false, true, true, true},
                                         {true, false, true, true}}) {
    Rig r;
    r.ctx->ear.set_switches(c.live, c.meter, false);
    r.ctx->in_room.store(c.in_room);
    raise_peak(r.ctx->peak_levels[0], 1.0f);
    raise_peak(r.ctx->peak_levels[1], 0.5f);
    const UiSnapshot s = r.build();
    EXPECT_EQ(s.monitor_level, 0.0f);
    EXPECT_EQ(s.live_level, c.shown ? std::optional<float>(-6.02f) : std::nullopt)
        << c.live << c.meter << c.in_room;
  }
}

// ---------------------------------------------------------------------------
// Room values

PongEntry pong(Instant at, std::vector<MemberTotals> members) { return PongEntry{at, std::move(members)}; }

// Leaving out the down totals means no packets and no losses, which link_quality reports as no
// value rather than as zero percent.
MemberTotals totals(std::uint16_t id, LinkTotals up, LinkTotals down = {}, std::optional<double> rtt = std::nullopt) {
  return MemberTotals{id, rtt, up, down};
}

TEST(SnapshotRoom, LinkQualityOverThePongsKept) {
  const Instant t0{};
  // A single pong: the totals since the link began.
  std::deque<PongEntry> one{pong(t0, {totals(1, {100, 2, 0, 1234, 2})})};
  std::vector<LinkQuality> q = link_quality(one);
  ASSERT_EQ(q.size(), 1u);
  // The totals are packets, late, lost, then a sum in microseconds and its count. 1234 / 2 is 617
  // microseconds, shown as 0.62 ms, and 2 late of 100 packets is 2 percent.
  EXPECT_EQ(q[0].up, (LinkStatsView{0.62, 2.0, 0.0}));
  EXPECT_EQ(q[0].down, std::nullopt);  // no packets and no losses

  std::deque<PongEntry> kept{pong(t0, {totals(1, {10, 0, 0, 0, 0}, {50, 5, 5, 0, 0})}),
                             pong(t0 + 5s, {totals(1, {13, 1, 0, 0, 0}, {40, 0, 5, 0, 0}),  // down went down: a reset
                                            totals(2, {0, 0, 5, 0, 0})})};                   // new since the oldest
  // Quality is the newest totals minus the oldest: up goes from 10 to 13 packets with 1 late, so
  // 33.33 percent. Down falls from 50 to 40, so the old base is dropped and the newest totals
  // count alone: 5 / (40 + 5) is 11.11 percent. Member 2 is missing from the oldest pong and
  // counts from zero.
  q = link_quality(kept);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].up, (LinkStatsView{std::nullopt, 33.33, 0.0}));  // 3 packets, 1 late
  EXPECT_EQ(q[0].down, (LinkStatsView{std::nullopt, 0.0, 11.11}));  // the newest totals: 5 of 45
  EXPECT_EQ(q[1].up, (LinkStatsView{std::nullopt, 0.0, 100.0}));     // no packet, 5 lost
  EXPECT_TRUE(link_quality({}).empty());
}

TEST(SnapshotRoom, MembersCarryUuidAccountsNewestRoundTripsStripsAndTheirChat) {
  Rig r;
  // The same account in two spellings: the member list carries the short one, chat lines the UUID.
  // The snapshot must bring members to the UUID form.
  const std::string short_id = "AAECAwQFBgcICQoLDA0ODw";
  const std::string uuid = "00010203-0405-0607-0809-0a0b0c0d0e0f";
  RoomMember ann = member(1, "Ann", short_id);
  ann.rtt_ms = 999.0;  // what the relay sent is not kept
  show_room(r.session(), {ann, member(2, "Bo"), member(3, "Cy")});
  r.session().pong_history.with([&](std::deque<PongEntry>& h) {
    record_pong(h, r.clock.now(), {totals(1, {}, {}, 10.0)});
    // Only the newest pong supplies round trips, so Ann shows 12.5 and not 10.0, and a member it
    // lacks shows none.
    record_pong(h, r.clock.now() + 1s, {totals(1, {}, {}, 12.5), totals(2, {})});
  });
  // This strip is written as the packed word itself, while member 3's goes through set_member_mix.
  // Both must come out as the same kind of channel row.
  r.ctx->member_mixes.set(2, MixWord{0xFAu | (0x9Cu << 10)});
  set_member_mix(*r.ctx, 3, MemberStrip{-6.0f, 0.5f, 20, true, false});
  {
    // The braces release the chat lock before build runs, because build reads the same chat.
    const std::lock_guard lock(r.session().chat->mutex);
    UiChatLine line;
    line.account_id = uuid;
    line.name = "Ann";
    line.text = "hi";
    line.seq = 5;
    (void)merge_chat_lines(r.session().chat->chat, {line}, FromPoll::yes, std::nullopt);
  }

  const UiSnapshot s = r.build();
  ASSERT_TRUE(s.room_state.has_value());
  const auto& m = s.room_state->members;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].account, uuid);
  EXPECT_EQ(m[0].rtt_ms, 12.5);
  EXPECT_EQ(m[1].rtt_ms, std::nullopt);  // in the newest pong without a time
  EXPECT_EQ(m[2].rtt_ms, std::nullopt);  // not in it
  ASSERT_EQ(s.chat.lines.size(), 1u);
  // The line carries an account and a name but no member id; the snapshot finds the sender among
  // the members and fills in 1.
  EXPECT_EQ(s.chat.lines[0].from, 1);
  EXPECT_EQ(s.channels[1], (std::pair<std::uint16_t, ChannelState>{2, ChannelState{-6.0f, false, false, -1.0f, 0}}));
  EXPECT_EQ(s.channels[2], (std::pair<std::uint16_t, ChannelState>{3, ChannelState{-6.0f, true, false, 0.5f, 20}}));
  // A member without a strip has volume 0.0. Member 3's strip also holds -6.0, but with its first
  // switch on the volume reads -60.0, while its channel row above keeps the -6.0.
  EXPECT_EQ(s.volumes, (std::vector<std::pair<std::uint16_t, float>>{{1, 0.0f}, {2, -6.0f}, {3, -60.0f}}));
}

TEST(SnapshotRoom, AudienceTheViewLacksJoinsItWithItsPlace) {
  Rig r;
  // The view knows only member 1, although this engine is member 7.
  show_room(r.session(), {member(1, "Ann")}, /*you=*/7);
  // The roster entry below gives no place, so the place shown for member 7 has to come from here.
  r.ctx->own_spot.set(Spot{4, 5, Facing::left});
  r.session().roster.with([](RosterAssembly& roster) {
    RosterMember me;
    me.id = 7;
    me.name = "Me";
    me.seat = Seat::audience;
    RosterMember player;
    player.id = 1;
    player.name = "Ann";
    roster.members = {player, me};
  });
  const UiSnapshot s = r.build();
  // Ann is in both the view and the roster and must not appear twice.
  ASSERT_EQ(s.room_state->members.size(), 2u);
  EXPECT_EQ(s.room_state->members[1].id, 7);
  EXPECT_EQ(s.room_state->members[1].at, (Spot{4, 5, Facing::left}));
}

TEST(SnapshotRoom, ConnectionFollowsTheLinksLastDatagram) {
  Rig r;
  // Without a room present no connection state is shown, whatever the link says.
  r.ctx->room_present.store(true);
  EXPECT_EQ(r.build().connection, std::nullopt);  // no key yet
  r.session().link.install_key(1, Key{});         // counts as heard from now
  EXPECT_EQ(r.build().connection, ConnectionState::online);
  r.clock.advance(2s);
  EXPECT_EQ(r.build().connection, ConnectionState::online);
  // Ten seconds have now passed since the key was installed, with no datagram in between.
  r.clock.advance(8s);
  EXPECT_EQ(r.build().connection, ConnectionState::offline);
  // A kicked session shows no state at all, not offline. The flag is cleared again below so that
  // the last check tests room_present alone.
  r.session().kicked.store(true);
  EXPECT_EQ(r.build().connection, std::nullopt);
  r.session().kicked.store(false);
  r.ctx->room_present.store(false);
  EXPECT_EQ(r.build().connection, std::nullopt);
}

TEST(SnapshotRoom, BeatOneAgo) {
  // Tempo is in hundredths of a beat per minute: 12000 is 120 bpm, or 500 ms a beat.
  const auto settings = [](std::uint8_t beats, std::uint16_t tempo) {
    MetronomeSettings s;
    s.on = true;
    s.beats = beats;
    s.tempo = tempo;
    return s.pack();
  };
  const std::uint32_t now = 5'000'000;
  const std::uint64_t beat_one = make_beat_anchor(3, now - 400'000);
  // Says that 100 ms before now, the click generator stood position samples past beat one, playing
  // with the given settings.
  const auto anchor = [&](std::uint64_t played, std::uint64_t position) {
    return Clicker::PhaseRecord{position, played, make_beat_anchor(3, now - 100'000)};
  };
  // An empty result is expected only with the metronome off, which is bit 0 of the settings. Where
  // the phase record cannot be used (none, another epoch, or tempo 0), the answer is the age of
  // the beat-one anchor, 400 ms here, and never below 0 for an anchor still ahead.
  struct Case {
    const char* what;
    std::uint64_t current;
    std::uint64_t beat_one;
    std::optional<Clicker::PhaseRecord> phase;
    std::optional<double> ago;
  };
  const std::uint64_t four = settings(4, 12000), three = settings(3, 12000);
  // 36000 samples are 750 ms, plus the 100 ms since the record gives 850. Longer counts are not
  // folded into a bar: 120000 samples give 2500 + 100 = 2600, though three beats last 1500 ms.
  // After a tempo change, beat one falls on the old tempo's next beat: 750 ms is half a beat short
  // of 1000, so it comes 250 ms after the record, and with 100 ms gone the result is -150.
  for (const Case& c : std::vector<Case>{
           {"off", four & ~std::uint64_t{1}, beat_one, anchor(four, 36000), std::nullopt},
           {"4 beats", four, beat_one, anchor(four, 36000), 850.0},
           {"3 beats", three, beat_one, anchor(three, 36000), 850.0},
           {"3 beats later", three, beat_one, anchor(three, 120000), 2600.0},
           {"tempo changed", settings(4, 9000), beat_one, anchor(four, 36000), 100.0 - 250.0},
           {"no anchor", four, beat_one, std::nullopt, 400.0},
           {"another epoch", four, make_beat_anchor(4, now - 400'000), anchor(four, 36000), 400.0},
           {"beat one ahead", four, make_beat_anchor(3, now + 500'000), std::nullopt, 0.0},
           {"tempo 0 anchor", settings(4, 0), beat_one, anchor(settings(4, 0), 36000), 400.0},
       }) {
    EXPECT_EQ(beat_one_ago_ms(now, c.current, c.beat_one, c.phase), c.ago) << c.what;
  }
}

TEST(SnapshotRoom, BeatOneAgoOnlyOnTheEngineThatDrivesTheMetronome) {
  Rig r;
  MetronomeState room;
  room.on = true;
  room.bpm = 120;
  room.beats = 4;
  // Member 5 drives the clicks, so only the engine whose own id is 5 may report beat one.
  room.of = 5;
  // Microseconds since the process's base instant, cut to 32 bits. The rig's one hour is
  // 3,600,000,000, still under the 4,294,967,295 where the count wraps.
  const auto now_us = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(r.clock.now() - process_clock_origin()).count());
  r.ctx->clicker.apply_room(room, 300, /*you=*/6, now_us, 0.0);  // another member's clicks: heard as a stream
  EXPECT_EQ(r.build().metronome_beat_one_ago_ms, std::nullopt);
  r.ctx->clicker.apply_room(room, 300, /*you=*/5, now_us, 0.0);
  EXPECT_EQ(r.build().metronome_beat_one_ago_ms, 300.0);  // no click played yet: beat one's age
  // With no click played, the age simply grows with the clock: 300 + 50.
  r.clock.advance(50ms);
  EXPECT_EQ(r.build().metronome_beat_one_ago_ms, 350.0);
}

TEST(SnapshotJsonText, TheShellTextStartsWithModeAndEndsWithAudienceView) {
  Rig r;
  // The text is compared at both ends, so the order of the keys is part of what is tested, not
  // just their values.
  const std::string text = snapshot_json(*r.ctx);
  EXPECT_TRUE(text.starts_with(R"({"mode":"production","phase":"signed_out",)")) << text;
  EXPECT_TRUE(text.ends_with(R"("audience_view":false})")) << text;
  // The shell is a meter reader like the others: with an entry in the table, peaks that another
  // reader takes are held for it too.
  EXPECT_TRUE(r.ctx->snapshot_readers.get().contains(SHELL_READER));
}

}  // namespace
}  // namespace build_snapshot_tests
}  // namespace tova
