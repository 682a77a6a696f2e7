// Look strings: validation, the instrument edit and the parts list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/look/look_string.h"

namespace tova {
namespace {

// Trimming comes first and covers Unicode blanks such as U+3000 and U+00A0. What is left must be 1
// to 120 bytes of letters, digits and the few signs in the third row. A blank or line break inside
// is refused, while one at the end is trimmed away.
TEST(LookString, SanitizeIdTrimsAndAcceptsOnlyTheLookCharacters) {
  const std::string allowed_120(120, 'a');
  const std::string allowed_121(121, 'a');
  struct Case {
    std::string input;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"  h=spiky,hc=green  ", "h=spiky,hc=green"},
      {"\u3000h=x\u00A0", "h=x"},
      {"A-Z_a.z=0,9", "A-Z_a.z=0,9"},
      {allowed_120, allowed_120},
      {"  " + allowed_120 + "  ", allowed_120},  // the length counts after trimming
      {allowed_121, std::nullopt},
      {"", std::nullopt},
      {" \t\u3000 ", std::nullopt},
      {"h=spiky hc=green", std::nullopt},
      {"h=a/b", std::nullopt},
      {"h=\u00E9", std::nullopt},
      {"h=x;rm", std::nullopt},
      {"h=x\n", "h=x"},
      {"h=x\nhc=y", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_id(c.input), c.out) << c.input;
}

// A slug has 1 to 32 characters: lower-case letters, digits, and hyphens that are neither first
// nor last. Nothing is trimmed or lowered here.
TEST(LookString, IsSlug) {
  struct Case {
    std::string input;
    bool slug;
  };
  const Case cases[] = {
      {"a", true},          {"7", true},           {"a-b", true},   {"pixel-band-2", true},
      {std::string(32, 'x'), true},                {std::string(33, 'x'), false},
      {"-ab", false},       {"ab-", false},        {"-", false},    {"Ab", false},
      {"", false},          {"a_b", false},        {"a b", false},  {"a.b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_slug(c.input), c.slug) << c.input;
}

// Takes out all instrument items and appends the new one at the end, so "i=a,i=b" becomes one
// item.
TEST(LookString, SetInstrumentReplacesTheInstrumentItem) {
  struct Case {
    std::string look;
    std::string instrument;
    std::optional<std::string> out;
  };
  // Empty items disappear as well: "h=spiky,,i=bass,hc=green" becomes "h=spiky,hc=green,i=guitar".
  // An empty instrument leaves "i=" in place. The code itself takes letters and digits, so a
  // hyphen is refused even though a look may contain one.
  const Case cases[] = {
      {"h=spiky,,i=bass,hc=green", "guitar", "h=spiky,hc=green,i=guitar"},
      {"h=spiky", "", "h=spiky,i="},
      {"", "drums", "i=drums"},
      {"i=a,i=b", "Keys2", "i=Keys2"},
      {"h=spiky", "bass-guitar", std::nullopt},
      {"h=spiky", "b\u00E4ss", std::nullopt},
      {"h=spiky", "bass guitar", std::nullopt},
      {"h=a/b", "bass", std::nullopt},                  // the result must still be a valid look
  };
  // ",i=guitar" adds nine bytes: 111 + 9 = 120 fits, 112 + 9 does not.
  EXPECT_EQ(set_look_instrument(std::string(111, 'a'), "guitar"), std::string(111, 'a') + ",i=guitar");
  // 112 + 9 = 121 bytes is over the limit for a look, so the edit gives nothing instead of a
  // shortened look.
  EXPECT_EQ(set_look_instrument(std::string(112, 'a'), "guitar"), std::nullopt);
  for (const Case& c : cases) EXPECT_EQ(set_look_instrument(c.look, c.instrument), c.out) << c.look;
}

// The result follows a fixed order of parts and not the order in the string, so two looks that
// differ only in order give the same list.
TEST(LookString, PairsFollowTheTableOrder) {
  using V = std::vector<std::string>;
  struct Case {
    std::string look;
    V pairs;
  };
  // The first value of a repeated key counts, but an empty one is passed over: "h=,h=curly" gives
  // curly. Keys without an account part, such as i and c, and items without "=" are left out.
  const Case cases[] = {
      {"hc=green,h=spiky,h=curly", V{"hair.spiky", "hairColor.green"}},
      {"h=,h=curly", V{"hair.curly"}},
      {"i=bass,c=robot,spiky", V{}},
      {"", V{}},
      {"f=boots,fs=high,b=jeans,bs=wide,t=tee,ts=loose,e=blue,es=round,s=tan,hc=red,h=bob",
       V{"hair.bob", "hairColor.red", "skin.tan", "eyeShape.round", "eyes.blue", "topStyle.loose", "top.tee",
         "bottomStyle.wide", "bottom.jeans", "shoeStyle.high", "shoes.boots"}},
      {"h=a=b", V{"hair.a=b"}},  // the key ends at the first "="
  };
  for (const Case& c : cases) EXPECT_EQ(look_pairs(c.look), c.pairs) << c.look;
}

}  // namespace
}  // namespace tova
