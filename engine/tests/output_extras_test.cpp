// The output callback's own sounds: the metronome (heard and sent on the click
// connection), the chimes after the master gain, the backing track.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/src/audio/output_callback.h"
#include "engine/src/pgm/pgm_player.h"
#include "engine/src/ui/build_snapshot.h"
#include "engine/tests/output_rig.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace output_extras_tests {
namespace {

constexpr std::uint16_t ME = 3;

struct Rig : test::OutputRig {
  std::vector<float> out;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);

  Rig() : OutputRig({}, test::ProcessOrigin::process) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  }
  ~Rig() { ::close(fd); }

  // Now on the callback's process clock, which a room message's receive time is on.
  std::uint32_t now_us() const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - process_clock_origin()).count());
  }

  void call(std::size_t frames = 64) {
    out.assign(frames * 2, 1.0f);
    {
      rt_guard::ExpectRealtimeSafe rt;
      cb->call(out, std::nullopt);
    }
    clock.advance(std::chrono::nanoseconds(frames * 1'000'000'000ull / 48000));
  }
};

TEST(OutputExtrasTest, TheMetronomeIsHeardAndSentBlockByBlock) {
  Rig rig;
  rig.ctx->click_link.socket = rig.fd;
  MetronomeState m;
  m.on = true;
  m.bpm = 120;
  m.beats = 4;
  m.accents = 1;
  m.subdivision = 1;
  m.of = ME;
  rig.ctx->clicker.apply_room(m, 0, ME, rig.now_us(), 0.0);
  rig.call(256);
  // The first click (accented) at unity through a fader-less metronome.
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_NEAR(rig.out[2 * i], ClickSynth::click_sample(1500, 1.0, i), 1e-6) << i;
    ASSERT_EQ(rig.out[2 * i], rig.out[2 * i + 1]);
  }
  EXPECT_EQ(rig.ctx->click_link.frame_counter.load(), 4u);
  // Held: the blocks still use their numbers but nothing leaves.
  rig.ctx->click_link.hold = 1;
  rig.call(64);
  EXPECT_EQ(rig.ctx->click_link.frame_counter.load(), 5u);

  // Another member takes the metronome over: silence, nothing more sent.
  m.of = ME + 1;
  rig.ctx->clicker.apply_room(m, 0, ME, rig.now_us(), 0.0);
  rig.call(1440);
  for (float x : rig.out) ASSERT_EQ(x, 0.0f);
  EXPECT_EQ(rig.ctx->click_link.frame_counter.load(), 5u);
}

TEST(OutputExtrasTest, ASoloOnTheOwnBackingTrackSilencesTheMetronome) {
  Rig rig;
  MetronomeState m;
  m.on = true;
  m.bpm = 120;
  m.beats = 4;
  m.accents = 1;
  m.subdivision = 1;
  m.of = ME;
  rig.ctx->clicker.apply_room(m, 0, ME, rig.now_us(), 0.0);
  rig.ctx->metronome_stream.store(9);
  // The room lists the member's backing track as stream 77, soloed.
  rig.ctx->own_music_stream.store(77);
  rig.ctx->member_mixes.set(77, MixWord::make(0, false, true, 0, 0));
  rig.call(256);
  for (float x : rig.out) ASSERT_EQ(x, 0.0f);
  // The room no longer lists it: its old word solos nothing.
  rig.ctx->own_music_stream.store(NO_STREAM);
  rig.call(256);
  EXPECT_NE(*std::max_element(rig.out.begin(), rig.out.end()), 0.0f);
}

TEST(OutputExtrasTest, ChimesSoundAfterTheGainEvenOutsideARoom) {
  Rig rig;
  rig.ctx->in_room = false;
  rig.ctx->chime_request = 4;
  rig.session->chime = 2;  // a room chime outside the room is dropped
  rig.call(64);
  const Chimes reference(48000);
  for (std::size_t i = 0; i < 64; ++i) {
    ASSERT_FLOAT_EQ(rig.out[2 * i], reference.chime(3)[i]) << i;
    ASSERT_FLOAT_EQ(rig.out[2 * i + 1], reference.chime(3)[i]) << i;
  }
  EXPECT_EQ(rig.session->chime.load(), 0u);
  EXPECT_EQ(rig.ctx->chime_request.load(), 0u);
}

TEST(OutputExtrasTest, TheBackingTrackPlaysThroughItsFader) {
  Rig rig;
  {
    auto p = rig.ctx->pgm.player.lock();
    p->socket = rig.fd;
    p->song = PgmSong{std::vector<std::int16_t>(4800, 16384), 1, 1.0f, "", PgmSource::file};
  }
  rig.ctx->own_music_stream.store(77);
  rig.ctx->member_mixes.set(77, MixWord::make(-6, false, false, 100, 0));
  rig.ctx->pgm.active = true;
  rig.call(64);
  const float heard = 16384.0f / 32767.0f * std::pow(10.0f, -6.0f / 20.0f);
  EXPECT_NEAR(rig.out[2 * 10], 0.0f, 1e-7);  // panned right
  EXPECT_NEAR(rig.out[2 * 10 + 1], heard, 1e-5);
  EXPECT_EQ(rig.ctx->pgm.position.load(), 64u);
  EXPECT_EQ(rig.ctx->pgm.frame_counter.load(), 1u);
  // Soloing someone else silences the track.
  rig.ctx->member_mixes.set(5, MixWord::make(0, false, true, 0, 0));
  rig.ctx->member_mixes.set(77, MixWord::make(-6, false, false, 0, 0));
  rig.call(64);
  EXPECT_NEAR(rig.out[2 * 10 + 1], heard, 1e-5) << "solo of a member not present does not count";
}

TEST(OutputExtrasTest, TheBackingTrackLosesNoCallToItsReaders) {
  Rig rig;
  // A minute of stereo installed the way a take does, with its own socket.
  PgmSong song;
  song.channels = 2;
  song.samples.assign(2 * 60 * 48000, 8000);
  song.title = "Long";
  ASSERT_EQ(open_pgm_socket(rig.ctx->pgm, std::move(song)), std::nullopt);
  rig.ctx->pgm.active = true;

  // The page's snapshots and the room's announcements read the track all along:
  // none of them may take the player from the callback.
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads{0};
  std::thread readers([&] {
    while (!done.load()) {
      const UiSnapshot s = build_snapshot(*rig.ctx, "test");
      const Control update = pgm_state_message(rig.ctx->pgm, ME, 1);
      if (s.pgm.music == "Long" && update.get_if<msg::PgmUpdate>()->pgm.has_value()) reads.fetch_add(1);
    }
  });
  std::uint64_t played = 0;
  for (int i = 0; i < 10'000; ++i) {
    const std::size_t frames = 32 + static_cast<std::size_t>(i % 7) * 32;  // 32 to 224
    rig.call(frames);
    played += frames;
    ASSERT_EQ(rig.ctx->pgm.position.load(), played) << "call " << i;
  }
  done = true;
  readers.join();
  EXPECT_GT(reads.load(), 0u);
  EXPECT_TRUE(rig.ctx->pgm.active.load());
}

}  // namespace
}  // namespace output_extras_tests
}  // namespace tova
