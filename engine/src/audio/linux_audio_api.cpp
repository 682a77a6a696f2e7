#include "engine/src/audio/linux_audio_api.h"

#include <pulse/context.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <exception>

#include "engine/src/audio/jack_devices_linux.h"

namespace tova {
namespace {

constexpr std::chrono::milliseconds PULSE_PROBE_LIMIT{1000};

}  // namespace

const char* api_name(LinuxAudioApi api) noexcept {
  switch (api) {
    case LinuxAudioApi::pulse: return "PulseAudio";
    case LinuxAudioApi::jack: return "JACK";
    case LinuxAudioApi::alsa: return "ALSA";
  }
  return "ALSA";
}

LinuxAudioApi choose_linux_api(bool pulse_answers, bool jack_runs) noexcept {
  if (pulse_answers) return LinuxAudioApi::pulse;
  if (jack_runs) return LinuxAudioApi::jack;
  return LinuxAudioApi::alsa;
}

bool pulse_server_answers() noexcept {
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return false;
  bool ready = false;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "tovalune-probe");
  // NOAUTOSPAWN: asking must not start a server where none runs.
  if (context != nullptr && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    const auto give_up = std::chrono::steady_clock::now() + PULSE_PROBE_LIMIT;
    while (std::chrono::steady_clock::now() < give_up) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      // One bounded step of the loop: prepare with a 50 ms poll timeout.
      if (pa_mainloop_prepare(loop, 50'000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
        break;
      }
    }
    pa_context_disconnect(context);
  }
  if (context != nullptr) pa_context_unref(context);
  pa_mainloop_free(loop);
  return ready;
}

bool jack_server_runs() noexcept {
  // Through the listing client, which stays open: every backend made asks, and a
  // client of its own each time would show in the musician's patchbays.
  try {
    return read_jack_graph().has_value();
  } catch (const std::exception&) {
    return false;  // out of memory while reading the port list
  }
}

LinuxAudioApi detect_linux_api() noexcept {
  // JACK is asked only where PulseAudio does not answer.
  if (pulse_server_answers()) return LinuxAudioApi::pulse;
  return choose_linux_api(false, jack_server_runs());
}

}  // namespace tova
