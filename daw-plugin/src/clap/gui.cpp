// The CLAP face's editor: clap.gui, embedded in the host's X11 window only, and
// clap.timer-support, whose ticks drive the window. DPF has no event loop of its
// own on Linux: its window handles events and redraws only when idled, so the
// editor is offered only to hosts that give timers.
//
// This file includes DPF's UI internals (UIExporter, the UI's private data),
// whose layout depends on the target DPF's UI main is built for: it is compiled
// with the same definitions (see CMakeLists.txt), or the two would disagree on
// those classes.
//
// Threads: every function here runs on the host's main thread (CLAP's rule for
// clap.gui and on_timer).
#include <DistrhoUIInternal.hpp>

#include <clap/ext/gui.h>
#include <clap/ext/timer-support.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "daw-plugin/src/clap/editor_hooks.h"
#include "daw-plugin/src/clap/plugin.h"
#include "daw-plugin/src/editor/registry.h"
#include "daw-plugin/src/editor/size.h"
#include "daw-plugin/src/host_call.h"

namespace tova::plugin::clap {
namespace {

// About 30 frames a second: the status follows the link within a tick, and an
// exposed window repaints without a visible lag.
constexpr uint32_t IDLE_PERIOD_MS = 30;

// One instance's editor, from create to destroy.
struct Gui {
  const clap_host_t* host = nullptr;
  const clap_host_timer_support_t* timers = nullptr;
  // The editor finds the instance's state through the Tovalune's address, which
  // goes to the window as DPF's DSP pointer.
  std::unique_ptr<editor::EditorRegistration> registration;
  std::shared_ptr<TovaluneParams> params;
  // From set_parent on.
  std::unique_ptr<DISTRHO::UIExporter> exporter;
  std::optional<clap_id> timer;
};

std::map<const clap_plugin_t*, std::unique_ptr<Gui>>& guis() {
  static std::map<const clap_plugin_t*, std::unique_ptr<Gui>> map;
  return map;
}

Gui* gui_of(const clap_plugin_t* plugin) {
  const auto it = guis().find(plugin);
  return it == guis().end() ? nullptr : it->second.get();
}

const clap_host_timer_support_t* host_timers(const clap_host_t* host) {
  if (host == nullptr || host->get_extension == nullptr) return nullptr;
  const auto* timers =
      static_cast<const clap_host_timer_support_t*>(host->get_extension(host, CLAP_EXT_TIMER_SUPPORT));
  if (timers == nullptr || timers->register_timer == nullptr || timers->unregister_timer == nullptr) return nullptr;
  return timers;
}

void close_window(Gui& gui) {
  if (gui.timer) gui.timers->unregister_timer(gui.host, *gui.timer);
  gui.timer.reset();
  gui.exporter.reset();
}

bool is_embedded_x11(const char* api, bool is_floating) {
  return !is_floating && api != nullptr && std::strcmp(api, CLAP_WINDOW_API_X11) == 0;
}

// ---- clap.gui -------------------------------------------------------------------------

bool CLAP_ABI gui_is_api_supported(const clap_plugin_t*, const char* api, bool is_floating) {
  return is_embedded_x11(api, is_floating);
}

bool CLAP_ABI gui_get_preferred_api(const clap_plugin_t*, const char** api, bool* is_floating) {
  if (api == nullptr || is_floating == nullptr) return false;
  *api = CLAP_WINDOW_API_X11;
  *is_floating = false;
  return true;
}

bool CLAP_ABI gui_create(const clap_plugin_t* plugin, const char* api, bool is_floating) {
  return host_call("Tova Lune: creating the editor failed", false, [&] {
    if (!is_embedded_x11(api, is_floating) || gui_of(plugin) != nullptr) return false;
    auto gui = std::make_unique<Gui>();
    gui->host = host_of(plugin);
    gui->timers = host_timers(gui->host);
    if (gui->timers == nullptr) return false;
    auto& tovalune = tovalune_of(plugin);
    gui->params = tovalune.params();
    gui->registration = std::make_unique<editor::EditorRegistration>(
        &tovalune, editor::EditorShared{tovalune.state(), tovalune.params()});
    guis().emplace(plugin, std::move(gui));
    return true;
  });
}

void CLAP_ABI gui_destroy(const clap_plugin_t* plugin) {
  host_call("Tova Lune: closing the editor failed", [&] {
    const auto it = guis().find(plugin);
    if (it == guis().end()) return;
    close_window(*it->second);
    guis().erase(it);
  });
}

// DPF works the scale out itself from the X server.
bool CLAP_ABI gui_set_scale(const clap_plugin_t*, double) { return false; }

bool CLAP_ABI gui_get_size(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height) {
  const Gui* gui = gui_of(plugin);
  if (gui == nullptr || width == nullptr || height == nullptr) return false;
  if (gui->exporter) {
    *width = gui->exporter->getWidth();
    *height = gui->exporter->getHeight();
  } else {
    const auto size = editor::opening_size(*gui->params);
    *width = size.width;
    *height = size.height;
  }
  return true;
}

bool CLAP_ABI gui_can_resize(const clap_plugin_t*) { return true; }

bool CLAP_ABI gui_get_resize_hints(const clap_plugin_t*, clap_gui_resize_hints_t* hints) {
  if (hints == nullptr) return false;
  *hints = clap_gui_resize_hints_t{true, true, false, 0, 0};
  return true;
}

bool CLAP_ABI gui_adjust_size(const clap_plugin_t*, uint32_t* width, uint32_t* height) {
  if (width == nullptr || height == nullptr) return false;
  const auto size = editor::clamp_size({*width, *height});
  *width = size.width;
  *height = size.height;
  return true;
}

// A size outside the bounds is applied clamped and answered false.
bool CLAP_ABI gui_set_size(const clap_plugin_t* plugin, uint32_t width, uint32_t height) {
  return host_call("Tova Lune: resizing the editor failed", false, [&] {
    Gui* gui = gui_of(plugin);
    if (gui == nullptr) return false;
    const EditorSize asked{width, height};
    const auto size = editor::clamp_size(asked);
    gui->params->editor_state.set_size(size);
    if (gui->exporter) gui->exporter->setWindowSizeFromHost(size.width, size.height);
    return size == asked;
  });
}

// The window asks the host for a new size (DPF calls this only after the window
// is set up; its own sizing during construction goes straight to the window).
void set_size_from_ui(void* ptr, uint width, uint height) {
  const auto* gui = static_cast<const Gui*>(ptr);
  const auto* host_gui =
      static_cast<const clap_host_gui_t*>(gui->host->get_extension(gui->host, CLAP_EXT_GUI));
  if (host_gui != nullptr && host_gui->request_resize != nullptr) host_gui->request_resize(gui->host, width, height);
}

bool CLAP_ABI gui_set_parent(const clap_plugin_t* plugin, const clap_window_t* window) {
  return host_call("Tova Lune: opening the editor failed", false, [&] {
    Gui* gui = gui_of(plugin);
    if (gui == nullptr || gui->exporter || window == nullptr || window->api == nullptr ||
        std::strcmp(window->api, CLAP_WINDOW_API_X11) != 0) {
      return false;
    }
    auto& tovalune = tovalune_of(plugin);
    const auto rate = tovalune.state()->sample_rate.load(std::memory_order_relaxed);
    gui->exporter = std::make_unique<DISTRHO::UIExporter>(
        gui, static_cast<uintptr_t>(window->x11), rate != 0 ? rate : 48000.0, nullptr, nullptr, nullptr, nullptr,
        set_size_from_ui, nullptr, nullptr, &tovalune);
    clap_id timer = CLAP_INVALID_ID;
    if (!gui->timers->register_timer(gui->host, IDLE_PERIOD_MS, &timer)) {
      gui->exporter.reset();
      return false;
    }
    gui->timer = timer;
    return true;
  });
}

bool CLAP_ABI gui_set_transient(const clap_plugin_t*, const clap_window_t*) { return false; }
void CLAP_ABI gui_suggest_title(const clap_plugin_t*, const char*) {}

bool set_visible(const clap_plugin_t* plugin, bool visible) {
  return host_call("Tova Lune: showing the editor failed", false, [&] {
    Gui* gui = gui_of(plugin);
    if (gui == nullptr || !gui->exporter) return false;
    gui->exporter->setWindowVisible(visible);
    return true;
  });
}

bool CLAP_ABI gui_show(const clap_plugin_t* plugin) { return set_visible(plugin, true); }
bool CLAP_ABI gui_hide(const clap_plugin_t* plugin) { return set_visible(plugin, false); }

const clap_plugin_gui_t GUI{
    gui_is_api_supported, gui_get_preferred_api, gui_create,        gui_destroy,     gui_set_scale,
    gui_get_size,         gui_can_resize,        gui_get_resize_hints, gui_adjust_size, gui_set_size,
    gui_set_parent,       gui_set_transient,     gui_suggest_title, gui_show,        gui_hide,
};

// ---- clap.timer-support ---------------------------------------------------------------

void CLAP_ABI on_timer(const clap_plugin_t* plugin, clap_id timer_id) {
  host_call("Tova Lune: the editor's idle failed", [&] {
    Gui* gui = gui_of(plugin);
    if (gui == nullptr || !gui->exporter || gui->timer != timer_id) return;
    gui->exporter->plugin_idle();
  });
}

const clap_plugin_timer_support_t TIMER_SUPPORT{on_timer};

// ---- the hooks ----------------------------------------------------------------------------

const void* extension(const clap_plugin_t* plugin, const char* id) noexcept {
  if (std::strcmp(id, CLAP_EXT_GUI) == 0) return host_timers(host_of(plugin)) != nullptr ? &GUI : nullptr;
  if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &TIMER_SUPPORT;
  return nullptr;
}

void plugin_destroyed(const clap_plugin_t* plugin) noexcept { gui_destroy(plugin); }

const EditorHooks HOOKS{extension, plugin_destroyed};

// Installed when the module loads: this object is linked only into the module.
[[maybe_unused]] const bool HOOKS_INSTALLED = (install_editor_hooks(&HOOKS), true);

}  // namespace
}  // namespace tova::plugin::clap
