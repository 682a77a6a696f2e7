#pragma once

// The recording as the rest of the engine starts and stops it.

namespace tova {

struct EngineContext;

// [control-thread] Stops a running recording: the audio path stops feeding its
// rings at once. Nothing when none runs.
//
// Now: the recording is its taps; the writer thread and the summary it reports
// join here with the recorder.
void stop_recording(EngineContext& ctx);

}  // namespace tova
