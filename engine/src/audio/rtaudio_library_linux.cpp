#include "engine/src/audio/rtaudio_library_linux.h"

#include <RtAudio.h>

#include <algorithm>
#include <limits>

namespace tova {
namespace {

RtAudio::Api rtaudio_api(LinuxAudioApi api) noexcept {
  switch (api) {
    case LinuxAudioApi::pulse: return RtAudio::LINUX_PULSE;
    case LinuxAudioApi::jack: return RtAudio::UNIX_JACK;
    case LinuxAudioApi::alsa: return RtAudio::LINUX_ALSA;
  }
  return RtAudio::LINUX_ALSA;
}

// The format a stream on this device would use: the engine's own F32 when the
// device offers it, else the widest integer, else what is left (which the open
// then refuses by name).
SampleFormat preferred_format(RtAudioFormat native) noexcept {
  if (native & RTAUDIO_FLOAT32) return SampleFormat::f32;
  if (native & RTAUDIO_SINT32) return SampleFormat::i32;
  if (native & RTAUDIO_SINT24) return SampleFormat::i24;
  if (native & RTAUDIO_SINT16) return SampleFormat::i16;
  if (native & RTAUDIO_SINT8) return SampleFormat::i8;
  if (native & RTAUDIO_FLOAT64) return SampleFormat::f64;
  return SampleFormat::f32;  // RtAudio converts to anything; a device naming nothing takes F32
}

std::uint16_t channel_count(unsigned int n) noexcept {
  return static_cast<std::uint16_t>(std::min<unsigned int>(n, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

struct RtAudioLibrary::Info {
  std::string name;
  unsigned int inputs = 0;
  unsigned int outputs = 0;
  std::vector<unsigned int> rates;
  unsigned int preferred_rate = 0;
  RtAudioFormat formats = 0;
};

const char* api_name(LinuxAudioApi api) noexcept {
  switch (api) {
    case LinuxAudioApi::pulse: return "PulseAudio";
    case LinuxAudioApi::jack: return "JACK";
    case LinuxAudioApi::alsa: return "ALSA";
  }
  return "ALSA";
}

Result<std::unique_ptr<RtAudioLibrary>> RtAudioLibrary::create(LinuxAudioApi api) {
  try {
    auto rt = std::make_unique<RtAudio>(rtaudio_api(api));
    rt->showWarnings(false);
    return std::unique_ptr<RtAudioLibrary>(new RtAudioLibrary(api, std::move(rt)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

RtAudioLibrary::RtAudioLibrary(LinuxAudioApi api, std::unique_ptr<RtAudio> rt) : api_(api), rt_(std::move(rt)) {}
RtAudioLibrary::~RtAudioLibrary() = default;

std::string RtAudioLibrary::api_name() const { return tova::api_name(api_); }

Result<std::vector<DeviceId>> RtAudioLibrary::enumerate() {
  try {
    const unsigned int count = rt_->getDeviceCount();
    std::vector<DeviceId> ids(count);
    for (unsigned int i = 0; i < count; ++i) ids[i] = i;
    return ids;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<RtAudioLibrary::Info> RtAudioLibrary::info(DeviceId id) {
  try {
    // Each read asks the server afresh: a device gone since the list throws here.
    const RtAudio::DeviceInfo d = rt_->getDeviceInfo(id);
    if (!d.probed) return fail("audio device " + std::to_string(id) + " could not be probed");
    return Info{d.name, d.inputChannels, d.outputChannels, d.sampleRates, d.preferredSampleRate, d.nativeFormats};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::string> RtAudioLibrary::name(DeviceId id) {
  auto i = info(id);
  if (!i) return tl::unexpected(i.error());
  return std::move(i->name);
}

Result<DeviceDirection> RtAudioLibrary::direction(DeviceId id) {
  const auto i = info(id);
  if (!i) return tl::unexpected(i.error());
  if (i->inputs > 0 && i->outputs > 0) return DeviceDirection::duplex;
  if (i->inputs > 0) return DeviceDirection::input;
  if (i->outputs > 0) return DeviceDirection::output;
  return DeviceDirection::neither;
}

Result<std::vector<RateRange>> RtAudioLibrary::supported_ranges(DeviceId id, StreamDirection d) {
  const auto i = info(id);
  if (!i) return tl::unexpected(i.error());
  std::vector<RateRange> ranges;
  if ((d == StreamDirection::input ? i->inputs : i->outputs) == 0) return ranges;
  // RtAudio lists single rates it probed, not ranges.
  for (const unsigned int r : i->rates) ranges.push_back(RateRange{r, r});
  return ranges;
}

Result<DeviceConfig> RtAudioLibrary::default_config(DeviceId id, StreamDirection d) {
  const auto i = info(id);
  if (!i) return tl::unexpected(i.error());
  const unsigned int channels = d == StreamDirection::input ? i->inputs : i->outputs;
  if (channels == 0) {
    return fail(std::string("audio device has no ") + (d == StreamDirection::input ? "input" : "output"));
  }
  unsigned int rate = i->preferred_rate;
  if (rate == 0 && !i->rates.empty()) rate = i->rates.front();
  return DeviceConfig{rate, channel_count(channels), preferred_format(i->formats)};
}

std::optional<DeviceId> RtAudioLibrary::default_device(StreamDirection d) {
  try {
    if (rt_->getDeviceCount() == 0) return std::nullopt;
    const unsigned int id = d == StreamDirection::input ? rt_->getDefaultInputDevice() : rt_->getDefaultOutputDevice();
    const auto i = info(id);
    // RtAudio answers device 0 when it knows no default; take it only when it fits.
    if (!i || (d == StreamDirection::input ? i->inputs : i->outputs) == 0) return std::nullopt;
    return id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<std::unique_ptr<StreamHandle>> RtAudioLibrary::start_streams(const OpenPlan&, const StreamsSpec&,
                                                                    std::unique_ptr<InputCallback>,
                                                                    std::unique_ptr<OutputCallback>) {
  return fail("device streams are not available in this build");
}

}  // namespace tova
