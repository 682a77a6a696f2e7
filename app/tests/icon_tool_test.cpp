// The window icon's build step: a PNG becomes exactly its 4,096 RGBA bytes, and
// any other size stops the build.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/tools/icon_pixels.h"

namespace tova::app {
namespace {

// Held as a std::string so that the tests can append file names with +.
const std::string fixtures = APP_TEST_DATA_DIR;

// The pixels make_fixtures.py draws into icon_known.png.
std::array<std::uint8_t, 4> known_pixel(std::size_t x, std::size_t y) {
  // The top half is opaque, with red following x and green following y, so swapped axes or
  // channels show up: pixel (3, 2) is {24, 16, 100, 255}. The largest product, 31 * 8 = 248, still
  // fits a byte.
  if (y < 16) return {static_cast<std::uint8_t>(x * 8), static_cast<std::uint8_t>(y * 8), 100, 255};
  // An 8 x 8 corner at alpha 128; premultiplied, its green of 200 would come out near 100.
  if (x >= 24 && y >= 24) return {10, 200, 30, 128};
  return {0, 0, 0, 0};
}

TEST(WindowIconTool, GivesTheExactStraightAlphaBytesRowByRow) {
  const auto rgba = read_window_icon(fixtures + "/icon_known.png");
  ASSERT_TRUE(rgba) << rgba.error().message;
  for (std::size_t y = 0; y < 32; ++y) {
    for (std::size_t x = 0; x < 32; ++x) {
      const auto want = known_pixel(x, y);
      // Four bytes a pixel, rows from the top: pixel (1, 2) starts at (2 * 32 + 1) * 4 = 260.
      const std::size_t at = (y * 32 + x) * 4;
      // The extra parentheses keep the macro from splitting its arguments at the commas inside the
      // braces.
      ASSERT_EQ((std::array<std::uint8_t, 4>{(*rgba)[at], (*rgba)[at + 1], (*rgba)[at + 2], (*rgba)[at + 3]}), want)
          << "pixel " << x << "," << y << " (half alpha stays straight: 10, 200, 30, not premultiplied)";
    }
  }
}

TEST(WindowIconTool, AnImageWithoutAlphaBecomesOpaque) {
  const auto rgba = read_window_icon(fixtures + "/icon_rgb.png");
  ASSERT_TRUE(rgba) << rgba.error().message;
  for (std::size_t y = 0; y < 32; ++y) {
    for (std::size_t x = 0; x < 32; ++x) {
      const std::size_t at = (y * 32 + x) * 4;
      ASSERT_EQ((*rgba)[at], x * 8);
      // Green falls from 255 to 7 down the picture, so the unsigned subtraction never wraps.
      ASSERT_EQ((*rgba)[at + 1], 255 - y * 8);
      ASSERT_EQ((*rgba)[at + 2], 7);
      ASSERT_EQ((*rgba)[at + 3], 255);
    }
  }
}

TEST(WindowIconTool, RefusesOtherSizesAndUnreadableFiles) {
  const auto small = read_window_icon(fixtures + "/icon_16.png");
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().message.find("16 x 16"), std::string::npos) << small.error().message;
  EXPECT_NE(small.error().message.find("32 x 32"), std::string::npos) << small.error().message;

  const auto missing = read_window_icon(fixtures + "/no_such_icon.png");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no_such_icon.png"), std::string::npos);

  // Not a picture at all.
  const auto text = read_window_icon(fixtures + "/make_fixtures.py");
  EXPECT_FALSE(text);
}

TEST(WindowIconTool, TheBuildToolFailsOnAWrongSize) {
  // The tool as the build runs it: a non-zero status stops the build.
  char dir_template[] = "/tmp/tova-icon-XXXXXX";
  // mkdtemp writes the final name over the X's, so the template has to be a writable array.
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string bad = std::string(APP_ICON_TOOL) + " " + fixtures + "/icon_16.png " + dir + "/out.cpp 2>/dev/null";
  const int bad_status = std::system(bad.c_str());
  // std::system returns a wait status, not the exit code, hence the macros. A tool that could not
  // be started would also pass here (the shell gives 127); the good run below rules that out.
  EXPECT_TRUE(WIFEXITED(bad_status) && WEXITSTATUS(bad_status) != 0);
  EXPECT_NE(::access((dir + "/out.cpp").c_str(), F_OK), 0) << "no output is left for the build to take";

  const std::string good = std::string(APP_ICON_TOOL) + " " + fixtures + "/icon_known.png " + dir + "/out.cpp";
  const int good_status = std::system(good.c_str());
  EXPECT_TRUE(WIFEXITED(good_status) && WEXITSTATUS(good_status) == 0);
  EXPECT_EQ(::access((dir + "/out.cpp").c_str(), F_OK), 0);
  // rmdir removes only an empty directory, so the file goes first.
  std::remove((dir + "/out.cpp").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace tova::app
