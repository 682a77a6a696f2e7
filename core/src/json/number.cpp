#include "core/src/json/number.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tova::json {
namespace {

// std::to_chars without a format gives the shortest round-trip digits, choosing
// the shorter of fixed and scientific notation, but spells exponents as "e-07" or
// "e+16" and leaves integral values bare ("120"). Rewrites that into our form.
std::size_t tidy(char* buf, std::size_t n) noexcept {
  char* e = static_cast<char*>(std::memchr(buf, 'e', n));
  if (e == nullptr) {
    if (std::memchr(buf, '.', n) == nullptr) {
      buf[n++] = '.';
      buf[n++] = '0';
    }
    return n;
  }
  // e points at 'e'; what follows is a sign and at least two digits.
  char* out = e + 1;
  const char* in = e + 1;
  const char* end = buf + n;
  if (*in == '-') {
    *out++ = *in++;
  } else if (*in == '+') {
    ++in;
  }
  while (in + 1 < end && *in == '0') ++in;  // keep at least one digit
  while (in < end) *out++ = *in++;
  return static_cast<std::size_t>(out - buf);
}

template <class F>
std::size_t format(F v, char* buf) noexcept {
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  // The shortest form of any double is at most 24 characters; the margin of
  // max_number_text leaves room for the ".0" that tidy may add.
  const auto r = std::to_chars(buf, buf + max_number_text - 2, v);
  return tidy(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

std::size_t format_double(double v, char* buf) noexcept { return format(v, buf); }
std::size_t format_float(float v, char* buf) noexcept { return format(v, buf); }

void append_double(std::string& out, double v) {
  char buf[max_number_text];
  out.append(buf, format_double(v, buf));
}

void append_float(std::string& out, float v) {
  char buf[max_number_text];
  out.append(buf, format_float(v, buf));
}

}  // namespace tova::json
