#pragma once
// What the editor shows, worked out apart from any drawing: the lines for one
// frame from the three EditorState fields, so that every case can be checked
// without a window.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tova::plugin::editor {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb GREEN{90, 200, 120};
inline constexpr Rgb AMBER{230, 180, 80};
inline constexpr Rgb RED{230, 100, 100};

enum class LineStyle : std::uint8_t {
  // The title, in the heading font.
  heading,
  // Empty space of SPACE_PX, no text.
  space,
  // The status line, in the 18-px font.
  status,
  // The default font.
  body,
  // The default font in the GUI's disabled (dimmed) colour.
  small,
};

// Pixel sizes of the three fonts the editor bakes (ImGui's default font is drawn
// for 13 px), and the gap between the title and the status line.
inline constexpr float BODY_PX = 13.0f;
inline constexpr float STATUS_PX = 18.0f;
inline constexpr float HEADING_PX = 22.0f;
inline constexpr float SPACE_PX = 6.0f;

struct EditorLine {
  LineStyle style = LineStyle::body;
  std::string text;
  // None: the style's own colour (the text colour, the disabled one for small).
  std::optional<Rgb> colour;
  bool operator==(const EditorLine&) const = default;
};

// Blocks above this many frames make the return path too slow to play along to
// (10.7 ms at 48 kHz): the editor then warns while connected.
inline constexpr std::uint32_t LARGEST_COMFORTABLE_BLOCK = 512;

// [any-thread] The lines for a frame: the title, the space, the status line, the
// hint when the status has one, then the block-size line when there is one.
// `status` is the raw EditorState byte (values above 3 are shown as 0),
// `block_frames` the latest block, `sample_rate` the host's rate in hertz.
std::vector<EditorLine> editor_lines(std::uint8_t status, std::uint32_t block_frames, std::uint32_t sample_rate);

// Every text the editor can show, the placeholders' digits included: the glyphs
// the fonts must hold.
std::vector<std::string_view> editor_texts();

}  // namespace tova::plugin::editor
