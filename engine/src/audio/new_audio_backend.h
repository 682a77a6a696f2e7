#pragma once

#include <memory>

#include "engine/src/audio/backend.h"
#include "engine/src/audio/rtaudio_library_linux.h"

namespace tova {

// [control-thread] The engine's audio backend: the null backend for
// BackendKind::null, else the DAW backend around the system backend over the
// machine's audio server through `api` (the DAW device offered beside the
// system's devices). Never fails: when the audio server cannot be reached the
// backend lists nothing and every open fails with the library's text, so the
// failure reaches the member through the audio opening's own report.
// Called by the "audio" thread for every opening and scan and by the device-list
// command; each call makes a new backend.
std::unique_ptr<AudioBackend> new_audio_backend(BackendKind kind, LinuxAudioApi api = LinuxAudioApi::pulse,
                                                AudioLog& log = stderr_log());

}  // namespace tova
