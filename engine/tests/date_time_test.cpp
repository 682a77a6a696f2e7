// Date-time readers against values Python's datetime and email.utils give.

#include <gtest/gtest.h>

#include "engine/src/api/date_time.h"

namespace tova {
namespace {

// Tables of literal texts go through parse_rfc3339 and parse_rfc2822, which return either a UTC
// instant or nothing, and format_rfc3339 is checked against fixed texts and by reading its output
// back. An instant is whole seconds since 1970 plus nanoseconds that count forward, also before
// 1970. The last test ties readers and writer together at both ends of the year range.
TEST(DateTime, Rfc3339ReadsToUtc) {
  struct Case {
    const char* text;
    std::optional<UtcTime> want;
  };
  // An offset is subtracted to reach UTC: 20:00 at +08:00 is 12:00Z, and 12:00 at -00:30 is
  // 12:30Z, 1800 s later. A quarter second past 23:59:59 in 1969 is -0.75 s, held as -1 s plus
  // 250'000'000 ns.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", UtcTime{0, 0}},
      {"1970-01-01T00:00:01.5Z", UtcTime{1, 500'000'000}},
      {"2024-05-01T20:00:00+08:00", UtcTime{1714564800, 0}},
      {"2024-05-01T12:00:00.123456789-00:30", UtcTime{1714566600, 123'456'789}},
      {"2024-05-01t12:00:00z", UtcTime{1714564800, 0}},
      {"1969-12-31T23:59:59.25Z", UtcTime{-1, 250'000'000}},
      {"2024-02-29T00:00:00Z", UtcTime{1709164800, 0}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01T12:00Z", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00+0800", std::nullopt},
      {" 2024-05-01T12:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00Z ", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
}

TEST(DateTime, Rfc2822CoversTheHttpDate) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want_ms;
  };
  // The weekday may be missing but must fit the date if given. EST is five hours behind, so
  // 03:49:37 becomes 08:49:37. Without seconds the time counts as :00, 37 s less than the other
  // rows.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777000},
      {"Sun, 6 Nov 1994 08:49:37 +0000", 784111777000},
      {"6 Nov 1994 09:49:37 +0100", 784111777000},
      {"Sun, 06 Nov 1994 03:49:37 EST", 784111777000},
      {"Sun, 06 Nov 1994 08:49 UT", 784111740000},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // not a Monday
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc2822(c.text);
    // A refused text becomes an empty optional, so accepted and refused rows share one comparison.
    EXPECT_EQ(t ? std::optional(t->unix_millis()) : std::nullopt, c.want_ms) << c.text;
  }
}

TEST(DateTime, Rfc3339WritesUtcWithTheShortestExactFraction) {
  EXPECT_EQ(format_rfc3339({784111777, 0}), "1994-11-06T08:49:37+00:00");
  // The fraction grows in groups of three digits: half a second needs three, a microsecond six, 7
  // ns all nine, and a zero fraction is left out.
  EXPECT_EQ(format_rfc3339({0, 500'000'000}), "1970-01-01T00:00:00.500+00:00");
  EXPECT_EQ(format_rfc3339({0, 1'000}), "1970-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(format_rfc3339({0, 7}), "1970-01-01T00:00:00.000000007+00:00");
  EXPECT_EQ(format_rfc3339({-1, 0}), "1969-12-31T23:59:59+00:00");
  for (const char* text : {"2024-02-29T23:59:59.999Z", "1900-03-01T00:00:00Z", "9999-12-31T23:59:59.123456Z"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t) << text;
    // Compares instants and not texts, because a "Z" that was read is written back as "+00:00".
    EXPECT_EQ(parse_rfc3339(format_rfc3339(*t)), t) << text;
  }
}

// Every instant a reader accepts can be written back with a four-digit year: an
// offset that carries a local date across 0000-01-01 or 9999-12-31 in UTC, or a
// leap second at the very end, is refused.
TEST(DateTime, InstantsOutsideTheFourDigitYearsAreRefused) {
  struct Case {
    const char* text;
    bool rfc2822;
    std::optional<const char*> written;  // format_rfc3339 of what was read
  };
  // The limit applies to the UTC instant, not to the written date: 23:00 at -02:00 on the last day
  // is 01:00 in year 10000 and is refused, while 00:30 at +00:30 on the first day lands exactly on
  // the first allowed second.
  const Case cases[] = {
      {"9999-12-31T23:00:00-02:00", false, std::nullopt},
      {"9999-12-31T23:59:59-00:01", false, std::nullopt},
      {"9999-12-31T23:59:60Z", false, std::nullopt},
      {"9999-12-31T23:59:59.999999999Z", false, "9999-12-31T23:59:59.999999999+00:00"},
      {"9999-12-31T23:59:59+00:00", false, "9999-12-31T23:59:59+00:00"},
      {"10000-01-01T00:00:00Z", false, std::nullopt},
      {"0000-01-01T00:00:00+00:01", false, std::nullopt},
      {"0000-01-01T01:00:00+02:00", false, std::nullopt},
      {"0000-01-01T00:00:00Z", false, "0000-01-01T00:00:00+00:00"},
      {"0000-01-01T00:30:00+00:30", false, "0000-01-01T00:00:00+00:00"},
      {"Fri, 31 Dec 9999 23:00:00 -0200", true, std::nullopt},
      {"Fri, 31 Dec 9999 23:00:00 PST", true, std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", true, "9999-12-31T23:59:59+00:00"},
      {"1 Jan 0000 00:00:00 +0001", true, std::nullopt},
      {"1 Jan 0000 00:00:00 -0001", true, "0000-01-01T00:01:00+00:00"},
  };
  for (const auto& c : cases) {
    const auto t = c.rfc2822 ? parse_rfc2822(c.text) : parse_rfc3339(c.text);
    const std::optional<std::string> written = t ? std::optional(format_rfc3339(*t)) : std::nullopt;
    // An empty value means the reader refused the text; the writer is called only for instants
    // that were read.
    EXPECT_EQ(written, c.written) << c.text;
  }
}

}  // namespace
}  // namespace tova
