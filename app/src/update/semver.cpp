/*
 * Parses version texts strictly and orders the results by precedence. The parser peels the text
 * from the right, build metadata, then pre-release, then the three numbers, checking each part as
 * it goes. The comparison builds on those checks: numeric identifiers carry no leading zeros, so
 * they can be ordered as text without being converted.
 */
#include "app/src/update/semver.h"

#include <charconv>

namespace tova::app::update {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A numeric identifier: digits, no leading zero (but "0" itself), fits 64 bits.
bool read_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  // Overflow is an error, not a wrap: 18446744073709551616, one above the 64-bit maximum, is
  // refused.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers' checks then refuse them, which is how "1.0.0-" fails.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  // "9" sorts below "10" by length, where plain text order would put it above.
  if (a_num && b_num) {
    // No leading zeros: the longer number is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;  // ASCII order
}

}  // namespace

std::weak_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // Exactly one side is a release, and it wins: 3.17.0-beta.1 is below 3.17.0.
  if (pre_release.empty() != other.pre_release.empty()) {
    return pre_release.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  const std::size_t n = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so "beta" sorts below "beta.1".
  return pre_release.size() <=> other.pre_release.size();
}

Result<SemVer> parse_semver(std::string_view text) {
  const auto bad = [&] { return fail("版本號「" + std::string(text) + "」不是 x.y.z 形式的語意版本"); };
  std::string_view rest = text;
  SemVer v;
  // Build metadata goes first because it may contain '-': in "1.0.0+a-b" the dash must not start a
  // pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    for (const auto part : split_dots(build)) {
      if (!identifier_chars(part)) return bad();
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; "1.0.0-a-b" has the single identifier "a-b".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (const auto part : split_dots(rest.substr(dash + 1))) {
      std::uint64_t unused = 0;
      // Numeric identifiers must also pass read_number, so "-01" is refused here while "+01"
      // passes above. Only the verdict is used, not the number.
      if (!identifier_chars(part) || (all_digits(part) && !read_number(part, unused))) return bad();
      v.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
      !read_number(core[2], v.patch)) {
    return bad();
  }
  return v;
}

}  // namespace tova::app::update
