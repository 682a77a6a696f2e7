#pragma once

#include <memory>

#include "engine/src/audio/backend.h"
#include "engine/src/audio/device_choice.h"
#include "engine/src/audio/device_library.h"

namespace tova {

// The backend over the machine's audio devices, seen through a DeviceLibrary. It
// holds no state: each call asks the library afresh. Every choice it makes is
// explained in a line of the engine's log.
class SystemBackend final : public AudioBackend {
 public:
  // `once` carries the process-wide "audio backend" line's done-flag (tests pass
  // their own).
  SystemBackend(std::shared_ptr<DeviceLibrary> library, AudioLog& log = stderr_log(),
                LogOnce& once = backend_log_once());

  // [control-thread] The order of the checks decides which error a member sees
  // when several things are wrong.
  [[nodiscard]] Result<OpenPlan> open(const OpenRequest& request) override;
  [[nodiscard]] Result<std::vector<DeviceInfo>> devices() override;
  std::vector<InputEntry> inputs(std::optional<AudioSystem> choice) override;

 private:
  void log_backend_once();
  // The output device for an input device already chosen (or none); NotFound's
  // text ends the open.
  DeviceChoice choose_output(const OpenRequest& request, const std::optional<DeviceHandle>& input);

  std::shared_ptr<DeviceLibrary> library_;
  AudioLog& log_;
  LogOnce& once_;
  DeviceChooser chooser_;
};

}  // namespace tova
