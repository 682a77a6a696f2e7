// The link between two real processes: a forked child runs the library's
// PluginEnd as a DAW would, this process plays the app with the library's claim,
// wait and rings. Blocks must flow both ways, in order and without loss, with the
// futex wake and with the polling fallback.

#include <gtest/gtest.h>

#include "daw-link/src/sys/unix/os_sync.h"
#include "daw-link/tests/plugin_peer.h"
#include "daw-link/tests/temp_home.h"

namespace tova::daw {
namespace {

using namespace std::chrono_literals;
using testing::PeerConfig;
using testing::PluginPeer;
using testing::TempHome;

struct ModeGuard {
  explicit ModeGuard(WaitMode m) { set_wait_mode(m); }
  ~ModeGuard() { set_wait_mode(WaitMode::os_sync); }
};

// The app side, as bare as the library allows: claim, wait on the wake word,
// read the send ring, answer every frame with one return frame.
struct BareApp {
  OpenedLink link;
  std::uint64_t frames = 0;
  std::uint64_t gaps = 0;
  float last = 0.0f;
  std::uint64_t waits = 0;

  // Runs until `want` frames arrived or `limit` passed.
  void run(std::uint64_t want, std::chrono::steady_clock::duration limit) {
    DawLinkFile& f = link.mapping.file();
    DawLinkHeader& h = f.header;
    std::vector<float> in(4096), out(4096);
    for (std::size_t i = 0; i < out.size(); i += 2) {
      out[i] = testing::RETURN_LEFT;
      out[i + 1] = testing::RETURN_RIGHT;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    auto next_pass = std::chrono::steady_clock::now();
    while (frames < want && std::chrono::steady_clock::now() < end) {
      if (std::chrono::steady_clock::now() >= next_pass) {
        ASSERT_NE(claim_app_side(h, link.token, now_ms()), AppClaim::refused);
        next_pass += 100ms;
      }
      const std::uint32_t seen = h.wake.load(std::memory_order_acquire);
      if (ring_pending(h.send_write.load(), h.send_read.load()) == 0) {
        wait_for_send(h, seen, 20ms);
        ++waits;
      }
      const std::uint64_t n = ring_read(send_ring(f), in);
      for (std::uint64_t i = 0; i < n; ++i) {
        const float l = in[2 * i];
        if (last != 0.0f && l != last + 1.0f) ++gaps;
        EXPECT_EQ(in[2 * i + 1], -l);
        last = l;
      }
      frames += n;
      ring_write(return_ring(f), std::span<const float>(out.data(), 2 * n));
    }
    release_app_side(h, link.token);
  }
};

class TwoProcesses : public ::testing::TestWithParam<WaitMode> {};

TEST_P(TwoProcesses, BlocksFlowBothWays) {
  const ModeGuard mode(GetParam());
  TempHome t;
  auto app_link = daw_link_open(t.link());
  ASSERT_TRUE(app_link.has_value());
  BareApp app{std::move(*app_link)};

  PluginPeer peer(t.link(), PeerConfig{48000, 64, 1333us, 0});  // 64-frame blocks at 48 kHz
  ASSERT_TRUE(peer.started());
  app.run(64 * 300, 10s);

  EXPECT_GE(app.frames, 64u * 300);
  EXPECT_EQ(app.gaps, 0u);
  EXPECT_GT(app.waits, 0u);  // the app slept between blocks rather than spinning
  EXPECT_EQ(peer.stop(), 0);
  // The child heard the app: every returned frame carried the app's values.
  // How many of the 300 blocks it saw depends on how often a loaded machine
  // ran it; a third is far above none and far below every one.
  EXPECT_GT(peer.report().return_frames_ok.load(), 64u * 100);
  EXPECT_EQ(peer.report().return_frames_bad.load(), 0u);
  EXPECT_TRUE(peer.report().owner.load());
  // The child released its side on the way out; the app released its own.
  const DawLinkHeader& h = app.link.mapping.header();
  EXPECT_EQ(h.plugin_token.load(), 0u);
  EXPECT_EQ(h.app_token.load(), 0u);
  EXPECT_EQ(h.overflow_frames.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(WakeModes, TwoProcesses, ::testing::Values(WaitMode::os_sync, WaitMode::polling),
                         [](const auto& info) { return info.param == WaitMode::os_sync ? "Futex" : "Polling"; });

TEST(TwoProcessesWake, FutexWaitReturnsOnTheOtherProcessWake) {
  TempHome t;
  auto app_link = daw_link_open(t.link());
  ASSERT_TRUE(app_link.has_value());
  DawLinkHeader& h = app_link->mapping.header();
  ASSERT_EQ(claim_app_side(h, app_link->token, now_ms()), AppClaim::new_owner);
  const std::uint32_t seen = h.wake.load();
  // One block after 50 ms, then nothing: the wait must end at the wake, long
  // before its 5 s timeout.
  PluginPeer peer(t.link(), PeerConfig{48000, 64, 50ms, 1, 50ms});
  const auto start = std::chrono::steady_clock::now();
  while (h.wake.load() == seen && std::chrono::steady_clock::now() - start < 5s) {
    wait_for_send(h, seen, 5s);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_NE(h.wake.load(), seen);
  EXPECT_EQ(peer.stop(), 0);
}

}  // namespace
}  // namespace tova::daw
