#include "daw-plugin/src/clap/ports.h"

#include <cstdio>

#include <clap/ext/audio-ports.h>

namespace tova::plugin::clap {

const PortLayout* layout_by_id(std::uint32_t id) noexcept {
  return id < LAYOUTS.size() ? &LAYOUTS[id] : nullptr;
}

std::optional<std::uint32_t> layout_for_requests(const clap_audio_port_configuration_request_t* requests,
                                                 std::uint32_t count) noexcept {
  std::optional<std::uint32_t> input;
  std::optional<std::uint32_t> output;
  for (std::uint32_t i = 0; requests != nullptr && i < count; ++i) {
    const auto& r = requests[i];
    if (r.port_index != 0) return std::nullopt;
    (r.is_input ? input : output) = r.channel_count;
  }
  // A direction nobody asked about follows the other: a mono output can only be
  // fed by a mono input, and a mono input alone is the mono track on a stereo bus.
  const std::uint32_t in = input.value_or(output == 1u ? 1 : 2);
  const std::uint32_t out = output.value_or(2);
  for (const auto& layout : LAYOUTS) {
    if (layout.inputs == in && layout.outputs == out) return layout.id;
  }
  return std::nullopt;
}

void describe_layout(const PortLayout& layout, clap_audio_ports_config_t& out) noexcept {
  out = clap_audio_ports_config_t{};
  out.id = layout.id;
  std::snprintf(out.name, sizeof out.name, "%s", layout.name);
  out.input_port_count = 1;
  out.output_port_count = 1;
  out.has_main_input = true;
  out.main_input_channel_count = layout.inputs;
  out.main_input_port_type = layout.inputs == 2 ? CLAP_PORT_STEREO : CLAP_PORT_MONO;
  out.has_main_output = true;
  out.main_output_channel_count = layout.outputs;
  out.main_output_port_type = layout.outputs == 2 ? CLAP_PORT_STEREO : CLAP_PORT_MONO;
}

}  // namespace tova::plugin::clap
