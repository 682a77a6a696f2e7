// The text helper: strict UTF-8, the white-space class, the edits built on them,
// the log escape and environment values read as text.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/src/text/env.h"
#include "core/src/text/log_escape.h"
#include "core/src/text/utf8.h"

namespace tova {
namespace {

// A byte string passes when it is made up of complete, shortest-form sequences for scalar values.
// E0 80 AF would decode to U+002F, which fits in one byte, so it fails, and ED A0 80 would be
// U+D800. F4 8F BF BF and F4 90 80 80 sit on either side of the upper limit.
TEST(Utf8, ValidityFollowsTheStrictForm) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  // The view over "a\0b" is given its length of 3, since building it from the literal alone would
  // stop at the NUL and test just "a".
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"練團室", true},
      {"\xF0\x9F\x8E\xB8", true},       // U+1F3B8, four bytes
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF, the last scalar value
      {std::string_view("a\0b", 3), true},
      {"\xC0\xAF", false},              // overlong "/"
      {"\xE0\x80\xAF", false},          // overlong, three bytes
      {"\xED\xA0\x80", false},          // a surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xE7\xB7", false},              // cut short
      {"\x80", false},                  // stray continuation byte
      {"\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
}

// A run of bytes that could still have begun a valid sequence costs one U+FFFD (EF BF BD). F0 9F
// 8E is such a run and gives one. After ED a valid second byte is at most 9F, so in ED A0 80 each
// byte fails by itself and gives three.
TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpartOnce) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xE7\xB7z", "a\xEF\xBF\xBDz"},                       // a cut sequence is one subpart
      {"\xE7\xB7\xB4\xE7", "\xE7\xB7\xB4\xEF\xBF\xBD"},       // 練 then a cut lead byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // C0 starts nothing: two subparts
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: ED, A0, 80
      {"\xF0\x9F\x8E", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text);
}

// The controls added to GLib's class are \v and U+0085. U+2000 and U+200A are the two ends of a
// run of spaces, while U+200B, just past it, must be rejected.
TEST(Utf8, WhiteSpaceIsGlibsClassWithTheTwoControlsItLeavesOut) {
  for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                      U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    // The cast makes a failure show the code point as a hexadecimal number.
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U'a', U'\0', U'\u001C', U'\u200B', U'\uFEFF', U'\u180E', U'\u7DF4'}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Trimming must decode whole characters from either end: E3 80 is U+3000 without its last byte,
  // so it stays while the plain spaces around it go.
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\u3000練團\u3000", "練團"},
      {"\u00A0x\u00A0", "x"},
      {"\u2028x\u2028", "x"},
      {"\vx\v", "x"},
      {"\u0085x\u0085", "x"},
      {" \t\r\n", ""},
      {"", ""},
      {"\u200Bx", "\u200Bx"},              // zero-width space is not white space
      {" \xFF ", "\xFF"},                  // ill-formed bytes are kept
      {" \xE3\x80 ", "\xE3\x80"},          // a cut U+3000 is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(std::string(c.in));
}

// An ill-formed subpart counts as one character, so "a", the cut E7 B7 and "z" make 3.
TEST(Utf8, CountAndTruncateWorkInCharactersNotBytes) {
  EXPECT_EQ(char_count("練團室"), 3u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("a\xE7\xB7z"), 3u);
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view out;
  };
  // Truncation keeps the original bytes: FF FF x cut to 1 leaves one FF, not a U+FFFD. The literal
  // before "b" is split because b is a hex digit and would otherwise join the \xB8 escape.
  const Case cases[] = {
      {"練團室", 2, "練團"},
      {"練團室", 3, "練團室"},
      {"練團室", 10, "練團室"},
      {"練團室", 0, ""},
      {"a\xF0\x9F\x8E\xB8" "b", 2, "a\xF0\x9F\x8E\xB8"},
      {"\xFF\xFFx", 1, "\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_chars(c.text, c.n), c.out);
}

// The four code points take 1, 2, 3 and 4 bytes and go into one string, so this also checks that
// earlier content is kept.
TEST(Utf8, AppendWritesEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u7DF4', U'\U0001F3B8'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\u00E9\u7DF4\U0001F3B8");
}

TEST(LogEscape, ControlsBecomeVisibleAndBadBytesBecomeReplacements) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Newline, return and tab get short escapes, and the other controls four lower-case hex digits.
  // U+009F is the last control escaped; U+00A0 right after it passes through, as does U+2028.
  const Case cases[] = {
      {"plain ASCII, 1 2 3", "plain ASCII, 1 2 3"},
      {"練團室", "練團室"},
      {"a\nb", "a\\nb"},
      {"a\r\nfake line", "a\\r\\nfake line"},
      {"tab\there", "tab\\there"},
      {"\x1B[31mred", "\\u001b[31mred"},
      {"del\x7F", "del\\u007f"},
      {"next\u0085line", "next\\u0085line"},
      {std::string_view("nul\0!", 5), "nul\\u0000!"},
      {"\u009F\u00A0", "\\u009f\u00A0"},
      {"stray \xFF byte", "stray \xEF\xBF\xBD byte"},
      {"\u2028", "\u2028"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_for_log(c.in), c.out) << testing::PrintToString(std::string(c.in));
}

// Sets a variable for one scope. The destructor unsets it instead of restoring an earlier value,
// so use it for names that belong to the tests.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  // Not a copy: the destructor reads it, so the string must outlive this object.
  const char* name_;
};

// Each block's variable is gone before the next begins. The value comes back untrimmed, and an
// empty one is still a value, distinct from unset.
TEST(Env, ValueThatIsNotTextCountsAsUnset) {
  ::unsetenv("TOVA_TEXT_TEST_VAR");
  EXPECT_EQ(env_text("TOVA_TEXT_TEST_VAR"), std::nullopt);
  {
    EnvVar v("TOVA_TEXT_TEST_VAR", " 練團 ");
    EXPECT_EQ(env_text("TOVA_TEXT_TEST_VAR"), " 練團 ");
  }
  {
    EnvVar v("TOVA_TEXT_TEST_VAR", "ab\xFF");
    EXPECT_EQ(env_text("TOVA_TEXT_TEST_VAR"), std::nullopt);
  }
  {
    EnvVar v("TOVA_TEXT_TEST_VAR", "");
    EXPECT_EQ(env_text("TOVA_TEXT_TEST_VAR"), "");
  }
}

TEST(Env, OrDefaultTrimsAndABlankValueDoesNotFallBack) {
  using O = std::optional<std::string_view>;
  struct Case {
    O value;
    O fallback;
    std::optional<std::string> out;
  };
  // The fallback is chosen by whether a value is present, before trimming. U+3000 plus a space is
  // present, so the default is passed over, and trimming then leaves nothing to return. A blank
  // fallback ends the same way.
  const Case cases[] = {
      {" https://x.test/ ", "https://default", "https://x.test/"},
      {std::nullopt, " https://default\n", "https://default"},
      {"\u3000 ", "https://default", std::nullopt},  // set but blank: nothing, not the default
      {"\u3000 ", std::nullopt, std::nullopt},
      {std::nullopt, "  ", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"v", std::nullopt, "v"},
  };
  for (const Case& c : cases) EXPECT_EQ(env_or_default(c.value, c.fallback), c.out);
}

}  // namespace
}  // namespace tova
