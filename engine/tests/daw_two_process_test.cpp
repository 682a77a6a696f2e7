// The DAW device against a DAW in another process: a forked child runs the
// library's PluginEnd on real time, this process runs the DAW backend and its
// "daw-audio" thread with the real wait. Blocks must flow both ways (futex wake
// and forced polling), a kill -9 of the child must end the device with a reopen
// event, and a second app process must be refused while the first one runs.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "daw-link/src/sys/unix/os_sync.h"
#include "daw-link/tests/plugin_peer.h"
#include "daw-link/tests/temp_home.h"
#include "engine/src/audio/daw/daw_backend.h"
#include "engine/src/audio/null_backend.h"
#include "engine/tests/daw_app_rig.h"
#include "engine/tests/daw_test_support.h"

namespace tova {
namespace daw_two_process_tests {
namespace {

using namespace std::chrono_literals;
using daw::testing::PeerConfig;
using daw::testing::PluginPeer;
using daw_testing::AppRig;
using daw_testing::eventually;
using daw_testing::Forward;
using daw_testing::LinesLog;
using daw_testing::Recorder;

struct ModeGuard {
  explicit ModeGuard(daw::WaitMode m) { daw::set_wait_mode(m); }
  ~ModeGuard() { daw::set_wait_mode(daw::WaitMode::os_sync); }
};

class DawTwoProcesses : public ::testing::TestWithParam<daw::WaitMode> {};

TEST_P(DawTwoProcesses, BlocksFlowBothWays) {
  const ModeGuard mode(GetParam());
  AppRig app;
  PluginPeer peer(app.home.link(), PeerConfig{48000, 128});
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(eventually([&] { return app.daw_listed(); })) << "the plug-in never showed up";
  auto stream = app.open_device();
  ASSERT_TRUE(stream.has_value()) << stream.error().full();

  ASSERT_TRUE(eventually([&] { return app.rec->frames.load() >= 128u * 200; }));
  EXPECT_EQ(app.rec->gaps.load(), 0u);
  ASSERT_TRUE(eventually([&] { return peer.report().return_frames_ok.load() >= 128u * 100; }));
  EXPECT_EQ(peer.report().return_frames_bad.load(), 0u);
  EXPECT_EQ(peer.report().blocks_exchanged.load() * 128, peer.report().frames_sent.load());
  EXPECT_TRUE(app.daw_listed());  // this process keeps offering its own device
  EXPECT_FALSE((*stream)->take_event().has_value());

  EXPECT_EQ(peer.stop(), 0);  // the DAW closes the plug-in: a clean release
  std::optional<StreamEvent> event;
  ASSERT_TRUE(eventually([&] { return (event = (*stream)->take_event()).has_value(); }));
  EXPECT_EQ(event->text, DAW_LOST_TEXT);
  // The link was given back before the event was posted: the reopen it causes
  // finds the app side free.
  EXPECT_EQ(app.probe->header().app_token.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(WakeModes, DawTwoProcesses, ::testing::Values(daw::WaitMode::os_sync, daw::WaitMode::polling),
                         [](const auto& info) { return info.param == daw::WaitMode::os_sync ? "Futex" : "Polling"; });

TEST(DawTwoProcessesEnds, KillMinusNineOfTheDawIsAReopen) {
  AppRig app;
  PluginPeer peer(app.home.link(), PeerConfig{48000, 128});
  ASSERT_TRUE(eventually([&] { return app.daw_listed(); }));
  auto stream = app.open_device();
  ASSERT_TRUE(stream.has_value()) << stream.error().full();
  ASSERT_TRUE(eventually([&] { return app.rec->frames.load() >= 128u * 20; }));

  peer.kill_hard();  // dies owning the plug-in side
  EXPECT_NE(app.probe->header().plugin_token.load(), 0u);
  app.clock.shift.store(600ms);  // its last heartbeat is now 600 ms old
  std::optional<StreamEvent> event;
  ASSERT_TRUE(eventually([&] { return (event = (*stream)->take_event()).has_value(); }));
  EXPECT_EQ(*event, (StreamEvent{StreamEvent::Kind::reopen, std::string(DAW_LOST_TEXT)}));
  EXPECT_EQ(app.probe->header().app_token.load(), 0u);
  EXPECT_FALSE(app.daw_listed());
}

TEST(DawTwoProcessesEnds, ASecondAppProcessIsRefused) {
  AppRig app;
  PluginPeer peer(app.home.link(), PeerConfig{48000, 128});
  ASSERT_TRUE(eventually([&] { return app.daw_listed(); }));
  auto stream = app.open_device();
  ASSERT_TRUE(stream.has_value()) << stream.error().full();
  ASSERT_TRUE(eventually([&] { return app.rec->frames.load() >= 128u * 20; }));

  // The second app: another process with its own probe and its own OWN_TOKENS.
  struct Answer {
    bool listed;
    bool opened;
    char error[256];
  };
  void* page = ::mmap(nullptr, sizeof(Answer), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto* answer = new (page) Answer{};
  const pid_t pid = ::fork();
  if (pid == 0) {
    LinesLog log;
    OwnTokens tokens;
    DawDeps deps{&log, &system_clock(), &system_daw_waiter(), &tokens};
    DawBackend second(app.home.link(), std::make_unique<NullBackend>(log), open_link_probe(app.home.link(), log), deps);
    const auto list = *second.devices();
    answer->listed = !list.empty() && list.back().name == DAW_DEVICE_NAME;
    OpenRequest request;
    request.input_device = std::string(DAW_DEVICE_NAME);
    auto plan = second.open(request);
    if (plan && plan->backend_name == "DAW") {
      auto rec = std::make_unique<Recorder>();
      auto s =
          open_daw_device(DawDriver{app.home.link(), plan->input_rate, deps}, *plan, std::make_unique<Forward>(*rec));
      answer->opened = s.has_value();
      if (!s) std::strncpy(answer->error, s.error().message.c_str(), sizeof answer->error - 1);
    }
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(answer->listed);
  EXPECT_FALSE(answer->opened);
  EXPECT_EQ(std::string(answer->error), DAW_TAKEN_TEXT);
  ::munmap(page, sizeof(Answer));

  // The first app is undisturbed.
  const std::uint64_t frames = app.rec->frames.load();
  ASSERT_TRUE(eventually([&] { return app.rec->frames.load() > frames + 128 * 10; }));
  EXPECT_TRUE(app.daw_listed());
  EXPECT_FALSE((*stream)->take_event().has_value());
}

}  // namespace
}  // namespace daw_two_process_tests
}  // namespace tova
