// The JSON layer on its own: number text, the writer's forms, the strict reading
// rules and the presence marks of declared records.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/json/number.h"
#include "core/src/json/record.h"
#include "core/src/json/value.h"
#include "core/src/json/writer.h"

namespace tova {
namespace test_records {

// The names pair with the enumerators by position, so both lists must keep the same order. No
// fallback is declared, so a name outside the list is an error, and matching is exact: "Blue" does
// not read as blue.
enum class Color : std::uint8_t { red, green, blue };
constexpr auto json_enum(Color) { return json::enum_names<Color>("red", "green", "blue"); }

// Unlike Color, this one names a fallback: "sleepy" reads as Mood::unknown instead of failing.
// Writing that value back gives "unknown", so the name first received is lost.
enum class Mood : std::uint8_t { calm, loud, unknown };
constexpr auto json_enum(Mood) { return json::enum_names<Mood>("calm", "loud", "unknown").unknown_as(Mood::unknown); }

// The defaulted comparison is needed by the one in Marks, which compares its optional Inner as a
// whole.
struct Inner {
  std::uint8_t a = 0;
  std::optional<std::string> b;
  bool operator==(const Inner&) const = default;

  // Neither field has a mark, so the member type decides: a must be in the text, while b may be
  // absent and is left out of the written form when unset. Inner{3, nullopt} gives {"a":3}.
  static auto json_fields() {
    using namespace json;
    return fields(field("a", &Inner::a), field("b", &Inner::b));
  }
};

// A level pair, written as [id, level] and also read from {"id", "level"}.
struct Level {
  std::uint16_t id = 0;
  std::optional<float> level;
  bool operator==(const Level&) const = default;

  // The array form is positional, so an unset level can't be left out and is written as null:
  // Level{10, nullopt} gives [10,null]. On reading, [2] is refused because it is one element
  // short.
  static auto json_items() {
    using namespace json;
    return items(item(&Level::id), item(&Level::level));
  }
  // Where a type has both forms, the writer takes json_items and the reader accepts either. In the
  // object form level may be absent, as in {"id":2}, but {"level":1} fails for want of id.
  static auto json_fields() {
    using namespace json;
    return fields(field("id", &Level::id), field("level", &Level::level));
  }
};

// One field per presence mark.
struct Marks {
  std::uint16_t id = 0;                          // always / required
  std::optional<std::string> name;               // if set / optional
  std::optional<Inner> inner;                    // null / optional
  bool flag = false;                             // if true / default false
  std::uint8_t level = 0;                        // if not 0 / default 0
  std::vector<std::uint16_t> list;               // if any / default empty
  Color color = Color::red;                      // unless red / default red
  // default_init() changes reading but not writing: a zero is still written as "restart":0, and an
  // absent member reads as zero. The if_... marks, by contrast, also leave the member out of the
  // text.
  std::uint32_t restart = 0;                     // always / default 0
  Mood mood = Mood::calm;                        // always / required, unknown names read as unknown
  std::optional<std::array<std::uint32_t, 2>> pair;  // if set / optional, exactly two
  std::vector<Level> levels;                     // if any
  bool operator==(const Marks&) const = default;

  // The order here is the order of the compact text and also the order in which missing fields are
  // reported: {} complains about id, not mood. The expected strings in the tests depend on it.
  static auto json_fields() {
    using namespace json;
    return fields(field("id", &Marks::id), field("name", &Marks::name), field("inner", &Marks::inner).or_null(),
                  field("flag", &Marks::flag).if_true(), field("level", &Marks::level).if_not_zero(),
                  field("list", &Marks::list).if_any(), field("color", &Marks::color).unless(Color::red),
                  field("restart", &Marks::restart).default_init(), field("mood", &Marks::mood),
                  field("pair", &Marks::pair), field("levels", &Marks::levels).if_any());
  }
};

// Every integer width, both float widths, text and flags.
struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int16_t i16 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool b = false;
  std::string s;
  bool operator==(const Numbers&) const = default;

  // Each field has a reading default, so a test text can hold just the member it is about, such as
  // {"u8":255}, without failing on the others.
  static auto json_fields() {
    using namespace json;
    return fields(field("u8", &Numbers::u8).default_init(), field("u16", &Numbers::u16).default_init(),
                  field("u32", &Numbers::u32).default_init(), field("u64", &Numbers::u64).default_init(),
                  field("i16", &Numbers::i16).default_init(), field("i64", &Numbers::i64).default_init(),
                  field("f32", &Numbers::f32).default_init(), field("f64", &Numbers::f64).default_init(),
                  field("b", &Numbers::b).default_init(), field("s", &Numbers::s).default_init());
  }
};

// The default value has a second use: Prefs compares against Space{} to decide whether to write
// the member, and falls back to it when the member does not read. The reading defaults below agree
// with the initializers here, so an empty object also gives Space{}.
struct Space {
  bool auto_pan = true;
  std::uint8_t reverb = 0;
  bool operator==(const Space&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("auto_pan", &Space::auto_pan).default_to(true), field("reverb", &Space::reverb).default_init());
  }
};

// A settings-like record: pretty form, maps, a lenient member.
struct Prefs {
  std::string name;
  std::optional<std::string> device;
  std::map<std::string, std::string> pending;
  Space space;
  // The initializer and the reading default differ on purpose of the test: a fresh record holds
  // false, but a text without the member reads as true. So false has to be written out, or it
  // would come back as true.
  bool mic_opened = false;
  bool operator==(const Prefs&) const = default;

  // unless(Space{}) leaves out a space equal to the default, using Space's own comparison.
  // lenient() limits the damage of a space with wrong types, ranges or duplicates to that one
  // member; text that is not valid JSON still fails the whole record.
  static auto json_fields() {
    using namespace json;
    return fields(field("name", &Prefs::name), field("device", &Prefs::device).or_null(),
                  field("pending", &Prefs::pending).if_any(), field("space", &Prefs::space).unless(Space{}).lenient(),
                  field("mic_opened", &Prefs::mic_opened).default_to(true));
  }
};

// The value form: keys sorted, f32 widened, maps keyed by member id.
struct View {
  float zeta = 0;
  // The map iterates by number, 9 before 10, but the keys become strings in JSON. The sorted form
  // orders them as text, which puts "10" before "9".
  std::map<std::uint16_t, std::string> looks;
  std::optional<double> alpha;
  Inner mid;
  // The fields are deliberately out of alphabetical order, so that the plain form and the sorted
  // form give different texts.
  static auto json_fields() {
    using namespace json;
    return fields(field("zeta", &View::zeta), field("looks", &View::looks), field("alpha", &View::alpha).or_null(),
                  field("mid", &View::mid));
  }
};

// Pairs of mixed types, and members worked out when written.
struct Pairs {
  std::vector<std::pair<std::uint16_t, std::optional<float>>> levels;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> frames;
  // Not a field itself: it reaches the text through the computed member "mode", as "prod" or
  // "dev".
  bool production = false;
  std::uint32_t fixed = 0;  // 0: no fixed value
  // A computed member has a name and a function of the record in place of a member pointer, and
  // the function's result is written as a field of that type would be. Marks such as or_null()
  // apply to it too.
  static auto json_fields() {
    using namespace json;
    return fields(field("levels", &Pairs::levels), field("frames", &Pairs::frames).or_null(),
                  computed<Pairs>("mode", [](const Pairs& p) { return std::string(p.production ? "prod" : "dev"); }),
                  computed<Pairs>("fixed", [](const Pairs& p) {
                    // Zero becomes an empty optional, which or_null() then writes as "fixed":null;
                    // 256 is written as the number.
                    return p.fixed == 0 ? std::nullopt : std::optional<std::uint32_t>(p.fixed);
                  }).or_null());
  }
};

// Two ways to hold JSON of any shape. value is a parsed tree, so its keys come out sorted and its
// numbers in the writer's form (2.50 becomes 2.5); raw keeps the order of its members and the
// spelling of its numbers.
struct Anything {
  nlohmann::json value;
  json::RawJson raw;
  static auto json_fields() {
    using namespace json;
    return fields(field("value", &Anything::value), field("raw", &Anything::raw));
  }
};

// More fields than a machine word has bits (the state snapshot has 73).
struct Wide {
  // Seventy members, f0 to f69, so the last six lie past the first 64. Presence tracking that fits
  // one 64-bit word would fail on exactly those.
  std::uint8_t f0 = 0, f1 = 0, f2 = 0, f3 = 0, f4 = 0, f5 = 0, f6 = 0, f7 = 0, f8 = 0, f9 = 0;
  std::uint8_t f10 = 0, f11 = 0, f12 = 0, f13 = 0, f14 = 0, f15 = 0, f16 = 0, f17 = 0, f18 = 0, f19 = 0;
  std::uint8_t f20 = 0, f21 = 0, f22 = 0, f23 = 0, f24 = 0, f25 = 0, f26 = 0, f27 = 0, f28 = 0, f29 = 0;
  std::uint8_t f30 = 0, f31 = 0, f32 = 0, f33 = 0, f34 = 0, f35 = 0, f36 = 0, f37 = 0, f38 = 0, f39 = 0;
  std::uint8_t f40 = 0, f41 = 0, f42 = 0, f43 = 0, f44 = 0, f45 = 0, f46 = 0, f47 = 0, f48 = 0, f49 = 0;
  std::uint8_t f50 = 0, f51 = 0, f52 = 0, f53 = 0, f54 = 0, f55 = 0, f56 = 0, f57 = 0, f58 = 0, f59 = 0;
  std::uint8_t f60 = 0, f61 = 0, f62 = 0, f63 = 0, f64 = 0, f65 = 0, f66 = 0, f67 = 0, f68 = 0, f69 = 0;
  // No field is marked, so each one is required on reading and written even when zero. That lets
  // the wide test remove one member and expect an error.
  static auto json_fields() {
    using namespace json;
    return fields(
        field("f0", &Wide::f0), field("f1", &Wide::f1), field("f2", &Wide::f2), field("f3", &Wide::f3),
        field("f4", &Wide::f4), field("f5", &Wide::f5), field("f6", &Wide::f6), field("f7", &Wide::f7),
        field("f8", &Wide::f8), field("f9", &Wide::f9), field("f10", &Wide::f10), field("f11", &Wide::f11),
        field("f12", &Wide::f12), field("f13", &Wide::f13), field("f14", &Wide::f14), field("f15", &Wide::f15),
        field("f16", &Wide::f16), field("f17", &Wide::f17), field("f18", &Wide::f18), field("f19", &Wide::f19),
        field("f20", &Wide::f20), field("f21", &Wide::f21), field("f22", &Wide::f22), field("f23", &Wide::f23),
        field("f24", &Wide::f24), field("f25", &Wide::f25), field("f26", &Wide::f26), field("f27", &Wide::f27),
        field("f28", &Wide::f28), field("f29", &Wide::f29), field("f30", &Wide::f30), field("f31", &Wide::f31),
        field("f32", &Wide::f32), field("f33", &Wide::f33), field("f34", &Wide::f34), field("f35", &Wide::f35),
        field("f36", &Wide::f36), field("f37", &Wide::f37), field("f38", &Wide::f38), field("f39", &Wide::f39),
        field("f40", &Wide::f40), field("f41", &Wide::f41), field("f42", &Wide::f42), field("f43", &Wide::f43),
        field("f44", &Wide::f44), field("f45", &Wide::f45), field("f46", &Wide::f46), field("f47", &Wide::f47),
        field("f48", &Wide::f48), field("f49", &Wide::f49), field("f50", &Wide::f50), field("f51", &Wide::f51),
        field("f52", &Wide::f52), field("f53", &Wide::f53), field("f54", &Wide::f54), field("f55", &Wide::f55),
        field("f56", &Wide::f56), field("f57", &Wide::f57), field("f58", &Wide::f58), field("f59", &Wide::f59),
        field("f60", &Wide::f60), field("f61", &Wide::f61), field("f62", &Wide::f62), field("f63", &Wide::f63),
        field("f64", &Wide::f64), field("f65", &Wide::f65), field("f66", &Wide::f66), field("f67", &Wide::f67),
        field("f68", &Wide::f68), field("f69", &Wide::f69));
  }
};

// An empty field list still describes an object: any members are skipped as unknown, while an
// array is refused.
struct Nothing {
  static auto json_fields() { return json::fields(); }
};

}  // namespace test_records

namespace {

using namespace test_records;

// append_double adds to the end of its string, so each call starts from an empty one to get the
// number's text alone.
std::string f64_text(double v) {
  std::string s;
  json::append_double(s, v);
  return s;
}
// Kept apart from f64_text because the shortest digits depend on the width: 0.1f gives "0.1" here,
// but widened to double it gives "0.10000000149011612".
std::string f32_text(float v) {
  std::string s;
  json::append_float(s, v);
  return s;
}

// Pins the layout of number text: whole values keep a ".0", negative zero keeps its sign, and the
// exponent has neither a plus sign nor padding zeros.
TEST(JsonNumber, FixedForms) {
  struct Case {
    double v;
    const char* text;
  };
  // The rows sit on both sides of the switch to exponent form: 0.001 is plain and 1e-5 is not,
  // 123456789.0 is plain and 1e16 is not. 5e-324 and 1.7976931348623157e308 are the smallest
  // positive and the largest finite double.
  const Case f64_cases[] = {
      {120.0, "120.0"},      {-6.5, "-6.5"},  {1e-7, "1e-7"},   {1e16, "1e16"},   {0.1, "0.1"},
      {0.0, "0.0"},          {-0.0, "-0.0"},  {1e21, "1e21"},   {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},    {123456789.0, "123456789.0"},    {1e-5, "1e-5"},   {0.001, "0.001"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : f64_cases) EXPECT_EQ(f64_text(c.v), c.text) << c.v;
  // JSON has no spelling for NaN or infinity, so they are written as null. A plain float member
  // can't read that null back.
  EXPECT_EQ(f64_text(std::nan("")), "null");
  EXPECT_EQ(f64_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f64_text(-std::numeric_limits<double>::infinity()), "null");

  EXPECT_EQ(f32_text(0.1f), "0.1");
  EXPECT_EQ(f32_text(-6.5f), "-6.5");
  EXPECT_EQ(f32_text(120.0f), "120.0");
  EXPECT_EQ(f32_text(1e-7f), "1e-7");
  EXPECT_EQ(f32_text(3.4028235e38f), "3.4028235e38");
  EXPECT_EQ(f32_text(std::numeric_limits<float>::quiet_NaN()), "null");
  // Widened: the digits of the double the f32 becomes.
  EXPECT_EQ(f64_text(static_cast<double>(0.1f)), "0.10000000149011612");
}

// Every text reads back to the same bits and looks like a float to a reader.
TEST(JsonNumber, ShortestRoundTripOverRandomBits) {
  // The fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // A failed ASSERT in here returns from the lambda, not from the test, so the loop goes on to the
  // bit comparison. The checks require a '.' or an 'e', and rule out forms such as 1e+16, 1e-07
  // and 1e07.
  auto check_form = [](const std::string& s) {
    ASSERT_TRUE(s.find('.') != std::string::npos || s.find('e') != std::string::npos) << s;
    ASSERT_EQ(s.find('+'), std::string::npos) << s;
    ASSERT_EQ(s.find("e-0"), std::string::npos) << s;
    const auto e = s.find('e');
    if (e != std::string::npos) {
      ASSERT_NE(s[e + 1], '0') << s;
    }
  };
  for (int i = 0; i < 200000; ++i) {
    // Random bits spread the values over all exponents, subnormals included, where random decimals
    // would cluster. Patterns that are NaN or infinite are skipped, since their text is null.
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) {
      const std::string s = f64_text(d);
      check_form(s);
      // Comparing bits and not values also catches a lost sign: 0.0 == -0.0 is true, but their
      // bits differ.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(s.c_str(), nullptr)), std::bit_cast<std::uint64_t>(d)) << s;
    }
    // A second draw, made whether or not the double was finite, so the sequence of test values
    // does not depend on the branch above.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(f)) {
      const std::string s = f32_text(f);
      check_form(s);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(s.c_str(), nullptr)), std::bit_cast<std::uint32_t>(f)) << s;
    }
  }
}

TEST(JsonWriter, StringsAreEscapedAndAlwaysValidUtf8) {
  std::string out;
  json::Writer w(out);
  w.string("q\" b\\ / \b\f\n\r\t \x01\x1f \x7f \xE5\x8F\xB0 \xF0\x9F\x8E\xB8");
  EXPECT_EQ(out, "\"q\\\" b\\\\ / \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xE5\x8F\xB0 \xF0\x9F\x8E\xB8\"");

  // Each byte that is not part of a valid sequence becomes U+FFFD: a stray
  // continuation, a cut sequence, an overlong form, a surrogate.
  out.clear();
  json::Writer w2(out);
  // The literal is split because a \x escape takes in all the hex digits after it: "\x80b" would
  // be read as one escape. The replacements count bytes, not sequences: one for 80, two for E5 8F,
  // two for C0 AF and three for ED A0 80.
  w2.string("a\x80" "b\xE5\x8F" "c\xC0\xAF" "d\xED\xA0\x80");
  EXPECT_EQ(out,
            "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD"
            "d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

// The limit counts bytes as written, after escaping and without the surrounding quotes. A
// character or escape that does not fit whole is dropped, and the text ends there.
TEST(JsonWriter, ClipCutsOnCharacterBoundariesByEscapedSize) {
  struct Case {
    const char* text;
    std::size_t max;
    const char* written;
  };
  // With two 3-byte characters after "ab", a limit of 5 takes 2 + 3 bytes and stops, since the
  // next would make 8. With a limit of 4 even the first does not fit, so 2 bytes remain unused.
  const Case cases[] = {
      {"abcdef", 4, "\"abcd\""},
      {"ab\xE5\x8F\xB0\xE5\x8C\x97", 4, "\"ab\""},                 // 3-byte character does not fit
      {"ab\xE5\x8F\xB0\xE5\x8C\x97", 5, "\"ab\xE5\x8F\xB0\""},
      {"a\"b", 2, "\"a\""},                                       // the escape \" counts 2
      {"a\"b", 3, "\"a\\\"\""},
      {"a\x01", 6, "\"a\""},                                      // \u0001 counts 6
      {"", 0, "\"\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    w.string(c.text, c.max);
    EXPECT_EQ(out, c.written) << c.text << " " << c.max;
  }
  EXPECT_EQ(json::escaped_size("a\"\x01\xE5\x8F\xB0"), 1u + 2 + 6 + 3);
}

// Drives the writer by hand. The caller gives keys, values and matching begin and end calls;
// commas, line breaks and the two-space indent come from the writer.
TEST(JsonWriter, PrettyLayout) {
  std::string out;
  json::Writer w(out, json::pretty_form);
  w.begin_object();
  w.key("a");
  w.integer(1);
  w.key("list");
  w.begin_array();
  w.integer(1);
  // Empty containers stay on one line as {} and [], even in the pretty form, so the line break
  // after an opening bracket has to wait for a first element.
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("o");
  w.begin_object();
  w.key("x");
  w.boolean(true);
  w.end_object();
  w.end_object();
  EXPECT_EQ(out, "{\n  \"a\": 1,\n  \"list\": [\n    1,\n    {},\n    []\n  ],\n  \"o\": {\n    \"x\": true\n  }\n}");
}

TEST(JsonRecord, PresenceMarksOnWriting) {
  Marks m;
  m.id = 7;
  // Only what must always be written, in declaration order.
  EXPECT_EQ(json::to_text(m), R"({"id":7,"inner":null,"restart":0,"mood":"calm"})");

  m.name = "x";
  // The unset b inside inner is left out, not written as null: or_null() on the inner field does
  // not reach the fields of Inner.
  m.inner = Inner{3, std::nullopt};
  m.flag = true;
  m.level = 2;
  m.list = {1, 2};
  m.color = Color::blue;
  m.restart = 5;
  m.mood = Mood::unknown;
  m.pair = {{4, 5}};
  // One level with a value and one without, to show that the array form keeps a null in the second
  // position.
  m.levels = {Level{9, -6.5f}, Level{10, std::nullopt}};
  const std::string full = json::to_text(m);
  EXPECT_EQ(full,
            R"({"id":7,"name":"x","inner":{"a":3},"flag":true,"level":2,"list":[1,2],"color":"blue",)"
            R"("restart":5,"mood":"unknown","pair":[4,5],"levels":[[9,-6.5],[10,null]]})");
  // Reads the full text back and compares whole records, so a member lost or changed in either
  // direction shows up without a check of its own.
  auto back = json::parse<Marks>(full);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
}

TEST(JsonRecord, AbsentMembersTakeTheirReadingRule) {
  // The members come in the opposite order to the declaration, so this also shows that order in
  // the text does not matter.
  auto m = json::parse<Marks>(R"({"mood":"loud","id":1})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->id, 1);
  EXPECT_FALSE(m->name);
  EXPECT_FALSE(m->inner);
  EXPECT_FALSE(m->flag);
  EXPECT_EQ(m->level, 0);
  EXPECT_TRUE(m->list.empty());
  EXPECT_EQ(m->color, Color::red);
  EXPECT_EQ(m->restart, 0u);
  EXPECT_EQ(m->mood, Mood::loud);

  // Reading into a used record still resets what the text leaves out.
  Marks used;
  // Each value set here differs from its reading default, so anything left over from before the
  // read would be noticed.
  used.name = "old";
  used.list = {1};
  used.color = Color::green;
  ASSERT_TRUE(json::parse_into(R"({"id":2,"mood":"calm"})", used));
  EXPECT_FALSE(used.name);
  EXPECT_TRUE(used.list.empty());
  EXPECT_EQ(used.color, Color::red);
}

// The reading rules as a table: text, and the error it must give (empty: reads).
TEST(JsonRecord, ReadingRules) {
  using namespace std::string_view_literals;
  // The text is a string_view and not a C string because some rows contain a NUL byte. The sv
  // suffix on those rows keeps the full length, where a const char* would be cut at the NUL.
  struct Case {
    std::string_view text;
    const char* error;  // a part of the message; "" when the text must read
  };
  // Columns count from 1 and point at the offending byte: the record takes 22 bytes, so an 'x'
  // after one space is at column 24. At the end of the text the column is the number of bytes
  // read, hence 0 for an empty text. Errors inside a member carry its path, such as "pair[1]: ".
  const Case cases[] = {
      {R"({"id":1,"mood":"calm"})", ""},
      {R"(  {"id":1,"mood":"calm"} )" "\n\t\r", ""},
      // missing, duplicate, unknown
      {R"({"mood":"calm"})", "missing field \"id\""},
      {R"({"id":1})", "missing field \"mood\""},
      {R"({})", "missing field \"id\""},  // the first in declaration order
      {R"({"id":1,"mood":"calm","id":1})", "duplicate field \"id\""},
      {R"({"id":1,"mood":"calm","zz":1,"zz":[{"a":[1,{}]}],"zz":null})", ""},
      {R"({"id":1,"mood":"calm","inner":{"a":1,"q":2,"q":3}})", ""},
      {R"({"id":1,"mood":"calm","inner":{"a":1,"a":2}})", "inner: duplicate field \"a\""},
      // null only where optional
      {R"({"id":null,"mood":"calm"})", "id: expected u16, found null"},
      {R"({"id":1,"mood":"calm","name":null,"inner":null,"pair":null})", ""},
      {R"({"id":1,"mood":"calm","flag":null})", "flag: expected true or false, found null"},
      {R"({"id":1,"mood":"calm","list":null})", "list: expected an array, found null"},
      {R"({"id":1,"mood":"calm","restart":null})", "restart: expected u32, found null"},
      // integers only, in range
      {R"({"id":70000,"mood":"calm"})", "id: expected u16, found 70000"},
      {R"({"id":-1,"mood":"calm"})", "id: expected u16, found -1"},
      {R"({"id":3.0,"mood":"calm"})", "id: expected u16, found 3.0"},
      {R"({"id":1e2,"mood":"calm"})", "id: expected u16, found 1e2"},
      {R"({"id":"1","mood":"calm"})", "id: expected u16, found a string"},
      {R"({"id":65535,"mood":"calm"})", ""},
      {R"({"id":-0,"mood":"calm"})", ""},
      {R"({"id":1,"mood":"calm","level":256})", "level: expected u8, found 256"},
      // bools only true/false
      {R"({"id":1,"mood":"calm","flag":1})", "flag: expected true or false, found 1"},
      {R"({"id":1,"mood":"calm","flag":"true"})", "flag: expected true or false"},
      // enumerations by exact name
      {R"({"id":1,"mood":"calm","color":"Blue"})", "color: unknown name \"Blue\", expected one of \"red\", \"green\", \"blue\""},
      {R"({"id":1,"mood":"calm","color":2})", "color: expected a name, found 2"},
      {R"({"id":1,"mood":"sleepy"})", ""},
      // fixed-length arrays
      {R"({"id":1,"mood":"calm","pair":[1]})", "pair: expected an array of 2 elements, found 1"},
      {R"({"id":1,"mood":"calm","pair":[1,2,3]})", "pair: expected an array of 2 elements, found more"},
      {R"({"id":1,"mood":"calm","pair":[1,4294967296]})", "pair[1]: expected u32, found 4294967296"},
      {R"({"id":1,"mood":"calm","levels":[[1,2.5],{"level":null,"id":2}]})", ""},
      {R"({"id":1,"mood":"calm","levels":[[1,2.5],[2]]})", "levels[1]: expected an array of 2 elements, found 1"},
      {R"({"id":1,"mood":"calm","levels":[[1,2.5],{"id":2}]})", ""},
      {R"({"id":1,"mood":"calm","levels":[[1,2.5],{"level":1}]})", "levels[1]: missing field \"id\""},
      {R"({"id":1,"mood":"calm","levels":[7]})", "levels[0]: expected an object or an array of 2 elements, found 7"},
      // the shape of the text
      {R"([1])", "expected an object, found an array"},
      {R"({"id":1,"mood":"calm"} x)", "trailing characters at line 1 column 24"},
      {R"({"id":1,"mood":"calm"}{})", "trailing characters at line 1 column 23"},
      {"\xEF\xBB\xBF{\"id\":1,\"mood\":\"calm\"}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {R"({"id":1,"mood":"calm")", "EOF while parsing an object at line 1 column 21"},
      {R"({"id":1,"mood":"calm",})", "trailing comma at line 1 column 23"},
      {"{\"id\":1,\"mood\":\"c\xFF\"}", "invalid unicode code point at line 1 column 18"},
      {R"({"id":1,"mood":"calm","zz":1e400})", "number out of range at line 1 column"},
      // A NUL byte anywhere: the parser must not take it for the end of the text.
      {"{\"id\":1,\"mood\":\"calm\"}\0"sv, "trailing characters at line 1 column 23"},
      {"{\"id\":1,\"mood\":\"calm\"}\0junk"sv, "trailing characters at line 1 column 23"},
      {"{\"id\":1,\"mood\":\"ca\0lm\"}"sv, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
      {"{\"id\":1,\0\"mood\":\"calm\"}"sv, "key must be a string at line 1 column 9"},
      // The first fault in reading order wins: the duplicate comes before the
      // broken end of the text.
      {R"({"id":1,"id":2,"mood":)", "duplicate field \"id\""},
      {R"({"id":1,"mood":"calm","zz":[1,2)", "EOF while parsing a list at line 1 column 31"},
  };
  for (const auto& c : cases) {
    auto r = json::parse<Marks>(c.text);
    // An empty error string marks a row that must read.
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r) << c.text << " -> " << r.error().message;
    } else {
      // ASSERT and not EXPECT: the next line calls error(), which needs a failed result.
      ASSERT_FALSE(r) << c.text;
      // A substring match, because some rows give just part of the message, for example one that
      // ends at "column" with no number.
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << " -> " << r.error().message;
    }
  }
}

// A syntax error names where and what, in the command surface's words, never
// the text around it: a malformed reply's bytes (a ticket, a connection key)
// must not reach a message that is logged.
TEST(JsonRecord, SyntaxErrorsQuoteNothingOfTheText) {
  // A recognizable marker placed in each kind of broken text. It starts with 't', so outside
  // quotes it looks like the start of true and fails at the second letter with "expected ident".
  constexpr std::string_view secret = "tk_S3CRET";
  struct Case {
    std::string text;
    const char* keeps;  // a part of the message that must stay
  };
  const std::string s(secret);
  // The opening {"ticket":" takes 11 bytes and the marker 9, so a control character right after it
  // is at column 21, and a text that ends there reports column 20. The last two rows put
  // message-like words into the data, which would mislead code that cuts a message at such words.
  const std::vector<Case> cases = {
      {R"({"ticket":")" + s + "\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 21"},
      {R"({"ticket":")" + s + "\xFF\"}", "invalid unicode code point"},
      {R"({"ticket":")" + s + R"(\x"})", "invalid escape"},
      {R"({"ticket":")" + s, "EOF while parsing a string at line 1 column 20"},
      {R"({"ticket":)" + s + "}", "expected ident"},
      {R"({"key":[)" + s + "]}", "expected ident"},
      {R"({")" + s + R"(" 1})", "expected `:` at line 1 column 14"},
      {R"({"key":1e)" + s + "}", "invalid number"},
      {R"({"key":1e999999)" + s + "}", " at line 1 column "},
      {R"({"key":1e999999})", "number out of range"},
      // the text itself imitating the message's layout
      {R"({"ticket":")" + s + R"('; expected ':'; )" + s + "\x01\"}", "control character"},
      {R"({"ticket":")" + s + R"(' at line 9 column 9)" + "\x01\"}", "control character"},
  };
  for (const auto& c : cases) {
    auto r = json::parse<nlohmann::json>(c.text);
    ASSERT_FALSE(r) << c.text;
    const std::string message = r.error().full();
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    // The digits of the overlong exponents count as quoted text too.
    EXPECT_EQ(message.find("999999"), std::string::npos) << message;
    // "last read" introduces the quoted input in nlohmann-json's own syntax errors, so finding it
    // would mean the library's wording had come through.
    EXPECT_EQ(message.find("last read"), std::string::npos) << message;
    EXPECT_NE(message.find(c.keeps), std::string::npos) << c.text << " -> " << message;
  }
  auto expected_tail = json::parse<nlohmann::json>(R"({"a" 1})");
  ASSERT_FALSE(expected_tail);
  // Compared in full, not by substring, so nothing may follow the position. The 1 is the sixth
  // byte of the text.
  EXPECT_EQ(expected_tail.error().message, "expected `:` at line 1 column 6");
}

TEST(JsonRecord, IntegerAndFloatRanges) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Integer rows come in pairs, the last value that fits and the first that does not. The row with
  // 3.4028235677973366e38 is the midpoint itself: a tie rounds to even, which here is infinity, so
  // it is refused while the value just below it reads. Too small is no error: 1e-50 reads as an
  // f32.
  const Case cases[] = {
      {R"({"u8":255})", true},
      {R"({"u8":256})", false},
      {R"({"u32":4294967295})", true},
      {R"({"u32":4294967296})", false},
      {R"({"u64":18446744073709551615})", true},
      {R"({"u64":18446744073709551616})", false},
      {R"({"u64":-1})", false},
      {R"({"i16":-32768})", true},
      {R"({"i16":-32769})", false},
      {R"({"i16":32767})", true},
      {R"({"i16":40000})", false},
      {R"({"i64":-9223372036854775808})", true},
      {R"({"i64":9223372036854775808})", false},
      {R"({"f32":3})", true},
      // f32: up to the rounding midpoint above the largest float (2^128 - 2^103);
      // anything that would round to infinity is out of range.
      {R"({"f32":3.4028235e38})", true},
      {R"({"f32":-3.4028235677973362e38})", true},
      {R"({"f32":3.4028235677973366e38})", false},
      {R"({"f32":-1e39})", false},
      {R"({"f32":1e54})", false},
      {R"({"f32":1e-50})", true},
      {R"({"f64":-12})", true},
      {R"({"f64":18446744073709551615})", true},
      {R"({"f64":1.5e-300})", true},
      {R"({"f64":"1.5"})", false},
      {R"({"s":"\u00e9\ud83c\udfb8"})", true},
      {R"({"s":"\ud83c"})", false},  // a lone surrogate escape is not text
  };
  // The result's conversion to bool is explicit, so the comparison needs the cast.
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(json::parse<Numbers>(c.text)), c.ok) << c.text;

  auto n = json::parse<Numbers>(R"({"f32":3,"f64":-12,"s":"\u00e9\ud83c\udfb8","i16":-32768})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->f32, 3.0f);
  EXPECT_EQ(n->f64, -12.0);
  EXPECT_EQ(n->s, "\xC3\xA9\xF0\x9F\x8E\xB8");
  EXPECT_EQ(n->i16, -32768);
}

TEST(JsonRecord, NestingLimitIs128Levels) {
  // The top object is the first level, so nested(128) adds 127 arrays. levels must be at least 1,
  // because levels - 1 becomes an unsigned count. The arrays sit in an unknown member, so skipped
  // values count towards the depth too.
  auto nested = [](int levels) {
    // levels - 1 arrays inside the value of an unknown member of the top object.
    return "{\"id\":1,\"mood\":\"calm\",\"zz\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(json::parse<Marks>(nested(128)));
  auto r = json::parse<Marks>(nested(129));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("recursion limit exceeded at line 1 column "), std::string::npos) << r.error().message;
  // Very deep input fails quickly without exhausting the stack.
  EXPECT_FALSE(json::parse<Marks>(std::string(100000, '[')));
}

TEST(JsonRecord, UnknownNamesByDeclaration) {
  // value() throws when there is no result, so a missing fallback would fail the test here.
  EXPECT_EQ(json::enum_from_name<Mood>("whatever").value(), Mood::unknown);
  EXPECT_EQ(json::enum_from_name<Color>("green").value(), Color::green);
  auto bad = json::enum_from_name<Color>("purple");
  ASSERT_FALSE(bad);
  // The same words as in a record's error, without the "color: " path, as there is no record
  // around the name.
  EXPECT_EQ(bad.error().message, "unknown name \"purple\", expected one of \"red\", \"green\", \"blue\"");
  EXPECT_EQ(json::enum_name(Color::blue), "blue");
}

TEST(JsonRecord, PrettyFormAndLenientMember) {
  Prefs p;
  p.name = "Ann";
  // pending is empty and space equals its default, so both are left out, while the unset device is
  // written as null. mic_opened is written although false, since its absence would read as true.
  EXPECT_EQ(json::to_text(p, json::pretty_form), "{\n  \"name\": \"Ann\",\n  \"device\": null,\n  \"mic_opened\": false\n}");

  p.device = "Mic";
  // Given in the order b, a; std::map sorts them, so the text has "a" first.
  p.pending = {{"b", "2"}, {"a", "1"}};
  p.space.reverb = 30;
  p.mic_opened = true;
  const std::string text = json::to_text(p, json::pretty_form);
  EXPECT_EQ(text,
            "{\n  \"name\": \"Ann\",\n  \"device\": \"Mic\",\n  \"pending\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  },\n"
            "  \"space\": {\n    \"auto_pan\": true,\n    \"reverb\": 30\n  },\n  \"mic_opened\": true\n}");
  EXPECT_EQ(json::parse<Prefs>(text).value(), p);

  // A space that does not read is replaced by the default space; the rest stays.
  for (const char* space : {R"("x")", "null", R"({"auto_pan":"no","reverb":9})", R"({"reverb":300})",
                            R"({"reverb":-1})", R"({"reverb":1,"reverb":1})"}) {
    // mic_opened is set to false, the opposite of its reading default, so the check below can tell
    // a value kept from the text from one filled in.
    auto r = json::parse<Prefs>(std::string(R"({"name":"A","mic_opened":false,"space":)") + space + "}");
    ASSERT_TRUE(r) << space << ": " << r.error().message;
    // The fallback replaces the space as a whole: in the row with a bad auto_pan, the valid reverb
    // of 9 is dropped as well.
    EXPECT_EQ(r->space, Space{}) << space;
    EXPECT_FALSE(r->mic_opened);
  }
  // ... but broken JSON inside it still rejects the whole text.
  EXPECT_FALSE(json::parse<Prefs>(R"({"name":"A","space":{"reverb":1,}})"));
  // Absent: the reading defaults.
  auto only_name = json::parse<Prefs>(R"({"name":"A"})");
  ASSERT_TRUE(only_name);
  EXPECT_TRUE(only_name->mic_opened);
  // A repeated key in a map is an error, unlike a repeated unknown member, which is skipped.
  EXPECT_FALSE(json::parse<Prefs>(R"({"name":"A","pending":{"k":"1","k":"2"}})"));
  EXPECT_FALSE(json::parse<Prefs>(R"({"name":null})"));
}

TEST(JsonRecord, ValueFormSortsKeysAndWidensSingleFloats) {
  View v;
  v.zeta = 0.1f;
  v.looks = {{9, "n"}, {10, "t"}};
  v.mid = Inner{1, "x"};
  EXPECT_EQ(json::to_text(v), R"({"zeta":0.1,"looks":{"9":"n","10":"t"},"alpha":null,"mid":{"a":1,"b":"x"}})");
  // The other form of the same record: keys sorted at the top level and in the map, and the float
  // printed with the digits of the double it widens to.
  EXPECT_EQ(json::to_text(v, json::value_form),
            R"({"alpha":null,"looks":{"10":"t","9":"n"},"mid":{"a":1,"b":"x"},"zeta":0.10000000149011612})");

  // The tree follows the same conventions as the sorted text: floats become doubles, map keys
  // become strings, and an unset alpha is present as null.
  const nlohmann::json value = json::to_value(v);
  EXPECT_EQ(value["zeta"].get<double>(), static_cast<double>(0.1f));
  EXPECT_EQ(value["looks"]["10"], "t");
  EXPECT_TRUE(value["alpha"].is_null());
}

TEST(JsonRecord, PairsAndComputedMembers) {
  Pairs p;
  // The second level is unset and the third is set to NaN. Both are written as null, so the text
  // does not tell them apart.
  p.levels = {{3, 0.5f}, {12, std::nullopt}, {4, NAN}};
  p.frames = std::pair<std::uint32_t, std::uint32_t>{64, 128};
  EXPECT_EQ(json::to_text(p), R"({"levels":[[3,0.5],[12,null],[4,null]],"frames":[64,128],"mode":"dev","fixed":null})");
  p.production = true;
  p.fixed = 256;
  p.frames.reset();
  // levels has no if_any mark, so an empty list is still written, as [].
  p.levels.clear();
  EXPECT_EQ(json::to_text(p, json::value_form), R"({"fixed":256,"frames":null,"levels":[],"mode":"prod"})");

  // Pairs read back from exactly two elements.
  using Frames = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(json::parse<Frames>("[1,2]"), (Frames{1, 2}));
  // These cover too few and too many elements, an object in place of the array, a wrong element
  // type, and a text cut short.
  for (const char* bad : {"[1]", "[1,2,3]", "{}", "[1,\"2\"]", "[1,2"}) EXPECT_FALSE(json::parse<Frames>(bad)) << bad;
  EXPECT_EQ(json::parse<Frames>("[1]").error().message, "expected an array of 2 elements, found 1");
}

TEST(JsonRecord, AnyValueMembers) {
  const char* text = R"({"value":{"b":[1,-2,2.50,"s",null,true],"a":{}},"raw":{"z":1.50,"a":[1e-07,"\u00e9"]}})";
  auto a = json::parse<Anything>(text);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->value["b"][2].get<double>(), 2.5);
  EXPECT_EQ(a->raw.text, R"({"z":1.50,"a":[1e-07,"é"]})");
  EXPECT_EQ(json::to_text(*a), R"({"value":{"a":{},"b":[1,-2,2.5,"s",null,true]},"raw":{"z":1.50,"a":[1e-07,"é"]}})");
  // Duplicate keys are refused inside a free-form value too, as in a map.
  EXPECT_FALSE(json::parse<Anything>(R"({"value":{"k":1,"k":2},"raw":1})"));
}

TEST(JsonRecord, WideRecord) {
  Wide w;
  w.f0 = 1;
  w.f69 = 69;
  const std::string text = json::to_text(w);
  EXPECT_EQ(json::parse<Wide>(text)->f69, 69);
  std::string missing_last = text;
  // The removed text ,"f69":69 is 9 bytes long, with its leading comma, so what remains is valid
  // JSON and the missing field is the one fault.
  missing_last.replace(missing_last.find(",\"f69\":69"), 9, "");
  auto r = json::parse<Wide>(missing_last);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field \"f69\"");
  // Drops the closing brace, adds a second f68 and closes the object again. With marks wrapped at
  // 64, f68 would share a place with f4 and f69 with f5, and the errors would be missed or name
  // the wrong field.
  auto dup = json::parse<Wide>(text.substr(0, text.size() - 1) + ",\"f68\":1}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field \"f68\"");
}

TEST(JsonRecord, RecordWithoutFields) {
  // Both members are unknown, so even the repeated name is accepted.
  EXPECT_TRUE(json::parse<Nothing>(R"({"a":1,"a":[2]})"));
  EXPECT_FALSE(json::parse<Nothing>("[]"));
  EXPECT_EQ(json::to_text(Nothing{}), "{}");
  EXPECT_EQ(json::to_text(Nothing{}, json::value_form), "{}");
}

}  // namespace
}  // namespace tova
