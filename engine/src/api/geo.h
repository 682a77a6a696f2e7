#pragma once

// The location record the API client fills from reply headers and the room session
// reports to the relay.
//
// Placeholder until the control-message records land in core (core/src/net_info.h
// defines the one Geo with its JSON fields); then this header only includes that.

#include <cstdint>
#include <optional>
#include <string>

namespace tova {

struct Geo {
  std::optional<std::string> country;
  std::optional<std::string> region;
  std::optional<std::string> city;
  std::optional<std::uint32_t> asn;
  std::optional<std::string> isp;
  bool operator==(const Geo&) const = default;
};

}  // namespace tova
