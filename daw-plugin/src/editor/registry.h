#pragma once
// From a plug-in instance's pointer, as the window code hands it to the editor
// (the VST3 face's DPF Plugin, the CLAP face's Tovalune), to the state that
// instance shares with its editor. Each face registers its instances for as long
// as they live; the editor looks its instance up once, when it opens, and keeps
// its own references, so a window never outlives the state it reads.

#include <memory>
#include <optional>

#include "daw-plugin/src/core/editor_state.h"
#include "daw-plugin/src/core/params.h"

namespace tova::plugin::editor {

struct EditorShared {
  std::shared_ptr<EditorState> state;
  std::shared_ptr<TovaluneParams> params;
};

// Registered while it lives. [main-thread]
class EditorRegistration {
 public:
  EditorRegistration(const void* instance, EditorShared shared);
  EditorRegistration(const EditorRegistration&) = delete;
  EditorRegistration& operator=(const EditorRegistration&) = delete;
  ~EditorRegistration();

 private:
  const void* instance_;
};

// [main-thread] The state of a registered instance, none for any other pointer.
std::optional<EditorShared> find_editor_shared(const void* instance);

}  // namespace tova::plugin::editor
