// The editor in real windows: the built module's CLAP face opens two editors at
// once in an X server (Xvfb, Mesa's software OpenGL), each at its own size and
// with its own status line, and the connected one turns amber by itself when the
// app's heartbeat stops. This process plays the app's side of the link (its
// heartbeat only). The pictures stay in the build folder, editor-pictures/.
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "daw-link/src/lib/header.h"
#include "daw-link/src/lib/link_file.h"
#include "daw-plugin/tests/host_process.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova::plugin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool has_line(const std::string& output, const std::string& line) {
  return output.find(line + "\n") != std::string::npos;
}

// Keeps the app's heartbeat fresh in the link file until `stop` is set.
class AppHeartbeat {
 public:
  explicit AppHeartbeat(daw::DawLinkHeader& h) : header_(h) {
    thread_ = std::thread([this] {
      const auto token = daw::new_token();
      while (!stop_.load()) {
        (void)daw::claim_app_side(header_, token, daw::now_ms());
        std::this_thread::sleep_for(50ms);
      }
      daw::release_app_side(header_, token);
    });
  }
  ~AppHeartbeat() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  daw::DawLinkHeader& header_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs `host_program` on `plugin` under Xvfb in a private home whose link has a
// fresh app heartbeat until the host says both editors are open, and checks what
// it reports (see clap_editor_host.cpp for the lines).
void expect_two_editors(const std::string& host_program, const fs::path& plugin, const std::string& face) {
  PluginHome home;
  if (const auto why = why_cannot_run("/usr/bin/xvfb-run", {}); !why.empty()) TOVA_PEER_MISSING() << why;
  if (!fs::exists("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc")) TOVA_PEER_MISSING() << "no fonts-wqy-microhei";
  auto link = daw::daw_link_open(home.link());
  ASSERT_TRUE(link.has_value()) << link.error().full();
  AppHeartbeat app(link->mapping.header());

  const fs::path pictures = fs::path(TOVALUNE_EDITOR_PICTURES_DIR) / face;
  fs::create_directories(pictures);
  const fs::path ready = home.path() / "editors-open";
  auto env = home.env();
  env["LIBGL_ALWAYS_SOFTWARE"] = "1";
  auto host = std::async(std::launch::async, [&] {
    return run_child({"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", host_program, plugin.string(),
                      pictures.string(), ready.string()},
                     env, 120s);
  });
  // Once both editors have been looked at, the app goes away.
  while (!fs::exists(ready) && host.wait_for(20ms) != std::future_status::ready) {
  }
  app.stop();
  const ChildResult result = host.get();
  ASSERT_EQ(result.exit_code, 0) << result.output;

  const auto& out = result.output;
  // A opens at the size its project saved, B at the default.
  EXPECT_TRUE(has_line(out, "A window 420x170 reports 420x170")) << out;
  EXPECT_TRUE(has_line(out, "B window 340x150 reports 340x150")) << out;
  EXPECT_TRUE(has_line(out, "A status green")) << out;
  EXPECT_TRUE(has_line(out, "B status amber")) << out;
  EXPECT_TRUE(has_line(out, "A whole yes")) << out;
  EXPECT_TRUE(has_line(out, "B whole yes")) << out;
  // Nothing exposed the window: its own idle repaint followed the link.
  EXPECT_NE(out.find("A turned amber after "), std::string::npos) << out;
  // A resize by the host is what the project saves (the CLAP face escapes the
  // entry's JSON inside its own, DPF's VST3 state holds it as it is).
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(A resized 460x180 saved .*\{\\?"size\\?":\[460,180\]\})")))
      << out;
  EXPECT_TRUE(has_line(out, "A resized whole yes")) << out;
  for (const char* picture : {"A-first.png", "B-first.png", "A-after.png", "A-resized.png"}) {
    EXPECT_TRUE(fs::exists(pictures / picture)) << picture;
  }
}

TEST(EditorUnderXvfb, TwoClapEditorsOpenAtTheirSizesShowTheirStatusAndFollowTheLink) {
  expect_two_editors(TOVALUNE_CLAP_EDITOR_HOST, clap_module(), "clap");
}

TEST(EditorUnderXvfb, TwoVst3ViewsOpenAtTheirSizesShowTheirStatusAndFollowTheLink) {
  expect_two_editors(TOVALUNE_VST3_EDITOR_HOST, vst3_bundle(), "vst3");
}

}  // namespace
}  // namespace tova::plugin::testing
