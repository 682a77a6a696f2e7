/*
 * Turns a request for the DAW device into a plan built from the link header's current rate and
 * block size. Planning only reads the probe; the link is opened and claimed, and the audio thread
 * started, when the plan's stream_opener runs.
 */
#include "engine/src/audio/daw/daw_backend.h"

#include <algorithm>

#include <fmt/format.h>

#include "daw-link/src/lib/link_file.h"

namespace tova {

DawBackend::DawBackend(std::filesystem::path path, std::unique_ptr<AudioBackend> inner,
                       std::shared_ptr<const AppEnd> probe, DawDeps deps)
    : path_(std::move(path)), inner_(std::move(inner)), probe_(std::move(probe)), deps_(deps) {}

bool DawBackend::available() const { return daw_available(probe_.get(), link_now_ms(*deps_.clock), *deps_.tokens); }

Result<OpenPlan> DawBackend::open(const OpenRequest& request) {
  // A substring match, so a longer name that contains the DAW name is also handled here.
  if (!request.input_device || request.input_device->find(DAW_DEVICE_NAME) == std::string::npos) {
    return inner_->open(request);
  }
  // Whether the app side is free plays no part here: starting the device decides.
  bool taken = false;
  // An output-only request leaves taken false and so falls back to automatic devices even with a
  // live plug-in.
  if (probe_ && !request.output_only) {
    const daw::DawLinkHeader& h = probe_->header();
    taken = h.plugin_token.load(std::memory_order_acquire) != 0 &&
            daw::is_fresh(h.plugin_heartbeat_ms.load(std::memory_order_acquire), link_now_ms(*deps_.clock));
  }
  if (!taken) {
    deps_.log->write("DAW 外掛沒連著(或還沒開過麥克風),改用自動挑的\n");
    // Both names are cleared so that the wrapped backend chooses for itself; the rest of the
    // request is kept.
    OpenRequest automatic = request;
    automatic.input_device.reset();
    automatic.output_device.reset();
    return inner_->open(automatic);
  }

  // Safe to dereference: taken is set only when probe_ exists.
  const daw::DawLinkHeader& h = probe_->header();
  std::uint32_t rate = h.sample_rate.load(std::memory_order_acquire);
  if (rate == 0) rate = 48000;  // the plug-in has not told yet
  if (rate != 44100 && rate != 48000) {
    return fail(fmt::format("DAW 的取樣率是 {:.1f} kHz,Tova Lune 只支援 48 或 44.1 kHz:請在 DAW 的音訊設定改取樣率",
                            static_cast<float>(rate) / 1000.0f));
  }
  const std::uint32_t block = h.block_frames.load(std::memory_order_acquire);

  OpenPlan plan;
  plan.display_name = std::string(DAW_DEVICE_NAME);
  plan.input_device_name = std::string(DAW_DEVICE_NAME);
  plan.output_device_name = std::string(DAW_DEVICE_NAME);
  plan.backend_name = "DAW";
  // A block of 0 gives 128, 512 stays 512, and 4096 is cut to 2048.
  plan.fixed_buffer = block == 0 ? DAW_DEFAULT_FRAMES : std::min(block, DAW_MAX_FRAMES);
  plan.input_channels = 2;
  plan.output_channels = 2;
  // The device thread stores the current block size in this same cell on each loop pass.
  plan.daw_block_cell = std::make_shared<std::atomic<std::uint32_t>>(block);  // as read, unclamped
  plan.requested_buffer_frames = request.block_frames;
  plan.input_rate = rate;
  plan.output_rate = rate;
  plan.shared_mode_host = false;
  plan.stereo_pair = true;
  plan.interface = true;
  // Captures copies, not this, so the opener does not depend on the backend's lifetime. The rate
  // is fixed here; if the DAW's rate differs later, the thread ends with a reopen event.
  plan.stream_opener = [driver = DawDriver{path_, rate, deps_}](const OpenPlan& p, std::unique_ptr<InputCallback> in,
                                                               std::unique_ptr<OutputCallback> out) {
    return open_daw_device(driver, p, daw_engine_callbacks(std::move(in), std::move(out)));
  };
  return plan;
}

Result<std::vector<DeviceInfo>> DawBackend::devices() {
  auto list = inner_->devices();
  // A failed inner listing is returned as its error, without a DAW entry.
  if (list && available()) list->push_back(DeviceInfo{std::string(DAW_DEVICE_NAME), "DAW", 2, 2});
  return list;
}

std::vector<InputEntry> DawBackend::inputs(std::optional<AudioSystem> choice) {
  auto list = inner_->inputs(choice);
  if (available()) list.push_back(InputEntry{std::string(DAW_DEVICE_NAME), true, false});
  return list;
}

std::unique_ptr<AudioBackend> make_daw_backend(std::unique_ptr<AudioBackend> inner) {
  auto path = daw::link_path();
  auto probe = link_probe(path);
  // Without a link path the backend still works, passing other devices through to the inner one.
  return std::make_unique<DawBackend>(path ? *path : std::filesystem::path(), std::move(inner), std::move(probe));
}

}  // namespace tova
