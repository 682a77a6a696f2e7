// A command's arguments read into small records by the argument reader: every
// fault text byte for byte, and the values its own rules give (null as missing,
// enumerations from {"name": null}, short arrays of defaults, f32 beyond range).

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/json/args.h"

namespace tova {
namespace arg_records {

// Three names, because the fault text for an unknown variant depends on how many there are: three
// are listed after "one of", two are joined by "or", and one stands alone. Side and Only cover the
// other two wordings.
enum class Kind : std::uint8_t { clap, stick, whistle };
// Names pair with the enumerators by position, so both lists must be kept in the same order. The
// unnamed parameter only selects the overload for the type.
constexpr auto json_enum(Kind) { return json::enum_names<Kind>("clap", "stick", "whistle"); }

enum class Side : std::uint8_t { left, right };
constexpr auto json_enum(Side) { return json::enum_names<Side>("left", "right"); }

enum class Only : std::uint8_t { on };
constexpr auto json_enum(Only) { return json::enum_names<Only>("on"); }

struct Spot {
  // This name goes into the fault texts, as in "expected struct Spot", so renaming it changes what
  // the cases below must expect.
  static constexpr std::string_view json_name = "Spot";
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  static auto json_fields() {
    using namespace json;
    // Neither field is optional or has a default, so an object with x alone fails with a missing
    // y, even where the Spot itself may be left out.
    return fields(field("x", &Spot::x), field("y", &Spot::y));
  }
};

struct TapArgs {
  static constexpr std::string_view json_name = "TapArgs";
  // The initializer is no default for the reader: an empty object still fails with a missing
  // track. Only an optional type or a rule on the field lets it be left out.
  bool track = false;
  static auto json_fields() { return json::fields(json::field("track", &TapArgs::track)); }
};

// One field of each kind the commands use.
struct Mixed {
  static constexpr std::string_view json_name = "Mixed";
  std::string text;
  std::uint8_t level = 0;
  std::optional<std::int64_t> offset;
  float gain = 0;
  std::optional<Kind> kind;
  std::optional<Side> side;
  std::optional<Only> only;
  std::optional<Spot> at;
  // The one optional here that tells missing from null: left out it stays empty, but null fails
  // with "expected a boolean". The rule default_init() in the field list makes the difference.
  std::optional<bool> own;  // refuses null
  bool loud = false;
  std::optional<std::vector<std::uint32_t>> list;
  std::optional<double> ratio;
  static auto json_fields() {
    using namespace json;
    // This is also the order of the array form: ["a",1] fills text and level, and the ten fields
    // after them may all be missing. Moving a field changes what an array means, and adding one
    // changes the "12 elements" in a fault text.
    return fields(field("text", &Mixed::text), field("level", &Mixed::level), field("offset", &Mixed::offset),
                  field("gain", &Mixed::gain).default_to(0.0f), field("kind", &Mixed::kind),
                  field("side", &Mixed::side), field("only", &Mixed::only), field("at", &Mixed::at),
                  field("own", &Mixed::own).default_init(), field("loud", &Mixed::loud).if_true(),
                  field("list", &Mixed::list), field("ratio", &Mixed::ratio));
  }
};

// An action alone is a whole form: the rest defaults.
struct SoloLike {
  static constexpr std::string_view json_name = "SoloLike";
  // Required despite its initializer: an empty array is refused with "invalid length 0", while
  // ["stick"] is enough.
  Kind action = Kind::clap;
  std::optional<std::uint16_t> target;
  bool now = false;
  static auto json_fields() {
    using namespace json;
    return fields(field("action", &SoloLike::action), field("target", &SoloLike::target),
                  field("now", &SoloLike::now).if_true());
  }
};

// Null arguments read as an empty record.
struct StateLike {
  static constexpr std::string_view json_name = "StateLike";
  // With this flag null reads as if it were an empty object. TapArgs and PlanLike lack it and
  // refuse null with a type fault.
  static constexpr bool json_null_as_empty = true;
  std::optional<bool> full;
  static auto json_fields() { return json::fields(json::field("full", &StateLike::full)); }
};

// Choices that all default: only the object form, so no array reads as the defaults.
struct PlanLike {
  static constexpr std::string_view json_name = "PlanLike";
  // Without this flag an empty array would pass, as both fields can be missing. With it any array
  // is refused by type, before its elements matter.
  static constexpr bool json_object_only = true;
  bool me = true;
  std::optional<std::vector<std::uint16_t>> skip;
  static auto json_fields() {
    using namespace json;
    return fields(field("me", &PlanLike::me).default_to(true), field("skip", &PlanLike::skip));
  }
};

}  // namespace arg_records

namespace {

using namespace arg_records;

// The text must tokenise to its end first. Otherwise a typing slip in a test's JSON could pass for
// a fault of the argument reader.
template <class T>
Result<T> read(std::string_view text) {
  const json::Document doc = json::Document::parse(text);
  EXPECT_EQ(doc.tokens().back().kind, json::TokenKind::end) << text;
  return json::read_args<T>(json::Cursor(doc));
}

// Reduces a read to one string, so that reads into different record types share one signature and
// fit in one table.
template <class T>
std::string outcome(std::string_view text) {
  const auto r = read<T>(text);
  return r ? "ok" : r.error().message;
}

struct ArgCase {
  // Owns its text because many cases are joined from pieces at run time; a view would dangle once
  // the temporary is gone. The expected texts are literals, so a view is enough for them.
  std::string text;
  std::string (*read)(std::string_view);
  std::string_view expected;  // "ok" or the fault text
};

// Has no braces, so that a case can go on after it. Both fields must be present, or a case would
// fail on a missing field before it reached the fault it is about.
const std::string_view m = R"("text":"a","level":1)";  // Mixed's required fields

TEST(CommandArgs, FaultTextsByteForByte) {
  // The object is left open: each case adds a comma, its own field and the closing brace.
  const std::string with = std::string("{") + std::string(m);
  // Two distinctions run through the table. A wrong kind of token is an "invalid type", so 1.0 is
  // refused for an i64 although it is whole, while a number of the right kind but out of range is
  // an "invalid value": 9223372036854775808 is one more than an i64 holds. And a repeated key is a
  // fault only for a known field; unknown keys may repeat.
  const ArgCase cases[] = {
      // 7: arguments of another type
      {"null", outcome<TapArgs>, "invalid type: null, expected struct TapArgs"},
      {"5", outcome<TapArgs>, "invalid type: integer `5`, expected struct TapArgs"},
      {"\"x\"", outcome<TapArgs>, "invalid type: string \"x\", expected struct TapArgs"},
      {"true", outcome<TapArgs>, "invalid type: boolean `true`, expected struct TapArgs"},
      {"null", outcome<StateLike>, "ok"},
      // 1-3: object form, ignored keys, missing and repeated fields
      {R"({"track":true,"other":1})", outcome<TapArgs>, "ok"},
      {"{}", outcome<TapArgs>, "missing field `track`"},
      {R"({"track":true,"track":false})", outcome<TapArgs>, "duplicate field `track`"},
      {R"({"other":1,"other":2,"track":true})", outcome<TapArgs>, "ok"},
      {with + R"(,"kind":"clap","kind":"stick"})", outcome<Mixed>, "duplicate field `kind`"},
      // 2: null as missing, except where refused
      {R"({"text":"a","level":1,"offset":null,"gain":null,"kind":null,"at":null,"loud":null})", outcome<Mixed>, "ok"},
      {R"({"text":"a","level":null})", outcome<Mixed>, "invalid type: null, expected u8"},
      {with + R"(,"own":null})", outcome<Mixed>, "invalid type: null, expected a boolean"},
      {with + R"(,"own":false})", outcome<Mixed>, "ok"},
      // 4: wrong types, each description
      {R"({"text":5,"level":1})", outcome<Mixed>, "invalid type: integer `5`, expected a string"},
      {R"({"text":"a","level":0.5})", outcome<Mixed>, "invalid type: floating point `0.5`, expected u8"},
      {R"({"text":"a","level":"1"})", outcome<Mixed>, "invalid type: string \"1\", expected u8"},
      {R"({"text":"a","level":[]})", outcome<Mixed>, "invalid type: sequence, expected u8"},
      {R"({"text":{},"level":1})", outcome<Mixed>, "invalid type: map, expected a string"},
      {R"({"text":true,"level":1})", outcome<Mixed>, "invalid type: boolean `true`, expected a string"},
      {R"({"text":"q\"\\\n\u0001","level":true})", outcome<Mixed>, "invalid type: boolean `true`, expected u8"},
      {R"({"text":["q\"\\\n\u0001"],"level":1})", outcome<Mixed>, "invalid type: sequence, expected a string"},
      {R"({"track":"q\"\\\n\t\u0001é"})", outcome<TapArgs>,
       "invalid type: string \"q\\\"\\\\\\n\\t\\u{1}é\", expected a boolean"},
      {with + R"(,"gain":"loud"})", outcome<Mixed>, "invalid type: string \"loud\", expected f32"},
      {with + R"(,"ratio":false})", outcome<Mixed>, "invalid type: boolean `false`, expected f64"},
      {with + R"(,"offset":1.0})", outcome<Mixed>, "invalid type: floating point `1.0`, expected i64"},
      {with + R"(,"at":5})", outcome<Mixed>, "invalid type: integer `5`, expected struct Spot"},
      {with + R"(,"at":{"x":1}})", outcome<Mixed>, "missing field `y`"},
      {with + R"(,"list":[1,-1]})", outcome<Mixed>, "invalid value: integer `-1`, expected u32"},
      {with + R"(,"list":{}})", outcome<Mixed>, "invalid type: map, expected a sequence"},
      // 5: out of range, unknown variants
      {R"({"text":"a","level":256})", outcome<Mixed>, "invalid value: integer `256`, expected u8"},
      {R"({"text":"a","level":-1})", outcome<Mixed>, "invalid value: integer `-1`, expected u8"},
      {with + R"(,"offset":9223372036854775808})", outcome<Mixed>,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with + R"(,"only":"off"})", outcome<Mixed>, "unknown variant `off`, expected `on`"},
      {with + R"(,"side":"up"})", outcome<Mixed>, "unknown variant `up`, expected `left` or `right`"},
      {with + R"(,"kind":"Clap"})", outcome<Mixed>, "unknown variant `Clap`, expected one of `clap`, `stick`, `whistle`"},
      {with + R"(,"kind":{"bell":null}})", outcome<Mixed>,
       "unknown variant `bell`, expected one of `clap`, `stick`, `whistle`"},
      {with + R"(,"kind":{"stick":null}})", outcome<Mixed>, "ok"},
      {with + R"(,"kind":3})", outcome<Mixed>, "invalid type: integer `3`, expected variant identifier"},
      // 6: arrays
      {R"(["a",1])", outcome<Mixed>, "ok"},
      {R"(["a"])", outcome<Mixed>, "invalid length 1, expected struct Mixed with 12 elements"},
      {"[]", outcome<TapArgs>, "invalid length 0, expected struct TapArgs with 1 elements"},
      {"[true,1,2]", outcome<TapArgs>, "invalid length 3, expected fewer elements in array"},
      {R"(["stick"])", outcome<SoloLike>, "ok"},
      {R"(["stick",7,true])", outcome<SoloLike>, "ok"},
      {"[]", outcome<SoloLike>, "invalid length 0, expected struct SoloLike with 3 elements"},
      {R"(["a",256])", outcome<Mixed>, "invalid value: integer `256`, expected u8"},
      // A record of the object form alone
      {"[]", outcome<PlanLike>, "invalid type: sequence, expected struct PlanLike"},
      {"[false,[1]]", outcome<PlanLike>, "invalid type: sequence, expected struct PlanLike"},
      {"{}", outcome<PlanLike>, "ok"},
      {"null", outcome<PlanLike>, "invalid type: null, expected struct PlanLike"},
  };
  for (const ArgCase& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(CommandArgs, ValuesOfTheArgumentRules) {
  // null stands for missing; an enumeration from a one-key object; f32 beyond range.
  auto v = read<Mixed>(R"({"text":"a","level":7,"offset":null,"gain":1e300,"kind":{"whistle":null},"loud":null})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->level, 7);
  EXPECT_FALSE(v->offset);
  // 1e300 fits a double but not a float. The argument reader turns it into infinity instead of
  // refusing it.
  EXPECT_EQ(v->gain, std::numeric_limits<float>::infinity());
  EXPECT_EQ(v->kind, Kind::whistle);
  EXPECT_FALSE(v->loud);
  EXPECT_FALSE(v->own);

  // The cases sit on both sides of the point where rounding to float tips over, about
  // 3.40282356780e38, halfway between the largest float and 2^128. 3.40282356e38 is above the
  // largest float but below that point, so it rounds back down; 3.4028235677973367e38 is just past
  // it and becomes infinity.
  for (const auto& [text, gain] : std::vector<std::pair<std::string, float>>{
           {"-1e300", -std::numeric_limits<float>::infinity()},
           {"3.4028235e38", std::numeric_limits<float>::max()},
           {"-3.40282356e38", -std::numeric_limits<float>::max()},
           {"3.4028235677973367e38", std::numeric_limits<float>::infinity()},
           {"0.5", 0.5f},
           {"-2", -2.0f}}) {
    // The number goes in without quotes, as a JSON number. The last case, -2, is an integer token,
    // which a float field takes as well.
    auto g = read<Mixed>(std::string("{") + std::string(m) + R"(,"gain":)" + text + "}");
    ASSERT_TRUE(g) << text;
    // Exact comparison is right here: 0.5 and -2 have exact float values, and the others must land
    // on a limit or an infinity.
    EXPECT_EQ(g->gain, gain) << text;
  }

  // A short array fills the rest with defaults; null arguments as empty.
  auto solo = read<SoloLike>(R"(["pass"])");
  // "pass" is not among the names of Kind, so the array fails on its first element, not on its
  // length.
  EXPECT_FALSE(solo);
  solo = read<SoloLike>(R"(["stick"])");
  ASSERT_TRUE(solo);
  EXPECT_EQ(solo->action, Kind::stick);
  EXPECT_FALSE(solo->target);
  auto state = read<StateLike>("null");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->full);
}

// Control messages, replies and settings keep the strict reading: a float
// beyond range is refused there.
TEST(CommandArgs, StrictReadersStillRefuseAFloatBeyondRange) {
  // A class inside a function cannot have static data members, so this record carries no
  // json_name; json::parse reads it without one.
  struct Gain {
    float gain = 0;
    static auto json_fields() { return json::fields(json::field("gain", &Gain::gain)); }
  };
  // The same number that the argument reader turns into infinity above.
  EXPECT_FALSE(json::parse<Gain>(R"({"gain":1e300})"));
}

// Tokens hold 32-bit offsets: a text of 4 GiB or more is refused before a byte
// of it is read (the mapping below is never touched).
TEST(CommandArgs, TextOf4GiBIsRefusedWhole) {
  // 2^32 is the smallest refused size, one more than the largest 32-bit offset, 4294967295. The
  // shift needs a 64-bit size_t.
  constexpr std::size_t size = std::size_t{1} << 32;
  // A private anonymous mapping reserved without swap takes address space but no memory until a
  // page is touched, so the test can offer 4 GiB of text at almost no cost.
  void* region = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // mmap reports failure with MAP_FAILED, not with null. The test has to stop here, before a view
  // is built on that pointer.
  ASSERT_NE(region, MAP_FAILED);
  const std::string_view text(static_cast<const char*>(region), size);
  const json::Document doc = json::Document::parse(text);
  // A refused text ends in an error token, where a good one ends in the end token that read()
  // checks for.
  EXPECT_EQ(doc.tokens().back().kind, json::TokenKind::error);
  EXPECT_EQ(doc.error(), "JSON text of 4294967296 bytes: 4 GiB or more cannot be read");
  EXPECT_FALSE(json::parse<int>(text));
  // The text view points into this mapping, so nothing may read through it from here on.
  munmap(region, size);
}

}  // namespace
}  // namespace tova
