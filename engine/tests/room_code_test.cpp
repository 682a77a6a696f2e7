// Room codes as people type them, as the service returns them, and as the engine
// draws its per-run identifier.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/src/session/room_code.h"

namespace tova {
namespace {

TEST(RoomCode, ParsesTypedInputOrNamesWhatIsWrong) {
  struct Case {
    std::string_view input;
    std::string_view code;   // empty: an error
    std::string_view error;  // the message byte for byte
  };
  const Case cases[] = {
      {"  abc234  ", "ABC234", ""},
      {"\u3000aBc234\n", "ABC234", ""},  // ideographic space and a line end around it
      {"ZZ9988", "ZZ9988", ""},
      {"abc23", "", "房間代碼要剛好 6 個字元,收到「ABC23」"},
      {"ABC2340", "", "房間代碼要剛好 6 個字元,收到「ABC2340」"},
      {"", "", "房間代碼要剛好 6 個字元,收到「」"},
      {" \t ", "", "房間代碼要剛好 6 個字元,收到「」"},
      {"AB C23", "", "房間代碼裡有不能用的字元「 」(不用 0、O、1、I)"},
      {"ABCDE1", "", "房間代碼裡有不能用的字元「1」(不用 0、O、1、I)"},
      {"IBCDE2", "", "房間代碼裡有不能用的字元「I」(不用 0、O、1、I)"},
      {"abcdeo", "", "房間代碼裡有不能用的字元「O」(不用 0、O、1、I)"},
      // Six characters, eight bytes: the length is counted in characters.
      {"ÄBCDE2", "", "房間代碼裡有不能用的字元「Ä」(不用 0、O、1、I)"},
      {"練團室練團室", "", "房間代碼裡有不能用的字元「練」(不用 0、O、1、I)"},
      // Only a to z are upper-cased; ä stays as it is.
      {"äbcde2", "", "房間代碼裡有不能用的字元「ä」(不用 0、O、1、I)"},
      // Ill-formed bytes are shown as U+FFFD, never copied into the message.
      {"\xFF" "BCDE2", "", "房間代碼裡有不能用的字元「\uFFFD」(不用 0、O、1、I)"},
      {"AB\xFF", "", "房間代碼要剛好 6 個字元,收到「AB\uFFFD」"},
  };
  for (const Case& c : cases) {
    const Result<RoomCode> got = parse_room_code(c.input);
    if (c.code.empty()) {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error().message, c.error) << c.input;
    } else {
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message;
      EXPECT_EQ(got->text(), c.code);
    }
  }
}

TEST(RoomCode, EqualWhenAllSixLettersAreAndBitsRoundTrip) {
  const RoomCode a = *parse_room_code("ABC234");
  EXPECT_EQ(a, *parse_room_code("abc234"));
  EXPECT_NE(a, *parse_room_code("ABC235"));
  EXPECT_NE(a, *parse_room_code("BBC234"));
  EXPECT_EQ(a.bits(), 0x414243323334u);
  EXPECT_EQ(RoomCode::from_bits(a.bits()), a);
  EXPECT_EQ(RoomCode::from_bits(0), std::nullopt);
  EXPECT_EQ(RoomCode::from_bits(0x41424332333431u), std::nullopt);  // seven bytes
  EXPECT_EQ(RoomCode::from_bits(0x414243323331u), std::nullopt);    // a "1"
  EXPECT_EQ(room_code_from_letters("abc234"), std::nullopt);         // not typed input: no upper-casing
}

TEST(RoomCode, DrawnLettersComeFromTheLowFiveBits) {
  EXPECT_EQ(room_code_letter(0), 'A');
  EXPECT_EQ(room_code_letter(31), '9');
  EXPECT_EQ(room_code_letter(32), 'A');
  EXPECT_EQ(room_code_letter(255), '9');
  int seen[256] = {};
  for (int b = 0; b < 256; ++b) {
    const char c = room_code_letter(static_cast<std::uint8_t>(b));
    EXPECT_EQ(std::string_view("IO01").find(c), std::string_view::npos) << b;
    ++seen[static_cast<unsigned char>(c)];
  }
  for (char c : ROOM_CODE_ALPHABET) EXPECT_EQ(seen[static_cast<unsigned char>(c)], 8) << c;  // every letter as likely

  const std::array<std::uint8_t, 6> bytes{0, 31, 32, 255, 8, 200};
  EXPECT_EQ(room_code_from_bytes(bytes).text(), "A9A9JJ");
}

TEST(RoomCode, NewAppIdIsSixAlphabetLetters) {
  for (int i = 0; i < 50; ++i) {
    const Result<RoomCode> id = new_app_id();
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ(parse_room_code(id->text()), id);
  }
}

}  // namespace
}  // namespace tova
