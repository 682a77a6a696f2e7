/*
 * Flattens an open plan into a record that holds its own copies of the names, channels and rates,
 * and words such a record for log and status text.
 */
#include "engine/src/audio_host/audio_info.h"

#include <fmt/format.h>

#include "engine/src/audio/backend.h"

namespace tova {

AudioInfo AudioInfo::from_plan(const OpenPlan& plan) {
  AudioInfo info;
  info.backend_name = plan.backend_name;
  info.input_device_name = plan.input_device_name;
  info.output_device_name = plan.output_device_name;
  info.fixed_buffer = plan.fixed_buffer.has_value();
  // 0 here means no fixed buffer, which `fixed_buffer` tells the snapshot; driver_buffer is not
  // filled from the plan and stays none.
  info.buffer_frames = plan.fixed_buffer.value_or(0);
  info.input_channels = plan.input_channels;
  info.output_channels = plan.output_channels;
  info.input_rate = plan.input_rate;
  info.output_rate = plan.output_rate;
  return info;
}

std::string tried_devices_text(const std::optional<AudioInfo>& info) {
  if (!info || info->backend_name.empty()) return {};
  if (info->input_device_name.empty() || info->input_device_name == info->output_device_name) {
    return fmt::format("(試的是 {} · {})", info->backend_name, info->output_device_name);
  }
  return fmt::format("(試的是 {} · {} → {})", info->backend_name, info->input_device_name,
                     info->output_device_name);
}

}  // namespace tova
