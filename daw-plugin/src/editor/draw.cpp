/*
 * Draws styled text lines top to bottom in one input-less ImGui window that fills the display; the
 * context is set up by prepare_context, and draw_lines must run inside an ImGui frame.
 */
#include "daw-plugin/src/editor/draw.h"

namespace tova::plugin::editor {
namespace {

// Scales channels by 255, so 51 becomes 0.2 and 255 becomes 1.0; alpha is fixed at opaque.
ImVec4 to_imgui(Rgb c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f}; }

}  // namespace

void prepare_context(ImGuiIO& io) {
  // Null file names keep ImGui from writing its settings and log files into the host process's
  // working directory.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NoMouse | ImGuiConfigFlags_NoMouseCursorChange;
  // Frames come on expose, not at a steady rate; ImGui only needs a positive step.
  io.DeltaTime = 1.0f / 30.0f;
}

void draw_lines(std::span<const EditorLine> lines, const EditorFonts& fonts) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(io.DisplaySize);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                                     ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("Tova Lune", nullptr, flags);
  // Zero wraps at the window's right content edge, so long lines follow the display width.
  ImGui::PushTextWrapPos(0.0f);
  for (const auto& line : lines) {
    if (line.style == LineStyle::space) {
      ImGui::Dummy({0.0f, SPACE_PX});
      continue;
    }
    ImFont* font = line.style == LineStyle::heading  ? fonts.heading
                   : line.style == LineStyle::status ? fonts.status
                                                     : fonts.body;
    // A line's own colour wins over its style; without one, only small text is dimmed.
    const ImVec4 colour = line.colour                        ? to_imgui(*line.colour)
                          : line.style == LineStyle::small ? ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled)
                                                           : ImGui::GetStyleColorVec4(ImGuiCol_Text);
    ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    // Passing the end pointer means the text needs no terminating null, and a percent sign prints
    // literally.
    ImGui::TextUnformatted(line.text.data(), line.text.data() + line.text.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  ImGui::PopTextWrapPos();
  ImGui::End();
}

}  // namespace tova::plugin::editor
