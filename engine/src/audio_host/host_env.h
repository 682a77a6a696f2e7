#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/rt/clock.h"
#include "engine/src/audio/backend.h"

namespace tova {

struct EngineContext;

// The waits of the "audio" thread (the 100 ms pass, the 1 s before a switch is
// tried again); tests move a ManualClock instead of sleeping.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // [control-thread] Returns after `d`; an interrupted sleep goes on with the
  // remaining time.
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// [any-thread] nanosleep on the monotonic clock.
Sleeper& system_sleeper() noexcept;

using EventParams = std::vector<std::pair<std::string, std::string>>;

// Everything the audio host and the "audio" thread reach outside the devices.
// The engine uses default_host_env; tests replace the parts they watch.
struct HostEnv {
  const Clock* clock = nullptr;
  Sleeper* sleeper = nullptr;
  AudioLog* log = nullptr;
  // Library mode: the settings file is used, new recording interfaces are looked
  // for and choices are saved. settings_file is none outside it.
  bool library_mode = false;
  std::optional<std::filesystem::path> settings_file;
  // The "fatal" UI event (the log file's path is the emitter's to add).
  std::function<void(std::string_view message)> fatal;
  // One usage-analytics event; dropped by the sender unless analytics is set up.
  std::function<void(std::string_view name, EventParams params)> track;
  // Tells the room the member's state changed (the session's presence).
  std::function<void()> announce_state;
  // A new backend for every opening and scan of the "audio" thread.
  std::function<std::unique_ptr<AudioBackend>(BackendKind)> make_backend;

  void line(std::string_view text) const;  // writes text and a line feed
};

// [control-thread] The engine's environment: the system clock and sleep, the
// standard-error log, the process's library mode and settings path, emit_fatal
// on the context's UI events, track_event, new_audio_backend, and the session's
// announce_state.
HostEnv default_host_env(const std::shared_ptr<EngineContext>& context);

}  // namespace tova
