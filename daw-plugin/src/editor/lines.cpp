/*
 * Turns the link status, block size and sample rate into the styled lines of one frame, and lists
 * the texts those lines are made of. Both functions read the same constants, so the glyphs baked
 * when a window opens match what later frames draw. Nothing is kept between calls.
 */
#include "daw-plugin/src/editor/lines.h"

#include <fmt/format.h>

namespace tova::plugin::editor {
namespace {

constexpr std::string_view TITLE = "Tova Lune";

struct StatusText {
  std::string_view text;
  Rgb colour;
  std::string_view hint;  // empty: none
};

// By LinkStatus value.
constexpr std::array<StatusText, 4> STATUS_TEXTS{{
    {"沒開 Tova Lune", AMBER, "打開 Tova Lune,錄音介面選「DAW(Tova Lune 外掛)」"},
    {"已連上 Tova Lune", GREEN, ""},
    {"另一個外掛正在用", AMBER, "同時只能有一個 Tova Lune 外掛,這個的聲音照原樣通過"},
    {"連不上 Tova Lune(共享檔案打不開)", RED, ""},
}};

constexpr std::string_view WARNING = "DAW 一次給 {} 格(約 {:.0f} ms),延遲太大:彈的那一軌打開輸入監聽(I)";
constexpr std::string_view INFORMATION = "{} 格 · {:.1f} kHz";
constexpr std::string_view DIGITS = "0123456789.";

}  // namespace

std::vector<EditorLine> editor_lines(std::uint8_t status, std::uint32_t block_frames, std::uint32_t sample_rate) {
  const auto& shown = STATUS_TEXTS[status < STATUS_TEXTS.size() ? status : 0];
  std::vector<EditorLine> lines;
  // Five is the most a frame can hold: title, space, status, hint and one block-size line.
  lines.reserve(5);
  lines.push_back({LineStyle::heading, std::string(TITLE), std::nullopt});
  lines.push_back({LineStyle::space, {}, std::nullopt});
  lines.push_back({LineStyle::status, std::string(shown.text), shown.colour});
  if (!shown.hint.empty()) lines.push_back({LineStyle::body, std::string(shown.hint), std::nullopt});

  // Both figures in 32-bit floating point, as the musician's DAW reports them.
  const auto frames = static_cast<float>(block_frames);
  const auto rate = static_cast<float>(sample_rate);
  // Only the raw "connected" value warns: the block matters only while the
  // return path is playing.
  if (status == 1 && block_frames > LARGEST_COMFORTABLE_BLOCK && sample_rate != 0) {
    // 1024 frames at 48000 Hz give 21.33, shown as 21 ms; exactly 512 frames still take the dimmed
    // line below.
    lines.push_back(
        {LineStyle::body, fmt::format(WARNING, block_frames, frames * 1000.0f / rate), AMBER});
  } else if (block_frames != 0 && sample_rate != 0) {
    // Large blocks land here too unless connected; 44100 Hz reads as 44.1 kHz, and a zero in
    // either figure leaves the line out.
    lines.push_back({LineStyle::small, fmt::format(INFORMATION, block_frames, rate / 1000.0f),
                     std::nullopt});
  }
  return lines;
}

// The views point at constants, so they outlive the vector. A new text in editor_lines must be
// added here too, or its Chinese characters are not baked.
std::vector<std::string_view> editor_texts() {
  std::vector<std::string_view> texts{TITLE, WARNING, INFORMATION, DIGITS};
  for (const auto& s : STATUS_TEXTS) {
    texts.push_back(s.text);
    if (!s.hint.empty()) texts.push_back(s.hint);
  }
  return texts;
}

}  // namespace tova::plugin::editor
