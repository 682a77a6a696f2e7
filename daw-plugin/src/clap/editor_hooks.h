#pragma once
// Where the CLAP face meets its editor. The editor's window code (DPF's UI, DGL,
// OpenGL, X11) lives in a separate part of the module, which the face's
// in-process tests do without; that part installs these hooks when the module
// loads. Without them the face offers no editor.
#include <clap/plugin.h>

namespace tova::plugin::clap {

struct EditorHooks {
  // [main-thread] The editor's extension for `id` ("clap.gui",
  // "clap.timer-support"), or null.
  const void* (*extension)(const clap_plugin_t* plugin, const char* id) noexcept;
  // [main-thread] First thing in destroy: closes an editor the host left open.
  void (*plugin_destroyed)(const clap_plugin_t* plugin) noexcept;
};

// [load time] Installs `hooks` (static, never freed); null removes them.
void install_editor_hooks(const EditorHooks* hooks) noexcept;

// [main-thread] The installed hooks, or null.
const EditorHooks* editor_hooks() noexcept;

}  // namespace tova::plugin::clap
