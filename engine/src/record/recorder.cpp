#include "engine/src/record/recorder.h"

#include "engine/src/context/engine_context.h"

namespace tova {

void stop_recording(EngineContext& ctx) {
  // The callbacks let go of the taps within one period; the swap cell frees them
  // on a later store or collect, never on the audio thread.
  ctx.recorder_taps.store(nullptr);
}

}  // namespace tova
