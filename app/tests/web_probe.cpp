#include "app/tests/web_probe.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/xvfb/xvfb.h"

namespace tova::app::web_probe {

ProbeRun run_probe(const std::string& probe, const std::string& keep) {
  ProbeRun run;
  tova::test::XvfbDisplay display;
  if (!display.why_not().empty()) {
    run.peer_missing = "no X display for the web view: " + display.why_not();
    return run;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "tova-scheme-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    run.failure = "no temporary folder";
    return run;
  }
  const std::filesystem::path dir = pattern;
  const std::string results = (dir / "results.json").string();
  const std::string screenshot = (dir / "screenshot.png").string();
  // WebKit's caches and runtime files stay in the private folder. Compositing
  // off: Xvfb has no GPU, and 2.50's software path draws the same page.
  const std::vector<std::string> environment = {
      "WEBKIT_DISABLE_COMPOSITING_MODE=1", "XDG_RUNTIME_DIR=" + dir.string(),
      "XDG_CACHE_HOME=" + (dir / "cache").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
      "XDG_CONFIG_HOME=" + (dir / "config").string(),
      // Read only by the sanitizer builds. The probe's own code runs on the main
      // thread; its other threads are GLib's, GTK's and WebKit's, uninstrumented,
      // so the thread sanitizer cannot see their locks and reports only noise
      // (enough of it to stall the page past its deadline).
      "LSAN_OPTIONS=suppressions=" APP_SOURCE_DIR "/tests/probe_leaks.supp:print_suppressions=0",
      "TSAN_OPTIONS=report_bugs=0",
  };
  // The probe gives up by itself after 60 s; the outer deadline only guards
  // against a probe that cannot even do that.
  const tova::test::GuiRun gui = tova::test::run_gui_program(display, {probe, results, screenshot, "60"},
                                                 environment, (dir / "probe.log").string(), std::chrono::seconds(120));
  if (!gui.finished) {
    run.failure = "the probe did not end within 120 s:\n" + gui.output;
  } else if (gui.exit_code == 127 || gui.output.find("dbus-run-session") != std::string::npos) {
    run.peer_missing = "no D-Bus session for the web view (dbus-run-session, setpriv): " + gui.output;
  } else if (gui.exit_code == 5) {
    run.peer_missing = "GTK could not open the Xvfb display: " + gui.output;
  } else if (gui.exit_code != 0) {
    run.failure = "the probe failed with status " + std::to_string(gui.exit_code) + ":\n" + gui.output;
  } else {
    std::ifstream in(results);
    run.results = nlohmann::json::parse(in, nullptr, false);
    if (run.results.is_discarded()) run.failure = "the probe's results are not JSON";
    // Kept in the build folder for people to look at, copied beside and renamed
    // into place so that a run beside this one never reads half a picture.
    std::error_code made;
    std::filesystem::create_directories(std::filesystem::path(keep).parent_path(), made);
    run.screenshot = keep;
    const std::string copy = run.screenshot + "." + std::to_string(::getpid());
    std::error_code copy_error;
    std::filesystem::copy_file(screenshot, copy, std::filesystem::copy_options::overwrite_existing, copy_error);
    if (!copy_error) std::filesystem::rename(copy, run.screenshot, copy_error);
    if (copy_error) run.failure = "the screenshot could not be kept: " + copy_error.message();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return run;
}

}  // namespace tova::app::web_probe
