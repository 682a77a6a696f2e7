/*
 * Turns an OpenRequest into an OpenPlan: the input is settled first, then an output that suits it,
 * then channel, sample formats and rates are checked and the outcome is logged. Starting the
 * streams is left to a closure stored in the plan, which the caller runs with its two callbacks.
 * DeviceChooser judges which devices and rates fit, while the names and default configurations in
 * the plan come straight from the DeviceLibrary. The two listing calls walk the same candidates
 * but treat an unreadable device differently.
 */
#include "engine/src/audio/system_backend.h"

#include <fmt/format.h>

#include "engine/src/audio/device_names.h"

namespace tova {
namespace {

constexpr const char* NO_RATE = "裝置不支援 48 kHz 也不支援 44.1 kHz";
// Text for the error message alone; is_streamable() makes the decision, so the two have to be
// changed together.
constexpr const char* SUPPORTED_FORMATS = "[F32, I32, I24, I16]";

// Fixed buffer frames of a request; none for the device default.
std::optional<std::uint32_t> fixed_buffer_of(const OpenRequest& request) {
  // An empty result means the device's own buffer size, and AudioHost::open() then falls back to
  // its default jitter margin.
  switch (request.buffer_mode) {
    case BUFFER_MODE_BLOCK: return request.block_frames;
    case BUFFER_MODE_EXPLICIT: return request.buffer_frames;
    default: return std::nullopt;
  }
}

}  // namespace

// The chooser is built from library_, not from the parameter, which has been moved from by then;
// library_ therefore has to stay declared before chooser_.
SystemBackend::SystemBackend(std::shared_ptr<DeviceLibrary> library, AudioLog& log, LogOnce& once)
    : library_(std::move(library)), log_(log), once_(once), chooser_(*library_, log) {}

void SystemBackend::log_backend_once() { once_.write(log_, fmt::format("音訊後端:{}\n", library_->api_name())); }

// Tries in order: the requested device, the input device itself, a device with the same hardware
// name, the default output. An input whose name cannot be read skips both matches and ends at the
// default. The request's own rate plays no part here; open() applies it afterwards.
DeviceChoice SystemBackend::choose_output(const OpenRequest& request, const std::optional<DeviceHandle>& input) {
  if (request.output_device) return chooser_.choose_device(request.output_device, StreamDirection::output);
  if (!input) return chooser_.choose_device(std::nullopt, StreamDirection::output);
  const auto input_name = chooser_.name_of(input->id);
  // A device that records and plays serves both sides.
  if (input_name && chooser_.direction_fits(input->id, StreamDirection::output) &&
      chooser_.pick_rate(input->id, StreamDirection::output, std::nullopt)) {
    return *input;
  }
  // The speakers that share the microphone's hardware name.
  if (input_name) {
    const std::string hardware = bracketed_name(*input_name);
    // When bracketed_name() returns the name unchanged there is no separate hardware name to
    // compare, so the search is skipped.
    if (hardware != *input_name) {
      if (const auto candidates = chooser_.candidate_devices()) {
        for (const DeviceHandle& h : *candidates) {
          const auto name = chooser_.name_of(h.id);
          if (name && chooser_.direction_fits(h.id, StreamDirection::output) && bracketed_name(*name) == hardware &&
              chooser_.pick_rate(h.id, StreamDirection::output, std::nullopt)) {
            // The first match in the library's candidate order wins.
            return h;
          }
        }
      }
    }
  }
  return chooser_.choose_device(std::nullopt, StreamDirection::output);
}

Result<OpenPlan> SystemBackend::open(const OpenRequest& request) {
  log_backend_once();

  std::optional<DeviceHandle> input;
  // From here on an empty `input` is the one sign of an output-only plan, whether it was asked for
  // or no microphone was found.
  if (request.output_only) {
    log_.write("還沒開過麥克風:只開輸出\n");
  } else {
    const DeviceChoice choice = chooser_.choose_device(request.input_device, StreamDirection::input);
    if (choice) {
      input = *choice;
    } else {
      // A failed input choice is not an error: the open goes on with the output alone. A missing
      // output, below, does end it.
      log_.write(fmt::format("{};沒有輸入裝置,只開輸出\n", choice.error()));
    }
  }

  const DeviceChoice output = choose_output(request, input);
  if (!output) return fail(output.error());

  auto output_name = library_->name(output->id);
  if (!output_name) return tl::unexpected(output_name.error());
  const auto output_config = library_->default_config(output->id, StreamDirection::output);
  if (!output_config) return tl::unexpected(output_config.error());

  OpenPlan plan;
  std::optional<std::string> input_name;
  // Keeps its default values without an input, so pair.input_format means something only when
  // pair.input is set.
  DeviceConfig input_config;
  if (input) {
    const auto config = library_->default_config(input->id, StreamDirection::input);
    if (!config) return tl::unexpected(config.error());
    input_config = *config;
    const auto rate = chooser_.pick_rate(input->id, StreamDirection::input, request.rate);
    if (!rate) return fail(NO_RATE);
    plan.input_rate = *rate;
    auto name = library_->name(input->id);
    if (!name) return tl::unexpected(name.error());
    input_name = std::move(*name);
    plan.interface = chooser_.is_interface(input->id);
  }

  plan.display_name = plan_display_name(input_name, *output_name);

  if (input && request.input_channel) {
    const std::uint64_t c = *request.input_channel;
    // Members count channels from 1: with two inputs, 2 becomes index 1, and 3 is refused because
    // 2 >= 2.
    if (c == 0 || c - 1 >= input_config.channels) {
      return fail(fmt::format("{} 只有 {} 個輸入,--input 要在 1\u2013{} 之間", plan.display_name, input_config.channels,
                              input_config.channels));
    }
    plan.input_channel_index = c - 1;
  } else if (input && input_config.channels == 1) {
    // A single channel leaves nothing to choose. With more channels and no request the index stays
    // unset, and AudioHost looks for a saved choice.
    plan.input_channel_index = 0;
  }

  const auto format_error = [&](const char* side, SampleFormat f) {
    return fail(fmt::format("{} 的{}格式是 {},目前支援 {}", plan.display_name, side, sample_format_name(f),
                            SUPPORTED_FORMATS));
  };
  if (input && !is_streamable(input_config.format)) return format_error("輸入", input_config.format);
  if (!is_streamable(output_config->format)) return format_error("輸出", output_config->format);

  // Each side gets its own rate, so input and output may run at different ones.
  const auto output_rate = chooser_.pick_rate(output->id, StreamDirection::output, request.rate);
  if (!output_rate) return fail(NO_RATE);
  plan.output_rate = *output_rate;
  if (!input) plan.input_rate = plan.output_rate;

  if (input && plan.input_rate != 48000) {
    log_.write(fmt::format("{}裝置用 {:.1f} kHz:App 內部轉成 48 kHz(多約 0.04 ms)\n", "輸入", plan.input_rate / 1000.0));
  }
  if (plan.output_rate != 48000) {
    log_.write(fmt::format("{}裝置用 {:.1f} kHz:App 內部轉成 48 kHz(多約 0.04 ms)\n", "輸出", plan.output_rate / 1000.0));
  }

  plan.fixed_buffer = fixed_buffer_of(request);
  plan.backend_name = library_->api_name();
  plan.input_device_name = input_name.value_or("");
  plan.output_device_name = std::move(*output_name);
  // Zero channels is how AudioHost::open() recognises a plan without an input.
  plan.input_channels = input ? input_config.channels : 0;
  plan.output_channels = output_config->channels;
  // This is the engine's block, which AudioHost takes as its frame size, and not the device buffer
  // held in fixed_buffer.
  plan.requested_buffer_frames = request.block_frames;
  plan.shared_mode_host = plan.backend_name == "PulseAudio";

  // The buffer is shown at 48 kHz whatever the device's rate: it is the engine's
  // block, not the device's time.
  const std::string input_part =
      input ? fmt::format("輸入 {} 聲道 {:.1f} kHz", plan.input_channels, plan.input_rate / 1000.0) : "沒有輸入";
  // For example, 128 frames show as 2.67 ms (128 * 1000 / 48000).
  const std::string buffer_part =
      plan.fixed_buffer ? fmt::format("{} frames({:.2f} ms)", *plan.fixed_buffer, *plan.fixed_buffer * 1000.0 / 48000.0)
                        : "系統預設";
  log_.write(fmt::format("音訊:{} \u00B7 {};{}、輸出 {} 聲道 {:.1f} kHz;buffer {}\n", plan.backend_name,
                         plan.display_name, input_part, plan.output_channels, plan.output_rate / 1000.0, buffer_part));

  StreamPair pair;
  pair.output = *output;
  pair.input = input;
  pair.input_format = input_config.format;
  pair.output_format = output_config->format;
  // The closure holds its own share of the library and a copy of the pair, so it does not depend
  // on this backend or on open()'s locals still existing.
  plan.stream_opener = [library = library_, pair](const OpenPlan& p, std::unique_ptr<InputCallback> in,
                                                  std::unique_ptr<OutputCallback> out) {
    return library->start_streams(p, pair, std::move(in), std::move(out));
  };
  return plan;
}

Result<std::vector<DeviceInfo>> SystemBackend::devices() {
  auto candidates = chooser_.candidate_devices();
  if (!candidates) return tl::unexpected(candidates.error());
  std::vector<DeviceInfo> out;
  for (const DeviceHandle& h : *candidates) {
    auto name = library_->name(h.id);
    // One unreadable name fails the whole listing, whereas a missing default configuration just
    // shows as 0 channels for that direction.
    if (!name) return tl::unexpected(name.error());
    const auto in = library_->default_config(h.id, StreamDirection::input);
    const auto outc = library_->default_config(h.id, StreamDirection::output);
    out.push_back(DeviceInfo{std::move(*name), library_->api_name(), in ? in->channels : std::uint16_t{0},
                             outc ? outc->channels : std::uint16_t{0}});
  }
  return out;
}

std::vector<InputEntry> SystemBackend::inputs(std::optional<AudioSystem> /*choice: not on this platform*/) {
  log_backend_once();
  std::vector<InputEntry> out;
  const auto candidates = chooser_.candidate_devices();
  // There is no way to return an error here, so a failed enumeration looks like an empty list.
  if (!candidates) return out;
  for (const DeviceHandle& h : *candidates) {
    auto name = chooser_.name_of(h.id);
    if (!name) continue;
    // Devices that cannot record at a supported rate stay in the list, marked unusable.
    const bool usable = chooser_.direction_fits(h.id, StreamDirection::input) &&
                        chooser_.pick_rate(h.id, StreamDirection::input, std::nullopt).has_value();
    out.push_back(InputEntry{std::move(*name), usable, chooser_.is_interface(h.id)});
  }
  return out;
}

}  // namespace tova
