#include "daw-plugin/src/clap/plugin.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include <clap/ext/audio-ports.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>

#include "daw-plugin/src/clap/clap_ext.h"
#include "daw-plugin/src/clap/editor_hooks.h"
#include "daw-plugin/src/clap/ports.h"
#include "daw-plugin/src/clap/state.h"
#include "daw-plugin/src/host_call.h"

namespace tova::plugin::clap {
namespace {

// One instance as the host sees it. `record` is what the host holds; its
// plugin_data leads back here.
struct ClapPlugin {
  clap_plugin_t record{};
  // The host that created the instance, for the extensions that call back into it
  // (the editor's GUI and timer). Valid for the instance's whole life.
  const clap_host_t* host = nullptr;
  Tovalune tovalune;
  // The audio-ports-config id in effect from the next activation on.
  std::uint32_t layout = DEFAULT_LAYOUT;
  // Between activate and deactivate: the ports are fixed then, so every request
  // to change the layout is refused.
  bool active = false;

  explicit ClapPlugin(TovaluneSeams seams) : tovalune(std::move(seams)) {}

  const PortLayout& current_layout() const noexcept { return LAYOUTS[layout]; }
};

ClapPlugin& self(const clap_plugin_t* plugin) noexcept { return *static_cast<ClapPlugin*>(plugin->plugin_data); }

// ---- life cycle -------------------------------------------------------------------

bool CLAP_ABI plugin_init(const clap_plugin_t*) { return true; }

void CLAP_ABI plugin_destroy(const clap_plugin_t* plugin) {
  host_call("Tova Lune: destroy failed", [&] {
    if (const auto* hooks = editor_hooks()) hooks->plugin_destroyed(plugin);
    std::unique_ptr<ClapPlugin> p(&self(plugin));
    // A host that destroys an active instance still gets the link given back
    // before the object goes.
    if (p->active) p->tovalune.deactivate();
    p->active = false;
  });
}

bool CLAP_ABI plugin_activate(const clap_plugin_t* plugin, double sample_rate, uint32_t, uint32_t max_frames) {
  return host_call("Tova Lune: activate failed", false, [&] {
    auto& p = self(plugin);
    p.tovalune.initialize(p.current_layout().inputs, sample_rate, max_frames);
    p.active = true;
    return true;
  });
}

void CLAP_ABI plugin_deactivate(const clap_plugin_t* plugin) {
  host_call("Tova Lune: deactivate failed", [&] {
    auto& p = self(plugin);
    if (!p.active) return;
    p.active = false;
    p.tovalune.deactivate();
  });
}

bool CLAP_ABI plugin_start_processing(const clap_plugin_t*) { return true; }
void CLAP_ABI plugin_stop_processing(const clap_plugin_t*) {}
void CLAP_ABI plugin_reset(const clap_plugin_t*) {}
void CLAP_ABI plugin_on_main_thread(const clap_plugin_t*) {}

// ---- audio ------------------------------------------------------------------------

// The 32-bit channels of a port, none when the port or its data is missing or a
// channel pointer is null (a host that sends only 64-bit data gets pass-through
// of nothing rather than a crash).
std::span<float* const> channels_of(const clap_audio_buffer_t* buffers, uint32_t count) noexcept {
  if (buffers == nullptr || count == 0) return {};
  const auto& port = buffers[0];
  if (port.data32 == nullptr) return {};
  for (uint32_t c = 0; c < port.channel_count; ++c) {
    if (port.data32[c] == nullptr) return {};
  }
  return {port.data32, port.channel_count};
}

clap_process_status CLAP_ABI plugin_process(const clap_plugin_t* plugin, const clap_process_t* process) noexcept {
  if (process == nullptr) return CLAP_PROCESS_ERROR;
  auto& p = self(plugin);
  const uint32_t frames = process->frames_count;
  const auto in = channels_of(process->audio_inputs, process->audio_inputs_count);
  const auto out = channels_of(process->audio_outputs, process->audio_outputs_count);
  // The core works in place on the outputs: they must hold the input first. An
  // output without an input channel of its own starts silent (the core copies
  // a mono input over the second channel itself).
  for (std::size_t c = 0; c < out.size(); ++c) {
    if (c < in.size()) {
      if (in[c] != out[c]) std::memmove(out[c], in[c], sizeof(float) * frames);
    } else {
      std::memset(out[c], 0, sizeof(float) * frames);
    }
  }
  if (!p.active) return CLAP_PROCESS_CONTINUE_IF_NOT_QUIET;
  return p.tovalune.process(out, frames) == ProcessStatus::keep_alive ? CLAP_PROCESS_CONTINUE
                                                                      : CLAP_PROCESS_CONTINUE_IF_NOT_QUIET;
}

// ---- clap.audio-ports: the main input and output of the selected layout ------------

uint32_t CLAP_ABI ports_count(const clap_plugin_t*, bool) { return 1; }

bool CLAP_ABI ports_get(const clap_plugin_t* plugin, uint32_t index, bool is_input, clap_audio_port_info_t* info) {
  if (index != 0 || info == nullptr) return false;
  const auto& layout = self(plugin).current_layout();
  const uint32_t channels = is_input ? layout.inputs : layout.outputs;
  *info = clap_audio_port_info_t{};
  info->id = 0;
  std::snprintf(info->name, sizeof info->name, "%s", is_input ? "Input" : "Output");
  info->flags = CLAP_AUDIO_PORT_IS_MAIN;
  info->channel_count = channels;
  info->port_type = channels == 2 ? CLAP_PORT_STEREO : CLAP_PORT_MONO;
  // Input 0 and output 0 may share buffers: the block is processed in place.
  info->in_place_pair = 0;
  return true;
}

const clap_plugin_audio_ports_t AUDIO_PORTS{ports_count, ports_get};

// ---- clap.audio-ports-config: the three layouts ------------------------------------

uint32_t CLAP_ABI configs_count(const clap_plugin_t*) { return static_cast<uint32_t>(LAYOUTS.size()); }

bool CLAP_ABI configs_get(const clap_plugin_t*, uint32_t index, clap_audio_ports_config_t* config) {
  const auto* layout = layout_by_id(index);
  if (layout == nullptr || config == nullptr) return false;
  describe_layout(*layout, *config);
  return true;
}

// CLAP fixes the ports from activate to deactivate: a change asked for while
// active is refused and changes nothing.
bool CLAP_ABI configs_select(const clap_plugin_t* plugin, clap_id config_id) {
  auto& p = self(plugin);
  if (p.active || layout_by_id(config_id) == nullptr) return false;
  p.layout = config_id;
  return true;
}

const clap_plugin_audio_ports_config_t AUDIO_PORTS_CONFIG{configs_count, configs_get, configs_select};

// ---- configurable audio ports: a layout asked for by channel counts ----------------

bool CLAP_ABI can_apply_configuration(const clap_plugin_t* plugin,
                                      const clap_audio_port_configuration_request_t* requests, uint32_t count) {
  return !self(plugin).active && layout_for_requests(requests, count).has_value();
}

bool CLAP_ABI apply_configuration(const clap_plugin_t* plugin,
                                  const clap_audio_port_configuration_request_t* requests, uint32_t count) {
  const auto layout = layout_for_requests(requests, count);
  return layout.has_value() && configs_select(plugin, *layout);
}

const clap_plugin_configurable_audio_ports_t CONFIGURABLE{can_apply_configuration, apply_configuration};

// ---- clap.latency, clap.params: nothing to report ----------------------------------

uint32_t CLAP_ABI latency_get(const clap_plugin_t*) { return 0; }
const clap_plugin_latency_t LATENCY{latency_get};

uint32_t CLAP_ABI params_count(const clap_plugin_t*) { return 0; }
bool CLAP_ABI params_get_info(const clap_plugin_t*, uint32_t, clap_param_info_t*) { return false; }
bool CLAP_ABI params_get_value(const clap_plugin_t*, clap_id, double*) { return false; }
bool CLAP_ABI params_value_to_text(const clap_plugin_t*, clap_id, double, char*, uint32_t) { return false; }
bool CLAP_ABI params_text_to_value(const clap_plugin_t*, clap_id, const char*, double*) { return false; }
void CLAP_ABI params_flush(const clap_plugin_t*, const clap_input_events_t*, const clap_output_events_t*) {}
const clap_plugin_params_t PARAMS{params_count,         params_get_info,      params_get_value,
                                  params_value_to_text, params_text_to_value, params_flush};

// ---- clap.state ---------------------------------------------------------------------

bool CLAP_ABI state_save(const clap_plugin_t* plugin, const clap_ostream_t* stream) {
  return host_call("Tova Lune: saving the state failed", false, [&] {
    if (stream == nullptr) return false;
    return write_all(*stream, encode_fields(self(plugin).tovalune.params()->serialize_fields()));
  });
}

// A stream that fails or runs over the cap is refused; content we cannot read
// (another version's, damaged) is accepted and keeps the current size, so a
// project still opens.
bool CLAP_ABI state_load(const clap_plugin_t* plugin, const clap_istream_t* stream) {
  return host_call("Tova Lune: loading the state failed", false, [&] {
    if (stream == nullptr) return false;
    const auto bytes = read_all(*stream);
    if (!bytes) return false;
    self(plugin).tovalune.params()->deserialize_fields(decode_fields(*bytes));
    return true;
  });
}

const clap_plugin_state_t STATE{state_save, state_load};

// ---- extensions -----------------------------------------------------------------------

const void* CLAP_ABI plugin_get_extension(const clap_plugin_t* plugin, const char* id) {
  if (id == nullptr) return nullptr;
  if (const auto* hooks = editor_hooks()) {
    if (const void* ext = hooks->extension(plugin, id)) return ext;
  }
  const auto is = [id](const char* name) { return std::strcmp(id, name) == 0; };
  if (is(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS) || is(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT)) return &CONFIGURABLE;
  if (is(CLAP_EXT_AUDIO_PORTS)) return &AUDIO_PORTS;
  if (is(CLAP_EXT_AUDIO_PORTS_CONFIG)) return &AUDIO_PORTS_CONFIG;
  if (is(CLAP_EXT_LATENCY)) return &LATENCY;
  if (is(CLAP_EXT_PARAMS)) return &PARAMS;
  if (is(CLAP_EXT_STATE)) return &STATE;
  return nullptr;
}

}  // namespace

const clap_plugin_t* create_clap_plugin(const clap_plugin_descriptor_t* descriptor, const clap_host_t* host,
                                        TovaluneSeams seams) noexcept {
  return host_call("Tova Lune: creating the plug-in failed", static_cast<const clap_plugin_t*>(nullptr), [&] {
    auto p = std::make_unique<ClapPlugin>(std::move(seams));
    p->host = host;
    p->record = clap_plugin_t{
        descriptor,
        p.get(),
        plugin_init,
        plugin_destroy,
        plugin_activate,
        plugin_deactivate,
        plugin_start_processing,
        plugin_stop_processing,
        plugin_reset,
        plugin_process,
        plugin_get_extension,
        plugin_on_main_thread,
    };
    return &p.release()->record;
  });
}

Tovalune& tovalune_of(const clap_plugin_t* plugin) noexcept { return self(plugin).tovalune; }

const clap_host_t* host_of(const clap_plugin_t* plugin) noexcept { return self(plugin).host; }

}  // namespace tova::plugin::clap
