#pragma once

// Instants of the service's replies: RFC 3339 date-times in records and the HTTP
// date of the `date` reply header (RFC 2822 form), held in UTC to the nanosecond.
// Small hand-written readers: the C++20 calendar of GCC 12 has no parser, and the
// forms are narrow.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/json/record.h"

namespace tova {

// An instant in UTC: whole seconds since 1970-01-01T00:00:00Z (negative before)
// and the nanoseconds into that second. Seconds rather than one nanosecond count,
// so that every year from 0000 to 9999 fits.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 to 999'999'999
  auto operator<=>(const UtcTime&) const = default;

  // Milliseconds since the epoch, the nanoseconds cut to whole milliseconds
  // (seconds * 1000 + nanos / 1'000'000); negative before the epoch.
  [[nodiscard]] std::int64_t unix_millis() const noexcept;
};

// [any-thread] "2024-05-01T12:00:00.5+08:00": date, "T" (or "t" or a blank),
// time with optional fraction (up to 9 digits kept, more cut), then "Z" (or "z")
// or a numeric offset. Nothing else around it. Leap second 60 counts as the next
// second's start. Both readers refuse an instant whose UTC form falls outside the
// years 0000 to 9999 (an offset can carry a local date over either end), so that
// whatever they read can be written back by format_rfc3339.
[[nodiscard]] std::optional<UtcTime> parse_rfc3339(std::string_view text);

// [any-thread] The RFC 2822 date-time, which covers the HTTP date: an optional
// weekday and comma (it must match the date), day, month name, four-digit year,
// hh:mm[:ss], and a zone "+hhmm"/"-hhmm", "GMT", "UT", "UTC" or a North American
// zone name. Folding white space between the parts is allowed.
[[nodiscard]] std::optional<UtcTime> parse_rfc2822(std::string_view text);

// [any-thread] "1994-11-06T08:49:37+00:00", with a fraction of 3, 6 or 9 digits
// (the fewest that keep it exact) only when it is not zero.
[[nodiscard]] std::string format_rfc3339(const UtcTime& t);

}  // namespace tova

// Records read and write date-times as RFC 3339 texts.
template <>
struct tova::json::Codec<tova::UtcTime> {
  static Result<void> read(Cursor& c, UtcTime& v);
  static void write(Writer& w, const UtcTime& v);
};
