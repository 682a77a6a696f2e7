#pragma once

#include <memory>
#include <optional>

#include "engine/src/audio/backend.h"
#include "engine/src/audio/rtaudio_library_linux.h"

namespace tova {

// [control-thread] The engine's audio backend: the null backend for
// BackendKind::null, else the DAW backend around the system backend over the
// machine's audio server through `api` (the DAW device offered beside the
// system's devices). Without an `api` the machine's own is taken afresh
// (PulseAudio when a server answers, else JACK when one runs, else ALSA). Never
// fails: when the audio server cannot be reached the backend lists nothing and
// every open fails with the library's text, so the failure reaches the member
// through the audio opening's own report.
// Called by the "audio" thread for every opening and scan and by the device-list
// command; each call makes a new backend.
std::unique_ptr<AudioBackend> new_audio_backend(BackendKind kind, std::optional<LinuxAudioApi> api = std::nullopt,
                                                AudioLog& log = stderr_log());

}  // namespace tova
