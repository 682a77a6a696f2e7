#pragma once

// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional
// pre-release ("-beta.1") and optional build metadata ("+5"), and their
// precedence: numbers compare as numbers, a pre-release sorts before its
// release, pre-release identifiers compare one by one (numeric ones as numbers
// and below alphanumeric ones, a shorter list first when all else is equal), and
// build metadata is ignored. [any-thread]

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"

namespace tova::app::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers between '-' and '+'
  std::string build;                     // after '+'; no part of the order

  // Precedence only: 3.16.0+5 and 3.16.0 are equivalent.
  [[nodiscard]] std::weak_ordering operator<=>(const SemVer& other) const;
  [[nodiscard]] bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

// A malformed text ("3.17", "03.1.0", "1.0.0-", "v1.0.0") is an error naming it.
[[nodiscard]] Result<SemVer> parse_semver(std::string_view text);

}  // namespace tova::app::update
