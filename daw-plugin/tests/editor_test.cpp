// The editor without a window: the lines it shows for each link state, its fonts
// (the CJK candidate chosen and merged, or the default fonts alone), a frame
// drawn in ImGui without GL, the size it opens at and the registry that leads a
// window to its instance's state.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fstream>

#include "daw-link/tests/temp_home.h"
#include "daw-plugin/src/editor/draw.h"
#include "daw-plugin/src/editor/fonts.h"
#include "daw-plugin/src/editor/lines.h"
#include "daw-plugin/src/editor/registry.h"
#include "daw-plugin/src/editor/size.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova::plugin::editor {
namespace {

const EditorLine TITLE{LineStyle::heading, "Tova Lune", std::nullopt};
const EditorLine SPACE{LineStyle::space, "", std::nullopt};
const std::string HINT_OPEN = "打開 Tova Lune,錄音介面選「DAW(Tova Lune 外掛)」";
const std::string HINT_OTHER = "同時只能有一個 Tova Lune 外掛,這個的聲音照原樣通過";

EditorLine status_line(const char* text, Rgb colour) { return {LineStyle::status, text, colour}; }
EditorLine hint(const std::string& text) { return {LineStyle::body, text, std::nullopt}; }
EditorLine information(const std::string& text) { return {LineStyle::small, text, std::nullopt}; }
EditorLine warning(const std::string& text) { return {LineStyle::body, text, AMBER}; }

TEST(EditorLines, EachLinkStateBlockAndRateShowsItsLines) {
  const auto connected = status_line("已連上 Tova Lune", GREEN);
  const auto not_open = status_line("沒開 Tova Lune", AMBER);
  const auto other = status_line("另一個外掛正在用", AMBER);
  const auto unavailable = status_line("連不上 Tova Lune(共享檔案打不開)", RED);
  const struct {
    std::uint8_t status;
    std::uint32_t block, rate;
    std::vector<EditorLine> lines;
  } cases[] = {
      {1, 256, 48000, {TITLE, SPACE, connected, information("256 格 · 48.0 kHz")}},
      // 1024 × 1000 ÷ 44100 = 23.2
      {1, 1024, 44100,
       {TITLE, SPACE, connected, warning("DAW 一次給 1024 格(約 23 ms),延遲太大:彈的那一軌打開輸入監聽(I)")}},
      // The warning only while connected.
      {0, 1024, 48000, {TITLE, SPACE, not_open, hint(HINT_OPEN), information("1024 格 · 48.0 kHz")}},
      {2, 256, 48000, {TITLE, SPACE, other, hint(HINT_OTHER), information("256 格 · 48.0 kHz")}},
      {2, 0, 48000, {TITLE, SPACE, other, hint(HINT_OTHER)}},
      // The rate is known only once the host has activated the plug-in.
      {3, 0, 48000, {TITLE, SPACE, unavailable}},
      {3, 512, 48000, {TITLE, SPACE, unavailable, information("512 格 · 48.0 kHz")}},
      {3, 512, 0, {TITLE, SPACE, unavailable}},
      // Before the first block: no block-size line, connected or not.
      {1, 0, 48000, {TITLE, SPACE, connected}},
      {1, 1024, 0, {TITLE, SPACE, connected}},
      // Never written by the plug-in: shown as "not open".
      {7, 256, 48000, {TITLE, SPACE, not_open, hint(HINT_OPEN), information("256 格 · 48.0 kHz")}},
      {255, 0, 0, {TITLE, SPACE, not_open, hint(HINT_OPEN)}},
      // 22.05 in 32-bit floating point is 22.049999…
      {1, 256, 22050, {TITLE, SPACE, connected, information("256 格 · 22.0 kHz")}},
      {1, 64, 96000, {TITLE, SPACE, connected, information("64 格 · 96.0 kHz")}},
      // 512 is still comfortable; 513 frames (10.69 ms) is the first to warn.
      {1, 512, 48000, {TITLE, SPACE, connected, information("512 格 · 48.0 kHz")}},
      {1, 513, 48000,
       {TITLE, SPACE, connected, warning("DAW 一次給 513 格(約 11 ms),延遲太大:彈的那一軌打開輸入監聽(I)")}},
      {1, 4294967295u, 1,
       {TITLE, SPACE, connected,
        warning("DAW 一次給 4294967295 格(約 4294967296000 ms),延遲太大:彈的那一軌打開輸入監聽(I)")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "status " << int(c.status) << ", " << c.block << " frames, " << c.rate << " Hz");
    const auto lines = editor_lines(c.status, c.block, c.rate);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].style, c.lines[i].style) << "line " << i;
      EXPECT_EQ(lines[i].text, c.lines[i].text) << "line " << i;
      EXPECT_EQ(lines[i].colour, c.lines[i].colour) << "line " << i;
    }
  }
}

// ---- fonts -----------------------------------------------------------------------------

const std::filesystem::path MICROHEI = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// The code points of every text the editor shows.
std::vector<ImWchar> code_points() {
  std::vector<ImWchar> points;
  for (const auto text : editor_texts()) {
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (p < end) {
      unsigned int c = 0;
      p += ImTextCharFromUtf8(&c, p, end);
      points.push_back(static_cast<ImWchar>(c));
    }
  }
  return points;
}

// An ImGui context of the test's own, destroyed with the fixture.
class EditorFontsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    prepare_context(ImGui::GetIO());
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  ImFontAtlas& atlas() { return *ImGui::GetIO().Fonts; }

  void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  daw::testing::TempHome dir_;
  ImGuiContext* context_ = nullptr;
};

TEST_F(EditorFontsTest, TheFirstReadableCandidateWinsAndEveryCharacterOfTheTextsHasAGlyph) {
  if (!std::filesystem::exists(MICROHEI)) TOVA_PEER_MISSING() << "no " << MICROHEI << " (fonts-wqy-microhei)";
  const auto folder = dir_.home() / "folder.ttc";
  std::filesystem::create_directory(folder);
  const auto damaged = dir_.home() / "damaged.ttc";
  write(damaged, "ttcf and then nothing a font needs");
  const auto empty = dir_.home() / "empty.ttc";
  write(empty, "");
  const std::vector<FontCandidate> candidates{
      {dir_.home() / "missing.ttc", 0}, {folder, 0}, {damaged, 0}, {empty, 0},
      // microhei holds two faces: a third is not there.
      {MICROHEI, 2}, {MICROHEI, 1}, {MICROHEI, 0}};

  const auto loaded = read_first_font(candidates);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->candidate, 5u);
  EXPECT_EQ(loaded->bytes.size(), std::filesystem::file_size(MICROHEI));

  const auto fonts = build_editor_fonts(atlas(), candidates);
  EXPECT_EQ(fonts.cjk, std::optional<std::size_t>(5));
  ASSERT_TRUE(atlas().IsBuilt());
  for (ImFont* font : {fonts.body, fonts.status, fonts.heading}) {
    ASSERT_NE(font, nullptr);
    for (const ImWchar c : code_points()) {
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << c << " at " << font->FontSize << " px";
    }
  }
  EXPECT_FLOAT_EQ(fonts.status->FontSize, STATUS_PX);
  EXPECT_FLOAT_EQ(fonts.heading->FontSize, HEADING_PX);
  // Only the texts' characters are baked: a CJK character of no text is absent.
  EXPECT_EQ(fonts.body->FindGlyphNoFallback(0x9F8D /* 龍 */), nullptr);
  // The texture stays small: the whole CJK range at three sizes would be tens of
  // megapixels.
  EXPECT_LE(atlas().TexWidth * atlas().TexHeight, 1024 * 1024);

  // Merging never replaces the default font's Latin glyphs.
  ImFontAtlas latin_only;
  const auto defaults = build_editor_fonts(latin_only, {});
  for (const ImWchar c : {ImWchar('T'), ImWchar('9'), ImWchar(0xB7)}) {
    EXPECT_EQ(fonts.status->FindGlyphNoFallback(c)->AdvanceX, defaults.status->FindGlyphNoFallback(c)->AdvanceX);
  }
}

TEST_F(EditorFontsTest, WithoutACandidateTheDefaultFontsHoldTheLatinTextAndAFrameRendersWithoutGl) {
  const std::vector<FontCandidate> candidates{{dir_.home() / "missing.ttc", 0}, {dir_.home(), 0}};
  EXPECT_FALSE(read_first_font(candidates).has_value());
  const auto fonts = build_editor_fonts(atlas(), candidates);
  EXPECT_FALSE(fonts.cjk.has_value());
  ASSERT_TRUE(atlas().IsBuilt());
  for (const ImWchar c : code_points()) {
    if (c < 0x100) {
      EXPECT_NE(fonts.body->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << c;
    }
  }

  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = {340, 150};
  for (const auto& lines : {editor_lines(0, 1024, 48000), editor_lines(1, 1024, 44100)}) {
    ImGui::NewFrame();
    draw_lines(lines, fonts);
    ImGui::Render();
    const ImDrawData* data = ImGui::GetDrawData();
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->Valid);
    EXPECT_GT(data->TotalVtxCount, 0);
    EXPECT_EQ(data->DisplaySize.x, 340.0f);
  }
}

// ---- size and registry ----------------------------------------------------------------

TEST(EditorSize, TheWindowOpensAtTheSavedSizeWithinItsBounds) {
  const struct {
    const char* saved;
    EditorSize opens;
    const char* saves;  // after the window applied its size
  } cases[] = {
      {R"({"size":[500,200]})", {500, 200}, R"({"size":[500,200]})"},
      {R"({"size":[99999,5]})", {4096, 100}, R"({"size":[4096,100]})"},
      {R"({"size":[4294967295,4294967295]})", {4096, 4096}, R"({"size":[4096,4096]})"},
      {R"({"size":[0,0]})", {200, 100}, R"({"size":[200,100]})"},
      {R"({"size":[200,100]})", {200, 100}, R"({"size":[200,100]})"},
      {R"({"size":[4096,4096]})", {4096, 4096}, R"({"size":[4096,4096]})"},
      {"not json", {340, 150}, R"({"size":[340,150]})"},
      {R"({"size":[500]})", {340, 150}, R"({"size":[340,150]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    TovaluneParams params;
    params.deserialize_fields({{"editor-state", c.saved}});
    const auto size = opening_size(params);
    EXPECT_EQ(size, c.opens);
    params.editor_state.set_size(size);
    EXPECT_EQ(params.serialize_fields().at("editor-state"), c.saves);
  }
}

TEST(EditorRegistry, AWindowFindsItsInstanceStateWhileTheInstanceIsRegistered) {
  int first = 0;
  int second = 0;
  auto first_state = std::make_shared<EditorState>();
  auto first_params = std::make_shared<TovaluneParams>();
  {
    const EditorRegistration a(&first, {first_state, first_params});
    const EditorRegistration b(&second, {std::make_shared<EditorState>(), std::make_shared<TovaluneParams>()});
    const auto found = find_editor_shared(&first);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->state, first_state);
    EXPECT_EQ(found->params, first_params);
    EXPECT_NE(find_editor_shared(&second)->state, first_state);
    EXPECT_FALSE(find_editor_shared(nullptr).has_value());
  }
  EXPECT_FALSE(find_editor_shared(&first).has_value());
  EXPECT_FALSE(find_editor_shared(&second).has_value());
  // The window's own references outlive the registration.
  EXPECT_EQ(first_state.use_count(), 1);
}

}  // namespace
}  // namespace tova::plugin::editor
