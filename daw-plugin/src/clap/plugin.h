#pragma once
// The CLAP plug-in record that the factory hands to a host: one record of ours
// around a Tovalune, with the extensions a CLAP host asks for (audio ports and
// their three layouts, configurable audio ports, latency, parameters, state).
//
// Threads, as CLAP assigns them: create, init, destroy, activate, deactivate,
// get_extension and every extension function on the host's main thread; process,
// start_processing, stop_processing and reset on its audio thread, and only while
// active. The host never runs two of them on one record at once.
//
// Every function a host can call catches what its work may throw, logs it and
// gives the host the safe answer (null, false, pass-through): an exception must
// never unwind into the host. The audio path is noexcept.
#include <clap/host.h>
#include <clap/plugin.h>

#include "daw-plugin/src/core/tovalune.h"

namespace tova::plugin::clap {

// [main-thread] A new record for `host`, whose Tovalune gets `seams`, or null when
// it could not be made (logged). The host owns it until it calls destroy.
const clap_plugin_t* create_clap_plugin(const clap_plugin_descriptor_t* descriptor, const clap_host_t* host,
                                        TovaluneSeams seams) noexcept;

// [main-thread] The Tovalune inside a record made by create_clap_plugin, for
// tests that look past the CLAP surface.
Tovalune& tovalune_of(const clap_plugin_t* plugin) noexcept;

// [main-thread] The host a record made by create_clap_plugin was created for.
const clap_host_t* host_of(const clap_plugin_t* plugin) noexcept;

}  // namespace tova::plugin::clap
