#pragma once

// Which audio API the system backend uses on Linux: PulseAudio when a server
// answers (a PipeWire desktop answers as one too), else JACK when a server runs,
// else ALSA straight to the hardware.

#include <cstdint>

namespace tova {

enum class LinuxAudioApi : std::uint8_t { pulse, jack, alsa };

// [any-thread] "PulseAudio", "JACK" or "ALSA": the name the logs and plans show.
const char* api_name(LinuxAudioApi api) noexcept;

// [any-thread] The choice from what the probes found.
LinuxAudioApi choose_linux_api(bool pulse_answers, bool jack_runs) noexcept;

// [control-thread] Whether a PulseAudio server accepts a connection within about a
// second. Never starts a server.
bool pulse_server_answers() noexcept;

// [control-thread] Whether a JACK server (the default one, or JACK_DEFAULT_SERVER)
// accepts the process's JACK listing client (jack_devices_linux.h). Never
// starts a server.
bool jack_server_runs() noexcept;

// [control-thread] The API for this machine now, by the probes above (JACK's
// only where PulseAudio does not answer).
LinuxAudioApi detect_linux_api() noexcept;

}  // namespace tova
