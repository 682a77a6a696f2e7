#include "engine/src/audio/new_audio_backend.h"

#include "engine/src/audio/daw/daw_backend.h"
#include "engine/src/audio/null_backend.h"
#include "engine/src/audio/system_backend.h"

namespace tova {
namespace {

// A system backend whose audio server could not be reached. Each open reports
// why, so the "audio" thread's failure path (log, audio_status, fatal) tells the
// member; the lists are empty, as the backend's inputs() promise for unreadable
// devices.
class UnreachableBackend final : public AudioBackend {
 public:
  explicit UnreachableBackend(Error why) : why_(std::move(why)) {}
  Result<OpenPlan> open(const OpenRequest&) override { return tl::unexpected(why_); }
  Result<std::vector<DeviceInfo>> devices() override { return tl::unexpected(why_); }
  std::vector<InputEntry> inputs(std::optional<AudioSystem>) override { return {}; }

 private:
  Error why_;
};

}  // namespace

std::unique_ptr<AudioBackend> new_audio_backend(BackendKind kind, std::optional<LinuxAudioApi> api, AudioLog& log) {
  if (kind == BackendKind::null) return std::make_unique<NullBackend>(log);
  // Stream errors go to the same log as the backend's choices.
  auto library = RtAudioLibrary::create(api ? *api : detect_linux_api(), log);
  std::unique_ptr<AudioBackend> system =
      library ? std::unique_ptr<AudioBackend>(
                    std::make_unique<SystemBackend>(std::shared_ptr<DeviceLibrary>(std::move(*library)), log))
              : std::make_unique<UnreachableBackend>(std::move(library.error()));
  // The DAW device is offered beside the system's devices.
  return make_daw_backend(std::move(system));
}

}  // namespace tova
