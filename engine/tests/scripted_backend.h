/*
 * Serves opens from a shared BackendScript: ScriptedBackend::open logs the request, spends an
 * armed failure or picks devices, and returns an OpenPlan. Calling that plan's stream_opener adds
 * a ScriptedStreamState to the script and hands back a ScriptedStream over the same state, which
 * is where the test and the stream's holder meet. Each state has its own mutex, but the script's
 * own fields have none, so they must not change while another thread opens or starts a stream.
 */
#pragma once

// An AudioBackend played from a script for the audio host's tests: a device set,
// failures the test arms for the next opens or stream starts, and streams whose
// event slot and input switch the test drives. Every request the host opens is
// kept. The streams hold the engine's callbacks until they are released and
// never call them: the tests move output_callbacks themselves.

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/src/audio/backend.h"

namespace tova::testing {

struct ScriptedAudioDevice {
  std::string name;
  std::uint64_t inputs = 2;
  std::uint64_t outputs = 2;
  bool interface = false;
  // When false, the device is still listed as an input but open never picks it for input; the
  // output search ignores this flag.
  bool usable = true;
  std::uint32_t rate = 48000;
};

// One started stream as the test sees it.
struct ScriptedStreamState {
  std::mutex mutex;
  // A single slot: a second post before take_event replaces the first.
  std::optional<StreamEvent> event;
  bool input_active = true;
  // Not used up when returned: while it is set, each set_input_active call fails with it and
  // leaves input_active as it was.
  std::optional<Error> set_active_error;
  // A closed stream's state stays in the script's list, so live_streams counts by this flag and
  // not by the list's size.
  bool released = false;
  std::uint64_t input_channels = 0;
  std::deque<std::string> log_lines;  // what the stream's thread left for the log
};

struct BackendScript {
  std::string backend_name = "Scripted";
  std::vector<ScriptedAudioDevice> devices{ScriptedAudioDevice{"Dev", 2, 2, false, true, 48000}};
  std::deque<Error> open_failures;   // the next opens fail with these, in order
  std::deque<Error> start_failures;  // the next stream starts fail with these
  bool fail_all_opens = false;       // every open fails with "裝置打不開"
  // Checked only once an input device has been found, so an open that ends up without one is not
  // failed by it.
  bool input_fails = false;          // opens with an input fail with "輸入打不開"
  bool shared_mode = false;
  std::vector<OpenRequest> opens;  // every request, in order
  // Called once each open has answered, with the script (a server that comes up
  // just after an open it refused).
  std::function<void(BackendScript&)> after_open;
  std::vector<std::shared_ptr<ScriptedStreamState>> streams;
  int input_list_calls = 0;

  std::shared_ptr<ScriptedStreamState> last_stream() const { return streams.empty() ? nullptr : streams.back(); }
  int live_streams() const {
    return static_cast<int>(std::count_if(streams.begin(), streams.end(), [](const auto& s) {
      const std::lock_guard lock(s->mutex);
      return !s->released;
    }));
  }
  // Reaches the newest stream only, and needs one to have been started, since last_stream gives
  // null before that.
  void post(StreamEvent::Kind kind, std::string text) {
    auto s = last_stream();
    const std::lock_guard lock(s->mutex);
    s->event = StreamEvent{kind, std::move(text)};
  }
};

class ScriptedStream final : public StreamHandle {
 public:
  ScriptedStream(std::shared_ptr<ScriptedStreamState> state, std::unique_ptr<InputCallback> in,
                 std::unique_ptr<OutputCallback> out)
      : state_(std::move(state)), in_(std::move(in)), out_(std::move(out)) {}
  // The body runs before the members are destroyed, so released turns true just ahead of the
  // callbacks' destruction.
  ~ScriptedStream() override {
    const std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  std::optional<Error> set_input_active(InputActivity activity) override {
    const std::lock_guard lock(state_->mutex);
    if (state_->set_active_error) return state_->set_active_error;
    state_->input_active = activity == InputActivity::active;
    return std::nullopt;
  }
  std::optional<StreamEvent> take_event() override {
    const std::lock_guard lock(state_->mutex);
    return std::exchange(state_->event, std::nullopt);
  }
  std::optional<std::string> take_log_line() override {
    const std::lock_guard lock(state_->mutex);
    if (state_->log_lines.empty()) return std::nullopt;
    std::string line = std::move(state_->log_lines.front());
    state_->log_lines.pop_front();
    return line;
  }

 private:
  std::shared_ptr<ScriptedStreamState> state_;
  std::unique_ptr<InputCallback> in_;
  std::unique_ptr<OutputCallback> out_;
};

class ScriptedBackend final : public AudioBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<BackendScript> script) : script_(std::move(script)) {}

  // The answer is settled before after_open runs, refusals included, so devices the hook changes
  // count from the next open on. The plan's stream_opener reads the script later and does see
  // start failures the hook adds.
  Result<OpenPlan> open(const OpenRequest& r) override {
    Result<OpenPlan> plan = open_now(r);
    if (script_->after_open) script_->after_open(*script_);
    return plan;
  }

  Result<std::vector<DeviceInfo>> devices() override {
    std::vector<DeviceInfo> out;
    for (const auto& d : script_->devices) {
      out.push_back(DeviceInfo{d.name, script_->backend_name, static_cast<std::uint16_t>(d.inputs),
                               static_cast<std::uint16_t>(d.outputs)});
    }
    return out;
  }
  std::vector<InputEntry> inputs(std::optional<AudioSystem>) override {
    ++script_->input_list_calls;
    std::vector<InputEntry> out;
    for (const auto& d : script_->devices) {
      if (d.inputs > 0) out.push_back(InputEntry{d.name, d.usable, d.interface});
    }
    return out;
  }

 private:
  Result<OpenPlan> open_now(const OpenRequest& r) {
    BackendScript& s = *script_;
    // Recorded ahead of the failure checks, so refused opens are in the list too.
    s.opens.push_back(r);
    if (!s.open_failures.empty()) {
      Error e = s.open_failures.front();
      s.open_failures.pop_front();
      return tl::unexpected(e);
    }
    if (s.fail_all_opens) return fail("裝置打不開");
    const ScriptedAudioDevice* input = nullptr;
    if (!r.output_only) {
      for (const auto& d : s.devices) {
        // A requested name matches as a substring and the first usable hit wins: with "Dev A"
        // listed before "Dev", asking for "Dev" picks "Dev A".
        if (d.inputs > 0 && d.usable && (!r.input_device || d.name.find(*r.input_device) != std::string::npos)) {
          input = &d;
          break;
        }
      }
      if (input == nullptr && r.input_device && r.strict) return fail(fmt::format("找不到「{}」", *r.input_device));
      if (input == nullptr && !r.input_device) input = nullptr;
      // A named input that matched nothing falls back to the first usable one unless the request
      // is strict. With no name given, the loop above has already tried them all.
      if (input == nullptr && r.input_device) {
        for (const auto& d : s.devices) {
          if (d.inputs > 0 && d.usable) {
            input = &d;
            break;
          }
        }
      }
      if (input != nullptr && s.input_fails) return fail("輸入打不開");
    }
    const ScriptedAudioDevice* output = nullptr;
    for (const auto& d : s.devices) {
      if (d.outputs == 0) continue;
      // Outputs match by the whole name, unlike inputs. With none named, the input's own device is
      // wanted, compared by address within the same vector, or the first device with outputs if
      // there is no input.
      if (r.output_device ? d.name == *r.output_device : (input == nullptr || &d == input)) {
        output = &d;
        break;
      }
    }
    // A named output that is not found ends up here as well, strict or not, and gets the first
    // device with outputs.
    if (output == nullptr) {
      for (const auto& d : s.devices) {
        if (d.outputs > 0) {
          output = &d;
          break;
        }
      }
    }
    if (output == nullptr) return fail("沒有輸出裝置");
    OpenPlan plan;
    // Requests count channels from 1 and the plan from 0: channel 2 becomes index 1.
    if (input != nullptr && r.input_channel) plan.input_channel_index = *r.input_channel - 1;
    plan.input_device_name = input != nullptr ? input->name : "";
    plan.display_name = plan_display_name(
        input != nullptr ? std::optional<std::string>(input->name) : std::nullopt, output->name);
    plan.backend_name = s.backend_name;
    plan.output_device_name = output->name;
    // Other modes leave fixed_buffer at its default. An explicit 256 with block_frames 480 gives a
    // fixed buffer of 256, yet requested_buffer_frames below is still 480.
    if (r.buffer_mode == BUFFER_MODE_BLOCK) plan.fixed_buffer = r.block_frames;
    if (r.buffer_mode == BUFFER_MODE_EXPLICIT) plan.fixed_buffer = r.buffer_frames;
    plan.input_channels = input != nullptr ? input->inputs : 0;
    plan.output_channels = output->outputs;
    plan.requested_buffer_frames = r.block_frames;
    plan.input_rate = input != nullptr ? input->rate : output->rate;
    plan.output_rate = output->rate;
    plan.shared_mode_host = s.shared_mode;
    plan.interface = input != nullptr && input->interface;
    // The lambda shares ownership of the script, so a plan can still start streams after the
    // backend is gone.
    plan.stream_opener = [script = script_](const OpenPlan& p, std::unique_ptr<InputCallback> in,
                                            std::unique_ptr<OutputCallback> out)
        -> Result<std::unique_ptr<StreamHandle>> {
      // Checked before a state is made, so a failed start adds nothing to streams and last_stream
      // stays the earlier one.
      if (!script->start_failures.empty()) {
        Error e = script->start_failures.front();
        script->start_failures.pop_front();
        return tl::unexpected(e);
      }
      auto state = std::make_shared<ScriptedStreamState>();
      state->input_channels = p.input_channels;
      script->streams.push_back(state);
      return std::unique_ptr<StreamHandle>(new ScriptedStream(state, std::move(in), std::move(out)));
    };
    return plan;
  }

  std::shared_ptr<BackendScript> script_;
};

}  // namespace tova::testing
