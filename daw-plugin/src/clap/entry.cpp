#include "daw-plugin/src/clap/entry.h"

#include <cstring>

#include <clap/plugin-features.h>

#include "daw-plugin/src/clap/plugin.h"
#include "daw-plugin/src/core/log.h"

#ifndef TOVALUNE_PLUGIN_URL
#error "TOVALUNE_PLUGIN_URL comes from the build (the CMake setting of the same name)"
#endif

namespace tova::plugin::clap {
namespace {

const char* const FEATURES[] = {
    CLAP_PLUGIN_FEATURE_AUDIO_EFFECT,
    CLAP_PLUGIN_FEATURE_STEREO,
    CLAP_PLUGIN_FEATURE_UTILITY,
    nullptr,
};

// The CLAP version we implement: 1.2.2, above the 1.1.1 headers we compile
// against, because the two extensions of clap_ext.h are 1.2's.
constexpr clap_version_t CLAP_VERSION_ANNOUNCED{1, 2, 2};

const clap_plugin_descriptor_t DESCRIPTOR{
    CLAP_VERSION_ANNOUNCED,
    PLUGIN_ID,
    "Tova Lune",
    "Tova Lune",
    TOVALUNE_PLUGIN_URL,
    "",
    "",
    "0.1.0",
    "把 DAW 的聲音送進 Tova Lune 合奏",
    const_cast<const char**>(FEATURES),
};

// ---- the factory ----------------------------------------------------------------

uint32_t CLAP_ABI get_plugin_count(const clap_plugin_factory_t*) { return 1; }

const clap_plugin_descriptor_t* CLAP_ABI get_plugin_descriptor(const clap_plugin_factory_t*, uint32_t index) {
  return index == 0 ? &DESCRIPTOR : nullptr;
}

const clap_plugin_t* CLAP_ABI create_plugin(const clap_plugin_factory_t* factory, const clap_host_t* host,
                                            const char* plugin_id) {
  // strcmp compares up to and with the terminating zero: a prefix or a longer
  // text differs.
  if (factory == nullptr || host == nullptr || plugin_id == nullptr || std::strcmp(plugin_id, PLUGIN_ID) != 0) {
    return nullptr;
  }
  return create_clap_plugin(&DESCRIPTOR, host, PluginFactory::of(factory).seams());
}

PluginFactory FACTORY;

// ---- the entry --------------------------------------------------------------------

bool CLAP_ABI entry_init(const char*) {
  // Reads the log level from the environment now, on the host's main thread, so
  // no later call pays for it. Nothing else to prepare; hosts may call init again.
  (void)log_level();
  return true;
}

void CLAP_ABI entry_deinit() {}

const void* CLAP_ABI entry_get_factory(const char* factory_id) {
  if (factory_id == nullptr || std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID) != 0) return nullptr;
  return FACTORY.record();
}

}  // namespace

PluginFactory::PluginFactory(TovaluneSeams seams) noexcept
    : head_{{get_plugin_count, get_plugin_descriptor, create_plugin}, this}, seams_(std::move(seams)) {}

const PluginFactory& PluginFactory::of(const clap_plugin_factory_t* record) noexcept {
  return *reinterpret_cast<const Head*>(record)->self;
}

const clap_plugin_descriptor_t& descriptor() noexcept { return DESCRIPTOR; }

}  // namespace tova::plugin::clap

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry{
    {1, 2, 2},
    tova::plugin::clap::entry_init,
    tova::plugin::clap::entry_deinit,
    tova::plugin::clap::entry_get_factory,
};
