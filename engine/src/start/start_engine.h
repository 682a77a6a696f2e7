#pragma once

// Starting the engine inside the program's process, and releasing it.
//
// The shell calls start_engine once while it sets up and keeps the Engine until
// the program quits, when tv_engine_free says goodbye to the room and the
// analytics collector within bounded waits, stops and joins every engine thread
// and allows a new start in the same process. One engine runs per process at a
// time.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.h"
#include "engine/src/commands/command_channel.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/events/ui_events.h"
#include "engine/src/start/deployment_defaults.h"
#include "engine/src/threads/engine_thread.h"

namespace tova {

// What the shell hands over.
struct EngineConfig {
  std::optional<std::string> audio;             // exactly "null": the driver without a device
  std::optional<std::filesystem::path> data_dir;  // required: settings.json, analytics-id
  std::optional<std::filesystem::path> log_dir;   // none: no log file, 1 and 2 left alone
  std::optional<std::string> api_url;           // replaces the API base of the environment
  std::optional<std::string> dev_account_override;
  std::optional<std::string> app_version;  // sent as a request header and in analytics
  std::string platform = "linux";
  // Replaces the settings' queue cap (the jitter buffers' largest target, ms):
  // the engine host and the benchmark measuring latency against damage.
  std::optional<double> queue_cap_ms;
};

// A running engine.
struct Engine {
  // Carries the page's requests to "commands"; taken out (closing the channel)
  // by the release.
  std::optional<CommandChannel::Sender> commands_tx;
  // "control", "commands", "commands-net", "audio", joined in this order.
  std::vector<EngineThread> threads;
  std::shared_ptr<EngineContext> context;
};

// [control-thread, the shell's set-up] Starts the engine with this build's
// built-in values. Returns when every engine thread runs, or with the error
// whose text (and causes) the shell shows; a failed start releases what it
// built and allows a later start.
[[nodiscard]] Result<Engine> start_engine(EngineConfig config, std::string app_identifier, UiEventSink ui_sink);

// [control-thread] start_engine with the given built-in values: the test program
// and the benchmark point them at loopback doubles.
[[nodiscard]] Result<Engine> start_engine_with(EngineConfig config, std::string app_identifier, UiEventSink ui_sink,
                                               const BuiltInDefaults& defaults);

// [any-thread] Frees the one-engine flag (every failed start after taking it,
// and the release, last).
void clear_engine_running();

// [control-thread, the shell's quit] Releases `engine`: nothing for none.
// Blocks at most about 1 s for the "lobby_leave" usage event and 1 s for the
// service's answer to leaving the room, then as long as the threads take to
// end (each sees `closing` within its 100 ms step).
void tv_engine_free(std::optional<Engine> engine);

}  // namespace tova
