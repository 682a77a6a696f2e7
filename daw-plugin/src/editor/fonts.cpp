#include "daw-plugin/src/editor/fonts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <stb_truetype.h>

#include "daw-plugin/src/editor/lines.h"

namespace tova::plugin::editor {
namespace {

// The whole of a regular file, none on any failure.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> result;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == bytes.size()) result = std::move(bytes);
  }
  ::close(fd);
  return result;
}

// Whether stb_truetype, which builds ImGui's atlas, reads `face` of `bytes`. ImGui
// asserts on a font it cannot read, which in a DAW would take the session down:
// a damaged file is refused here instead.
bool holds_face(const std::vector<std::uint8_t>& bytes, int face) {
  const int offset = stbtt_GetFontOffsetForIndex(bytes.data(), face);
  if (offset < 0 || static_cast<std::size_t>(offset) >= bytes.size()) return false;
  stbtt_fontinfo info{};
  return stbtt_InitFont(&info, bytes.data(), offset) != 0;
}

struct Sizes {
  float px;
  ImFont* EditorFonts::*slot;
};
constexpr Sizes SIZES[] = {
    {BODY_PX, &EditorFonts::body}, {STATUS_PX, &EditorFonts::status}, {HEADING_PX, &EditorFonts::heading}};

// Adds the three fonts; the CJK file merged in when given.
EditorFonts add_fonts(ImFontAtlas& atlas, std::vector<std::uint8_t>* cjk, int face, const ImWchar* ranges) {
  EditorFonts fonts;
  for (const auto& size : SIZES) {
    ImFontConfig latin;
    latin.SizePixels = size.px;
    ImFont* font = atlas.AddFontDefault(&latin);
    fonts.*size.slot = font;
    if (cjk == nullptr) continue;
    ImFontConfig merged;
    // After the default font, so the Latin glyphs stay the default font's:
    // merging skips code points already present.
    merged.MergeMode = true;
    merged.FontNo = face;
    // The bytes stay ours; the atlas drops its reference once built.
    merged.FontDataOwnedByAtlas = false;
    // CJK glyphs are dense: horizontal oversampling would triple their share of
    // the texture for no visible gain.
    merged.OversampleH = 1;
    merged.PixelSnapH = true;
    std::snprintf(merged.Name, sizeof merged.Name, "cjk, %.0fpx", size.px);
    atlas.AddFontFromMemoryTTF(cjk->data(), static_cast<int>(cjk->size()), size.px, &merged, ranges);
  }
  return fonts;
}

}  // namespace

std::optional<LoadedFont> read_first_font(std::span<const FontCandidate> candidates) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto bytes = read_whole(candidates[i].path);
    if (bytes && holds_face(*bytes, candidates[i].face)) return LoadedFont{i, std::move(*bytes)};
  }
  return std::nullopt;
}

EditorFonts build_editor_fonts(ImFontAtlas& atlas, std::span<const FontCandidate> candidates) {
  atlas.Clear();
  auto loaded = read_first_font(candidates);
  if (loaded) {
    // Only the characters of the editor's own texts are baked: ImGui rasterises
    // every glyph of the ranges at each of the three sizes, and the whole CJK
    // range would build a texture of many megabytes at every opening.
    ImFontGlyphRangesBuilder builder;
    for (const auto text : editor_texts()) builder.AddText(text.data(), text.data() + text.size());
    ImVector<ImWchar> ranges;
    builder.BuildRanges(&ranges);
    auto fonts = add_fonts(atlas, &loaded->bytes, candidates[loaded->candidate].face, ranges.Data);
    if (atlas.Build()) {
      // The atlas holds the rasterised glyphs now; the file's bytes and the
      // ranges go with this scope.
      atlas.ClearInputData();
      fonts.cjk = loaded->candidate;
      return fonts;
    }
    atlas.Clear();
  }
  auto fonts = add_fonts(atlas, nullptr, 0, nullptr);
  atlas.Build();
  atlas.ClearInputData();
  return fonts;
}

}  // namespace tova::plugin::editor
