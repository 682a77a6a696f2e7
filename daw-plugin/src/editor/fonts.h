#pragma once
// The editor's fonts: ImGui's default (Latin) font at the three sizes the editor
// draws, each with a CJK font merged in for the Chinese texts. Built once per
// window opening, on the GUI thread, into the editor's own ImGui font atlas; no
// OpenGL is needed until the atlas is uploaded.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace tova::plugin::editor {

struct FontCandidate {
  std::filesystem::path path;
  // The face within a collection (.ttc).
  int face = 0;
};

// Debian's CJK fonts, in order of preference. Noto's collection starts with its
// Japanese face; face 3 is the one drawn for Traditional Chinese.
inline const std::vector<FontCandidate>& debian_cjk_fonts() {
  static const std::vector<FontCandidate> fonts{
      {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0},
      {"/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", 0},
      {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 3},
  };
  return fonts;
}

struct LoadedFont {
  std::size_t candidate = 0;  // index in the list given
  std::vector<std::uint8_t> bytes;
};

// [any-thread] The first candidate that is a regular file, reads whole and holds
// the candidate's face; none when no candidate does. A file that fails any of
// these is skipped: a missing font, a folder in its place, a truncated or damaged
// file.
std::optional<LoadedFont> read_first_font(std::span<const FontCandidate> candidates);

struct EditorFonts {
  ImFont* body = nullptr;
  ImFont* status = nullptr;
  ImFont* heading = nullptr;
  // The candidate merged in, none when the default fonts stand alone.
  std::optional<std::size_t> cjk;
};

// [gui-thread] Clears `atlas`, adds the three fonts with the first readable
// candidate merged in as "cjk", and builds the atlas (its texture data then
// exists; the font files are no longer held). With no readable candidate, or
// one the atlas cannot build from, the default fonts alone: the Latin text stays
// readable.
EditorFonts build_editor_fonts(ImFontAtlas& atlas, std::span<const FontCandidate> candidates);

}  // namespace tova::plugin::editor
