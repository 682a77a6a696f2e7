#pragma once

// The backend that offers the DAW plug-in as one more device, "DAW(Tova Lune 外掛)",
// beside the machine's devices: it wraps the system backend, appends the DAW
// device to its lists while a plug-in is alive, and opens it when a request names
// it. Everything else goes to the wrapped backend unchanged.

#include <filesystem>
#include <memory>

#include "engine/src/audio/backend.h"
#include "engine/src/audio/daw/app_end.h"
#include "engine/src/audio/daw/daw_device.h"

namespace tova {

class DawBackend final : public AudioBackend {
 public:
  // `path` is the link file (empty when there is none: the probe is then absent
  // too); `probe` the process's link probe, or none.
  DawBackend(std::filesystem::path path, std::unique_ptr<AudioBackend> inner, std::shared_ptr<const AppEnd> probe,
             DawDeps deps = {});

  // [control-thread] for all three.
  [[nodiscard]] Result<OpenPlan> open(const OpenRequest& request) override;
  [[nodiscard]] Result<std::vector<DeviceInfo>> devices() override;
  std::vector<InputEntry> inputs(std::optional<AudioSystem> choice) override;

 private:
  bool available() const;

  std::filesystem::path path_;
  std::unique_ptr<AudioBackend> inner_;
  std::shared_ptr<const AppEnd> probe_;
  DawDeps deps_;
};

// [control-thread] The product's DAW backend around `inner` (the system backend):
// the link file below the user's home and the process's link probe.
std::unique_ptr<AudioBackend> make_daw_backend(std::unique_ptr<AudioBackend> inner);

}  // namespace tova
