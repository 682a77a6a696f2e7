// The backing track's playout and sending: what the member hears through the
// fader, and the datagrams the Python relay double receives and opens.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/src/context/engine_context.h"
#include "engine/src/pgm/pgm_sender.h"
#include "engine/tests/audio_test_support.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace pgm_sender_tests {
namespace {

struct Sent {
  std::uint32_t counter = 0;
  bool stereo = false;
  std::vector<std::int16_t> pcm;
};

struct Rig {
  test::RelayLink relay;
  std::shared_ptr<EngineContext> ctx =
      std::make_shared<EngineContext>(relay.session, std::make_shared<EngineCounters>());
  std::unique_ptr<PgmSender> sender = std::make_unique<PgmSender>(64, std::nullopt, std::nullopt);
  std::vector<float> bus_l = std::vector<float>(4096), bus_r = std::vector<float>(4096);
  std::vector<float> copy_l = std::vector<float>(4096), copy_r = std::vector<float>(4096);
  int fd = -1;
  // A key of its own per rig: the double refuses a sequence number seen before
  // under a key, and every new Link counts from 0.
  Key key = [] {
    static std::uint8_t serial = 0;
    Key k = test::session_key();
    k[31] = static_cast<std::uint8_t>(0xA0 + serial++);
    return k;
  }();
  std::string key_hex = test::to_hex(std::vector<std::uint8_t>(key.begin(), key.end()));
  std::optional<std::uint16_t> own_stream;  // the room's id for the member's own track

  Rig() {
    while (relay.relay.call({{"cmd", "udp_recv"}, {"timeout_ms", 20}})["ok"].get<bool>()) {
    }
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ctx->pgm.link.install_key(test::KEY_ID, key);
    ctx->pgm.player.lock()->socket = fd;
  }
  ~Rig() { ::close(fd); }

  void load(std::vector<std::int16_t> samples, std::uint16_t channels, std::optional<std::uint16_t> stream = {}) {
    ctx->pgm.player.lock()->song = PgmSong{std::move(samples), channels, 1.0f, "", PgmSource::file};
    own_stream = stream;
  }

  PgmSender::Gains play(std::size_t m) {
    std::fill(bus_l.begin(), bus_l.end(), 0.0f);
    std::fill(bus_r.begin(), bus_r.end(), 0.0f);
    rt_guard::ExpectRealtimeSafe rt;
    return sender->play(ctx->pgm, ctx->member_mixes, *relay.session,
                        PgmSender::Call{m, 1234, false, bus_l, bus_r, copy_l, copy_r, own_stream});
  }

  std::vector<Sent> received() {
    std::vector<Sent> out;
    for (;;) {
      auto got = relay.relay.call({{"cmd", "udp_recv"}, {"timeout_ms", 100}});
      if (!got["ok"].get<bool>()) return out;
      auto opened = relay.relay.call({{"cmd", "open"}, {"key", key_hex}, {"datagram", got["datagram"]}});
      EXPECT_TRUE(opened["ok"].get<bool>()) << opened.dump();
      EXPECT_EQ(opened["codec"].get<int>(), 0);
      EXPECT_EQ(opened["sender_clock"].get<std::uint32_t>(), 1234u);
      Sent s;
      s.counter = opened["frame_counter"].get<std::uint32_t>();
      s.stereo = opened["stereo"].get<bool>();
      const auto bytes = test::from_hex(opened["payload"].get<std::string>());
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        s.pcm.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
      }
      out.push_back(std::move(s));
    }
  }
};

std::vector<std::int16_t> ramp(std::size_t frames, std::uint16_t channels) {
  std::vector<std::int16_t> x(frames * channels);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::int16_t>((i * 97) % 20000 - 10000);
  return x;
}

TEST(PgmSenderTest, FourBlocksPerCallNumberedOnAcrossAReopen) {
  Rig rig;
  rig.load(ramp(1024, 1), 1);
  rig.ctx->pgm.frame_counter = 500;
  rig.ctx->pgm.active = true;
  rig.play(256);
  // The audio reopens: a new sender numbers on from where the last one stopped.
  rig.sender = std::make_unique<PgmSender>(64, std::nullopt, std::nullopt);
  rig.play(256);
  const auto sent = rig.received();
  ASSERT_EQ(sent.size(), 8u);
  for (std::size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(sent[k].counter, 500 + k);
    EXPECT_FALSE(sent[k].stereo);
    ASSERT_EQ(sent[k].pcm.size(), 64u);
  }
  EXPECT_EQ(rig.ctx->pgm.position.load(), 512u);
  // Mono: the member hears left = right, centred at unity.
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(rig.bus_l[i], rig.bus_r[i]);
    ASSERT_NEAR(rig.bus_l[i] * 32767.0f, ramp(1024, 1)[256 + i], 0.01);
  }
}

TEST(PgmSenderTest, TheSongEndsMidCallAndTheLastPartialBlockWaits) {
  Rig rig;
  const auto song = ramp(1000, 2);
  rig.load(song, 2);
  rig.ctx->pgm.position = 900;
  rig.ctx->pgm.active = true;
  const auto gains = rig.play(256);
  EXPECT_FALSE(rig.ctx->pgm.active.load());
  EXPECT_EQ(rig.ctx->pgm.position.load(), 1000u);
  EXPECT_EQ(gains.left, 1.0f);
  for (std::size_t i = 0; i < 100; ++i) {
    ASSERT_NEAR(rig.copy_l[i] * 32767.0f, song[2 * (900 + i)], 0.01);
    ASSERT_NEAR(rig.copy_r[i] * 32767.0f, song[2 * (900 + i) + 1], 0.01);
  }
  for (std::size_t i = 100; i < 256; ++i) ASSERT_EQ(rig.bus_l[i], 0.0f);
  const auto sent = rig.received();
  ASSERT_EQ(sent.size(), 1u);  // 64 of the 100 frames; 36 wait
  EXPECT_EQ(rig.sender->block_fill(), 36u);
  EXPECT_FALSE(sent[0].stereo);  // PCM is always mono on the wire
  // Stereo goes out as PCM averaged to mono.
  for (std::size_t i = 0; i < 64; ++i) {
    const float avg = (song[2 * (900 + i)] / 32767.0f + song[2 * (900 + i) + 1] / 32767.0f) * 0.5f;
    ASSERT_NEAR(sent[0].pcm[i], avg * 32767.0f, 1.01);
  }
}

TEST(PgmSenderTest, TheFaderShapesWhatIsHeardNotWhatIsSent) {
  Rig rig;
  rig.load(ramp(512, 1), 1, 40);
  rig.ctx->member_mixes.set(40, MixWord::make(-60, false, false, 0, 0));
  rig.ctx->pgm.active = true;
  auto gains = rig.play(64);
  EXPECT_EQ(gains.left, 0.0f);
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(rig.bus_l[i], 0.0f);
  auto sent = rig.received();
  ASSERT_EQ(sent.size(), 1u);
  for (std::size_t i = 0; i < 64; ++i) ASSERT_NEAR(sent[0].pcm[i], ramp(512, 1)[i], 1.01);

  // -6 dB panned fully left.
  rig.ctx->member_mixes.set(40, MixWord::make(-6, false, false, -100, 0));
  gains = rig.play(64);
  EXPECT_NEAR(gains.left, std::pow(10.0f, -6.0f / 20.0f), 1e-6);
  EXPECT_EQ(gains.right, 0.0f);
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(rig.bus_r[i], 0.0f);

  // Paused: nothing plays and the partial block is dropped.
  rig.ctx->pgm.active = false;
  gains = rig.play(64);
  EXPECT_EQ(gains.left, 0.0f);
  EXPECT_EQ(rig.sender->block_fill(), 0u);
}

TEST(PgmSenderTest, ABusyPlayerSkipsTheCall) {
  Rig rig;
  rig.load(ramp(512, 1), 1);
  rig.ctx->pgm.active = true;
  std::atomic<int> stage{0};
  std::thread holder([&] {
    auto held = rig.ctx->pgm.player.lock();  // the backing-track side, busy
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  const auto gains = rig.play(64);
  stage = 2;
  holder.join();
  EXPECT_FALSE(gains.played);
  EXPECT_EQ(gains.left, 0.0f);
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(rig.bus_l[i], 0.0f);
  EXPECT_EQ(rig.ctx->pgm.position.load(), 0u);
  EXPECT_TRUE(rig.received().empty());
  // Free again: it plays on from where it was.
  EXPECT_TRUE(rig.play(64).played);
  EXPECT_EQ(rig.ctx->pgm.position.load(), 64u);
}

// A seek stored by the backing-track side while a call plays the song's last
// frames: the call's compare-and-swap loses, and the track must play on from the
// seek instead of stopping. The window is the playout loop of one call, so the
// race is run until it has been hit many times; which of the three orders
// happened is told by what the seek replaced and where the position ends.
TEST(PgmSenderTest, ASeekRacingTheSongsEndPlaysFromTheSeek) {
  Rig rig;
  constexpr std::size_t M = 4096;
  constexpr std::uint64_t SEEK = 1000;
  rig.load(ramp(2 * M, 2), 2);
  // No relay address: blocks are sealed but not sent, so thousands of calls
  // queue nothing at the relay double.
  auto quiet = Session::bind(SessionInit{});
  ASSERT_TRUE(quiet.has_value());
  const std::uint64_t total = 2 * M;
  std::atomic<int> go{0};
  std::atomic<std::uint64_t> replaced{0};
  std::atomic<bool> stop{false};
  std::thread seeker([&] {
    for (int trial = 1; !stop.load(); ++trial) {
      while (go.load(std::memory_order_acquire) != trial) {
        if (stop.load()) return;
      }
      // Spread the seek over the call's playout loop.
      for (int spin = 0; spin < (trial * 37) % 3000; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      replaced.store(rig.ctx->pgm.position.exchange(SEEK), std::memory_order_release);
      go.store(-trial, std::memory_order_release);
    }
  });
  int raced = 0, lost = 0, trials = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (raced < 200 && std::chrono::steady_clock::now() < deadline) {
    ++trials;
    rig.ctx->pgm.position = total - M;
    rig.ctx->pgm.active = true;
    go.store(trials, std::memory_order_release);
    (void)rig.sender->play(rig.ctx->pgm, rig.ctx->member_mixes, **quiet,
                           PgmSender::Call{M, 1234, false, rig.bus_l, rig.bus_r, rig.copy_l, rig.copy_r, std::nullopt});
    while (go.load(std::memory_order_acquire) != -trials) {
    }
    // Replaced the call's start and the position is still the seek: the seek came
    // between the call's read and its compare-and-swap.
    if (replaced.load(std::memory_order_acquire) == total - M && rig.ctx->pgm.position.load() == SEEK) {
      ++raced;
      if (!rig.ctx->pgm.active.load()) ++lost;
    }
  }
  stop = true;
  go.store(0);
  seeker.join();
  // How often the race is hit depends on the machine and the build (rarely under
  // TSan); the interleaving itself is pinned down by the test below.
  EXPECT_EQ(lost, 0) << "of " << raced << " seeks racing the end, in " << trials << " calls";
  // And the track then plays on from the seek.
  rig.ctx->pgm.position = SEEK;
  rig.ctx->pgm.active = true;
  EXPECT_TRUE(rig.play(64).played);
  EXPECT_EQ(rig.ctx->pgm.position.load(), SEEK + 64);
}

// The same race with its interleaving fixed: the call read its start, a seek
// came, the call reached the song's end.
TEST(PgmSenderTest, TheEndOfACallLeavesASeekMadeDuringItPlaying) {
  PgmState pgm;
  constexpr std::uint64_t TOTAL = 8192, START = 4096, SEEK = 1000;
  pgm.active = true;
  pgm.position = SEEK;  // stored after the call read START
  EXPECT_FALSE(PgmSender::advance_position(pgm, START, TOTAL, TOTAL));
  EXPECT_EQ(pgm.position.load(), SEEK);
  EXPECT_TRUE(pgm.active.load());
  // Without a seek the song ends there.
  pgm.position = START;
  EXPECT_TRUE(PgmSender::advance_position(pgm, START, TOTAL, TOTAL));
  EXPECT_EQ(pgm.position.load(), TOTAL);
  EXPECT_FALSE(pgm.active.load());
  // And a call short of the end leaves the track playing.
  pgm.active = true;
  pgm.position = START;
  EXPECT_TRUE(PgmSender::advance_position(pgm, START, START + 64, TOTAL));
  EXPECT_TRUE(pgm.active.load());
}

}  // namespace
}  // namespace pgm_sender_tests
}  // namespace tova
