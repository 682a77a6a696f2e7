#pragma once

// The audio host's test rig: a manual clock and a sleeper that moves it, a log
// that keeps its lines, the hooks' calls kept, a settings file in a folder of its
// own, and a scripted backend.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/audio_host/audio_host.h"
#include "engine/tests/scripted_backend.h"
#include "engine/tests/kept_log.h"

namespace tova::testing {

using KeptLog = test::KeptLog;

class ClockSleeper final : public Sleeper {
 public:
  explicit ClockSleeper(ManualClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds d) override {
    slept.push_back(d);
    clock_.advance(d);
  }
  std::vector<std::chrono::nanoseconds> slept;

 private:
  ManualClock& clock_;
};

struct HostRig {
  ManualClock clock;
  ClockSleeper sleeper{clock};
  KeptLog log;
  std::vector<std::string> fatals;
  std::vector<std::pair<std::string, EventParams>> events;
  int announces = 0;
  std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
  std::shared_ptr<EngineContext> ctx =
      std::make_shared<EngineContext>(*Session::bind(SessionInit{}), std::make_shared<EngineCounters>());
  std::filesystem::path folder;
  bool library = false;

  explicit HostRig(bool library_mode = false) : library(library_mode) {
    folder = std::filesystem::temp_directory_path() /
             ("tova-host-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(folder);
  }
  ~HostRig() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path settings_file() const { return folder / "settings.json"; }

  HostEnv env() {
    HostEnv e;
    e.clock = &clock;
    e.sleeper = &sleeper;
    e.log = &log;
    e.library_mode = library;
    if (library) e.settings_file = settings_file();
    e.fatal = [this](std::string_view m) { fatals.emplace_back(m); };
    e.track = [this](std::string_view name, EventParams p) { events.emplace_back(std::string(name), std::move(p)); };
    e.announce_state = [this] { ++announces; };
    e.make_backend = [this](BackendKind) { return std::make_unique<ScriptedBackend>(script); };
    return e;
  }

  Result<std::unique_ptr<AudioHost>> open(OpenRequest r = {}, JitterArgs args = pcm()) {
    return AudioHost::create(ctx, std::make_unique<ScriptedBackend>(script), std::move(r), std::move(args), env());
  }
  // PCM keeps the rig from making Opus encoders it never uses.
  static JitterArgs pcm() {
    JitterArgs a;
    a.codec = Codec::Pcm16;
    return a;
  }
  // One output callback, as a running device would make.
  void tick_output() { ctx->output_callbacks.fetch_add(1); }
};

}  // namespace tova::testing
