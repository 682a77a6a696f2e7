/*
 * Binds the audio host's environment to the running process: the sleep, the log and the callbacks
 * for UI events, analytics, room state and new backends. The callbacks that need the context hold
 * it weakly and do nothing once it is gone.
 */
#include "engine/src/audio_host/host_env.h"

#include <time.h>

#include <cerrno>

#include "engine/src/analytics/track_event.h"
#include "engine/src/audio/new_audio_backend.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/events/ui_events.h"
#include "engine/src/session/member_mixes.h"
#include "engine/src/settings/settings.h"

namespace tova {
namespace {

class SystemSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d <= std::chrono::nanoseconds::zero()) return;
    // nanosleep refuses a nanosecond part of a full second or more, hence the split: 1.5 s becomes
    // 1 s and 500'000'000 ns.
    timespec ts{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
    // The time left is written back into `ts`, so a signal only resumes the wait; another error
    // ends it early.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
  }
};

}  // namespace

Sleeper& system_sleeper() noexcept {
  static SystemSleeper sleeper;
  return sleeper;
}

void HostEnv::line(std::string_view text) const {
  std::string s(text);
  s += '\n';
  log->write(s);
}

HostEnv default_host_env(const std::shared_ptr<EngineContext>& context) {
  HostEnv env;
  env.clock = &system_clock();
  env.sleeper = &system_sleeper();
  env.log = &stderr_log();
  env.library_mode = library_mode();
  env.settings_file = settings_path();
  // A weak pointer: the host lives inside the engine whose context this is.
  std::weak_ptr<EngineContext> weak = context;
  env.fatal = [weak](std::string_view message) {
    if (auto ctx = weak.lock()) emit_fatal(*ctx, message);
  };
  env.track = [](std::string_view name, EventParams params) { track_event(name, text_params(params)); };
  env.announce_state = [weak] {
    if (auto ctx = weak.lock()) announce_state(*ctx);
  };
  env.make_backend = [](BackendKind kind) { return new_audio_backend(kind); };
  return env;
}

}  // namespace tova
