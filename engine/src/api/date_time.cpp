/*
 * Converts between date-time texts and UtcTime, which holds UTC seconds plus nanoseconds. Both
 * parsers walk the text with one position that moves forward as parts match, collect the local
 * fields and an offset, and pass them to to_seconds, which checks the ranges and subtracts the
 * offset. Calendar dates become day counts through days_from_civil, and format_rfc3339 goes back
 * through civil_from_days. A malformed part ends a parse with nullopt; the JSON codec at the end
 * turns that into an error at the cursor.
 */
#include "engine/src/api/date_time.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

namespace tova {

namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar (Howard
// Hinnant's days_from_civil).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so a leap day comes last: 2024-02-29 becomes year 2023 with doy
  // 337 + 29 - 1 = 365, and no later month needs a leap correction.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: January of
  // year 0 is y = -1, giving era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

// Inverse of days_from_civil, by the same March-based eras of 146097 days. Day 0 gives doe 135080,
// yoe 369, doy 306 and mp 10, hence 1 January; the final m <= 2 moves 1969 on to 1970.
Civil civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m from 1 to 12, since it indexes the table with m - 1.
unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `pos`.
std::optional<unsigned> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // The position moves only once all n digits have matched; a failed read leaves it where it was.
  pos += n;
  return v;
}

// Leaves the position alone on a mismatch, so callers can chain alternatives such as 'T', 't' and
// a blank.
bool take(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// The instants from 0000-01-01T00:00:00Z up to, not including, 10000-01-01: the
// years format_rfc3339 can write in its four digits. A local date at either end
// of the range can leave it by its offset (or a leap second), so the check is on
// the UTC seconds.
constexpr std::int64_t kFirstSecond = days_from_civil(0, 1, 1) * 86400;
constexpr std::int64_t kEndSecond = days_from_civil(10000, 1, 1) * 86400;

// Seconds since the epoch of a checked local date-time minus its offset; none
// outside the four-digit years in UTC.
std::optional<std::int64_t> to_seconds(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                                       std::int64_t offset_seconds) {
  // The month tests must stay ahead of days_in_month: short-circuiting keeps a month of 0 or 13
  // from indexing outside its table.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const std::int64_t utc = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset_seconds;
  if (utc < kFirstSecond || utc >= kEndSecond) return std::nullopt;
  return utc;
}

}  // namespace

// As nanos always count forward, times before the epoch add up too: seconds -1 with nanos
// 500'000'000 gives -500.
std::int64_t UtcTime::unix_millis() const noexcept { return seconds * 1000 + static_cast<std::int64_t>(nanos / 1'000'000); }

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  std::size_t p = 0;
  auto y = digits(s, p, 4);
  if (!y || !take(s, p, '-')) return std::nullopt;
  auto mo = digits(s, p, 2);
  if (!mo || !take(s, p, '-')) return std::nullopt;
  auto d = digits(s, p, 2);
  if (!d || !(take(s, p, 'T') || take(s, p, 't') || take(s, p, ' '))) return std::nullopt;
  auto h = digits(s, p, 2);
  if (!h || !take(s, p, ':')) return std::nullopt;
  auto mi = digits(s, p, 2);
  if (!mi || !take(s, p, ':')) return std::nullopt;
  auto sec = digits(s, p, 2);
  if (!sec) return std::nullopt;
  std::uint32_t nanos = 0;
  if (take(s, p, '.')) {
    std::size_t n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits past the ninth are still consumed but not added, which keeps nanos below one second
      // and within 32 bits.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[p] - '0');
      ++n;
      ++p;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" is 5 after one digit, then eight
    // multiplications make 500'000'000.
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (take(s, p, 'Z') || take(s, p, 'z')) {
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const int sign = s[p++] == '-' ? -1 : 1;
    auto oh = digits(s, p, 2);
    if (!oh || !take(s, p, ':')) return std::nullopt;
    auto om = digits(s, p, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The cast comes before the sign is applied, because a negative int times an unsigned value
    // would wrap. "-05:30" gives -19800, and subtracting that later moves the UTC time forward.
    offset = sign * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  auto seconds = to_seconds(*y, *mo, *d, *h, *mi, *sec, offset);
  if (!seconds) return std::nullopt;
  return UtcTime{*seconds, nanos};
}

std::optional<UtcTime> parse_rfc2822(std::string_view s) {
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The zone names of RFC 2822's obsolete syntax that are not military letters.
  static constexpr std::array<std::pair<std::string_view, int>, 11> kZones = {{
      {"GMT", 0}, {"UT", 0}, {"UTC", 0}, {"EST", -5}, {"EDT", -4}, {"CST", -6},
      {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7},
  }};
  std::size_t p = 0;
  // Tells whether it skipped anything: callers test the result where a blank is required and
  // ignore it where it is optional.
  auto blanks = [&] {
    const std::size_t from = p;
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
    return p > from;
  };
  auto word = [&] {
    const std::size_t from = p;
    while (p < s.size() && std::isalpha(static_cast<unsigned char>(s[p]))) ++p;
    return s.substr(from, p - from);
  };
  auto number = [&](std::size_t min, std::size_t max) -> std::optional<unsigned> {
    const std::size_t from = p;
    unsigned v = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && p - from < max) v = v * 10 + static_cast<unsigned>(s[p++] - '0');
    // A digit left over after max is refused, so a five-digit year fails instead of being cut to
    // four.
    if (p - from < min || (p < s.size() && s[p] >= '0' && s[p] <= '9')) return std::nullopt;
    return v;
  };
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  };

  blanks();
  std::optional<std::size_t> weekday;
  if (p < s.size() && std::isalpha(static_cast<unsigned char>(s[p]))) {
    const std::string_view w = word();
    for (std::size_t i = 0; i < kDays.size(); ++i) {
      if (same(w, kDays[i])) weekday = i;
    }
    if (!weekday) return std::nullopt;
    blanks();
    if (!take(s, p, ',')) return std::nullopt;
    blanks();
  }
  auto day = number(1, 2);
  if (!day || !blanks()) return std::nullopt;
  const std::string_view month_name = word();
  unsigned month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (same(month_name, kMonths[i])) month = static_cast<unsigned>(i + 1);
  }
  if (month == 0 || !blanks()) return std::nullopt;
  auto year = number(4, 4);
  if (!year || !blanks()) return std::nullopt;
  auto hour = number(2, 2);
  if (!hour || !take(s, p, ':')) return std::nullopt;
  auto minute = number(2, 2);
  if (!minute) return std::nullopt;
  unsigned second = 0;
  if (take(s, p, ':')) {
    auto sec = number(2, 2);
    if (!sec) return std::nullopt;
    second = *sec;
  }
  if (!blanks()) return std::nullopt;
  std::int64_t offset = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const int sign = s[p++] == '-' ? -1 : 1;
    // Read as one number and split by 100: "-0530" is 530, so 5 hours and 30 minutes, or -19800
    // seconds.
    auto hhmm = number(4, 4);
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    offset = sign * static_cast<std::int64_t>((*hhmm / 100) * 3600 + (*hhmm % 100) * 60);
  } else {
    const std::string_view zone = word();
    bool known = false;
    for (const auto& [name, hours] : kZones) {
      if (same(zone, name)) {
        offset = hours * 3600;
        known = true;
      }
    }
    // Also refuses a missing zone, as an empty word matches no entry.
    if (!known) return std::nullopt;
  }
  blanks();
  if (p != s.size()) return std::nullopt;
  auto seconds = to_seconds(*year, month, *day, *hour, *minute, second, offset);
  if (!seconds) return std::nullopt;
  if (weekday) {
    // 1970-01-01 was a Thursday (index 3 from Monday), in the local date.
    const std::int64_t days = days_from_civil(*year, month, *day);
    // Adding 7 keeps the remainder positive for days before 1970. 1994-11-06 is day 9075: 9075 % 7
    // = 3, and (3 + 7 + 3) % 7 = 6, Sunday.
    const auto local = static_cast<std::size_t>(((days % 7) + 7 + 3) % 7);
    if (local != *weekday) return std::nullopt;
  }
  return UtcTime{*seconds, 0};
}

std::string format_rfc3339(const UtcTime& t) {
  // Rounds down, so rest stays within 0 to 86399: second -1 is day -1 with rest 86399, written as
  // 1969-12-31T23:59:59.
  const std::int64_t days = t.seconds >= 0 ? t.seconds / 86400 : -((-t.seconds + 86399) / 86400);
  const std::int64_t rest = t.seconds - days * 86400;
  const Civil c = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, rest / 3600, rest / 60 % 60, rest % 60);
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", t.nanos / 1'000'000);
    } else if (t.nanos % 1'000 == 0) {
      // Zero padding keeps the place value: 1'500'000 nanoseconds become ".001500".
      out += fmt::format(".{:06}", t.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", t.nanos);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace tova

tova::Result<void> tova::json::Codec<tova::UtcTime>::read(Cursor& c, UtcTime& v) {
  if (c.kind() != TokenKind::string) return detail::type_error(c, "an RFC 3339 date-time");
  auto t = parse_rfc3339(c.text(c.peek()));
  if (!t) return detail::fail_at(c, fmt::format("not an RFC 3339 date-time: \"{}\"", c.text(c.peek())));
  // Assigned only after a successful parse, so a refused text leaves v as it was.
  v = *t;
  c.advance();
  return {};
}

void tova::json::Codec<tova::UtcTime>::write(Writer& w, const UtcTime& v) { w.string(format_rfc3339(v)); }
