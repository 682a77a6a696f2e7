#pragma once
// Two CLAP 1.2 extensions that the CLAP 1.1.1 headers we build against do not
// declare yet: audio-ports-config (the plug-in's list of port layouts, one of
// which the host selects while the plug-in is inactive) and configurable audio
// ports (the host asks for a layout by channel counts). Declared here from the CLAP
// ABI; the static_asserts pin the x86-64 layout that hosts compiled against the
// newer headers pass and expect.
#include <cstddef>
#include <cstdint>

#include <clap/plugin.h>
#include <clap/string-sizes.h>

extern "C" {

// ---- clap.audio-ports-config ----------------------------------------------------

static constexpr char CLAP_EXT_AUDIO_PORTS_CONFIG[] = "clap.audio-ports-config";

typedef struct clap_audio_ports_config {
  clap_id id;
  char name[CLAP_NAME_SIZE];

  uint32_t input_port_count;
  uint32_t output_port_count;

  bool has_main_input;
  uint32_t main_input_channel_count;
  const char* main_input_port_type;

  bool has_main_output;
  uint32_t main_output_channel_count;
  const char* main_output_port_type;
} clap_audio_ports_config_t;

typedef struct clap_plugin_audio_ports_config {
  // [main-thread] Number of layouts.
  uint32_t(CLAP_ABI* count)(const clap_plugin_t* plugin);
  // [main-thread] Fills `config` with the layout at `index`.
  bool(CLAP_ABI* get)(const clap_plugin_t* plugin, uint32_t index, clap_audio_ports_config_t* config);
  // [main-thread, plug-in deactivated] Selects the layout with id `config_id`.
  bool(CLAP_ABI* select)(const clap_plugin_t* plugin, clap_id config_id);
} clap_plugin_audio_ports_config_t;

// ---- clap.configurable-audio-ports/1 --------------------------------------------

static constexpr char CLAP_EXT_CONFIGURABLE_AUDIO_PORTS[] = "clap.configurable-audio-ports/1";
// The id the extension had as a draft; hosts of that time still ask for it.
static constexpr char CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT[] = "clap.configurable-audio-ports.draft1";

typedef struct clap_audio_port_configuration_request {
  bool is_input;
  uint32_t port_index;
  uint32_t channel_count;
  const char* port_type;
  const void* port_details;
} clap_audio_port_configuration_request_t;

typedef struct clap_plugin_configurable_audio_ports {
  // [main-thread, plug-in deactivated] Whether apply_configuration would accept
  // these requests; changes nothing.
  bool(CLAP_ABI* can_apply_configuration)(const clap_plugin_t* plugin,
                                          const clap_audio_port_configuration_request_t* requests,
                                          uint32_t request_count);
  // [main-thread, plug-in deactivated] Applies all of the requests or none.
  bool(CLAP_ABI* apply_configuration)(const clap_plugin_t* plugin,
                                      const clap_audio_port_configuration_request_t* requests,
                                      uint32_t request_count);
} clap_plugin_configurable_audio_ports_t;

}  // extern "C"

static_assert(sizeof(void*) == 8, "the layouts below are those of a 64-bit ABI");

static_assert(offsetof(clap_audio_ports_config_t, id) == 0);
static_assert(offsetof(clap_audio_ports_config_t, name) == 4);
static_assert(offsetof(clap_audio_ports_config_t, input_port_count) == 260);
static_assert(offsetof(clap_audio_ports_config_t, output_port_count) == 264);
static_assert(offsetof(clap_audio_ports_config_t, has_main_input) == 268);
static_assert(offsetof(clap_audio_ports_config_t, main_input_channel_count) == 272);
static_assert(offsetof(clap_audio_ports_config_t, main_input_port_type) == 280);
static_assert(offsetof(clap_audio_ports_config_t, has_main_output) == 288);
static_assert(offsetof(clap_audio_ports_config_t, main_output_channel_count) == 292);
static_assert(offsetof(clap_audio_ports_config_t, main_output_port_type) == 296);
static_assert(sizeof(clap_audio_ports_config_t) == 304);
static_assert(sizeof(clap_plugin_audio_ports_config_t) == 3 * sizeof(void*));

static_assert(offsetof(clap_audio_port_configuration_request_t, is_input) == 0);
static_assert(offsetof(clap_audio_port_configuration_request_t, port_index) == 4);
static_assert(offsetof(clap_audio_port_configuration_request_t, channel_count) == 8);
static_assert(offsetof(clap_audio_port_configuration_request_t, port_type) == 16);
static_assert(offsetof(clap_audio_port_configuration_request_t, port_details) == 24);
static_assert(sizeof(clap_audio_port_configuration_request_t) == 32);
static_assert(sizeof(clap_plugin_configurable_audio_ports_t) == 2 * sizeof(void*));
