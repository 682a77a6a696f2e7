#pragma once
// One frame of the editor in ImGui, without any back end: the window code wraps
// it between its back end's new-frame and render calls; tests render it with no
// GL at all.

#include <span>

#include <imgui.h>

#include "daw-plugin/src/editor/fonts.h"
#include "daw-plugin/src/editor/lines.h"

namespace tova::plugin::editor {

// [gui-thread, the editor's ImGui context current] Sets up the context for the
// editor: no settings or log files written into the host's folder, and no
// input (there are no controls).
void prepare_context(ImGuiIO& io);

// [gui-thread, between ImGui::NewFrame and ImGui::Render] One panel filling the
// display with `lines` top to bottom; long lines wrap at the window's edge.
void draw_lines(std::span<const EditorLine> lines, const EditorFonts& fonts);

}  // namespace tova::plugin::editor
