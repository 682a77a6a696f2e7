#pragma once

// The "audio" thread: owns the engine's audio devices for the life of the
// engine. While none are open it waits for the member to be signed in, prepares
// settings.json at the first sign-in and opens the audio (falling back to output
// only, and watching for new input devices after a failure); once they are open
// every pass is the device supervisor's. Every tenth pass takes the last second's
// statistics, publishes the summary and, with devices open, writes the
// diagnosis lines.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/audio_host/audio_host.h"
#include "engine/src/state/login_status.h"
#include "engine/src/threads/engine_thread.h"

namespace tova {

struct HostThreadArgs {
  OpenRequest startup;  // from the engine command line; kept for the thread's life
  JitterArgs jitter;
  std::shared_ptr<EngineContext> context;
  // The member's sign-in as it stands (login_status over the engine's Api).
  std::function<LoginStatus()> login;
  HostEnv env;
};

// [any-thread] The names of the usable entries, in list order.
std::vector<std::string> usable_input_names(const std::vector<InputEntry>& entries);

// The thread's state and its passes, stepped by run_host (tests step it
// directly, without a thread).
class HostLoop {
 public:
  static constexpr auto PASS_PERIOD = std::chrono::milliseconds(100);

  explicit HostLoop(HostThreadArgs args);

  // [control-thread] One pass; false when it saw `closing` (the host is then
  // released and the thread ends).
  bool pass();

  AudioHost* host() noexcept { return host_.get(); }
  const OpenRequest& startup() const noexcept { return args_.startup; }
  bool waiting() const noexcept { return waiting_; }
  std::uint64_t pass_count() const noexcept { return passes_; }

 private:
  void first_sign_in();
  bool scan_for_new_input();
  void open_audio(const std::optional<DeviceRequest>& posted);
  void diagnose();
  std::string histogram_line();

  HostThreadArgs args_;
  std::unique_ptr<AudioHost> host_;
  std::uint64_t passes_ = 0;
  bool first_pass_done_ = false;
  bool waiting_ = false;
  std::vector<std::string> known_inputs_;
};

// [control-thread] The body of "audio": passes about 100 ms apart until one sees
// `closing`.
void run_host(HostThreadArgs args);

// [control-thread] Starts "audio" on run_host; the system's error when the thread
// cannot be started. The engine joins it after setting `closing`.
[[nodiscard]] Result<EngineThread> start_audio_thread(HostThreadArgs args);

}  // namespace tova
