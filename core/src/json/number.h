#pragma once

#include <cstddef>
#include <string>

namespace tova::json {

// Number text of every JSON this program writes.
//
// A finite float is written as the shortest decimal text that reads back to the
// very same value, and always carries a fraction or an exponent so that a reader
// sees a float, not an integer:
//
//   120.0f -> "120.0"    -6.5 -> "-6.5"    1e-7 -> "1e-7"    1e16 -> "1e16"
//   0.1f   -> "0.1"      (written as a double: 0.10000000149011612)
//
// The exponent has no "+" and no leading zeros ("1e-7", not "1e-07"). A NaN or an
// infinity is written as null. [any-thread]

// Longest text any of the functions below produces ("-2.2250738585072014e-308").
inline constexpr std::size_t max_number_text = 32;

// Writes the text of `v` into `buf` (at least max_number_text bytes) and returns its
// length. Never fails; non-finite values give "null".
std::size_t format_double(double v, char* buf) noexcept;
std::size_t format_float(float v, char* buf) noexcept;

// Appends the text of `v` to `out`.
void append_double(std::string& out, double v);
void append_float(std::string& out, float v);

}  // namespace tova::json
