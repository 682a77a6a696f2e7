#pragma once

// The DeviceLibrary over RtAudio on one Linux audio API (PulseAudio, JACK or
// ALSA). RtAudio reports failures by exception and by printing warnings; this
// adapter turns every exception into an Error and silences the warnings, so
// nothing of the library's own behaviour crosses into the engine.

#include <memory>

#include "engine/src/audio/device_library.h"

class RtAudio;

namespace tova {

enum class LinuxAudioApi : std::uint8_t { pulse, jack, alsa };

// [any-thread] "PulseAudio", "JACK" or "ALSA": the name the logs and plans show.
const char* api_name(LinuxAudioApi api) noexcept;

class RtAudioLibrary final : public DeviceLibrary {
 public:
  // [control-thread] Fails with the library's text when the API cannot be used.
  [[nodiscard]] static Result<std::unique_ptr<RtAudioLibrary>> create(LinuxAudioApi api);
  ~RtAudioLibrary() override;

  std::string api_name() const override;
  [[nodiscard]] Result<std::vector<DeviceId>> enumerate() override;
  [[nodiscard]] Result<std::string> name(DeviceId id) override;
  [[nodiscard]] Result<DeviceDirection> direction(DeviceId id) override;
  [[nodiscard]] Result<std::vector<RateRange>> supported_ranges(DeviceId id, StreamDirection d) override;
  [[nodiscard]] Result<DeviceConfig> default_config(DeviceId id, StreamDirection d) override;
  std::optional<DeviceId> default_device(StreamDirection d) override;
  // Not built yet: fails with a text saying so.
  [[nodiscard]] Result<std::unique_ptr<StreamHandle>> start_streams(const OpenPlan& plan, const StreamsSpec& spec,
                                                                   std::unique_ptr<InputCallback> input,
                                                                   std::unique_ptr<OutputCallback> output) override;

 private:
  RtAudioLibrary(LinuxAudioApi api, std::unique_ptr<RtAudio> rt);
  struct Info;
  [[nodiscard]] Result<Info> info(DeviceId id);

  LinuxAudioApi api_;
  std::unique_ptr<RtAudio> rt_;
};

}  // namespace tova
