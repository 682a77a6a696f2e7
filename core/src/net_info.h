#pragma once

// What a member tells the room about its network and its location. The member's
// report ("ping") carries both, a roster entry carries the network kind and the
// location; the API client fills the location from its reply headers and the
// network probe fills the network.

#include <cstdint>
#include <optional>
#include <string>

#include "core/src/json/record.h"

namespace tova {

// Longest texts a member writes into its own report, in escaped JSON bytes. They
// keep the largest possible "ping" within the 1226-byte control body: every other
// field at its widest takes 950 bytes (ping_test checks the sum). The API client
// already cuts location texts to 60 bytes; a country is a two-letter code and a
// band "2.4", "5" or "6", so real values are never cut.
inline constexpr std::size_t max_country_bytes = 8;
inline constexpr std::size_t max_place_bytes = 60;  // region, city
inline constexpr std::size_t max_isp_bytes = 48;
inline constexpr std::size_t max_band_bytes = 8;

enum class NetKind : std::uint8_t { wired, wifi, hotspot, mobile, unknown };
// A kind this program does not know yet reads as unknown.
constexpr auto json_enum(NetKind) {
  return json::enum_names<NetKind>("wired", "wifi", "hotspot", "mobile", "unknown").unknown_as(NetKind::unknown);
}

struct Wifi {
  std::int16_t rssi_dbm = 0;  // received signal strength, dBm (negative)
  std::optional<std::int16_t> noise_dbm;
  std::optional<std::string> band;  // "2.4", "5" or "6"
  std::optional<std::uint16_t> channel;
  std::optional<float> tx_mbps;  // transmit rate, Mbit/s
  bool operator==(const Wifi&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("rssi_dbm", &Wifi::rssi_dbm), field("noise_dbm", &Wifi::noise_dbm),
                  field("band", &Wifi::band).clip(max_band_bytes), field("channel", &Wifi::channel),
                  field("tx_mbps", &Wifi::tx_mbps));
  }
};

struct Net {
  NetKind kind = NetKind::unknown;
  std::optional<Wifi> wifi;
  bool operator==(const Net&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("kind", &Net::kind), field("wifi", &Net::wifi));
  }
};

// The member's location; with no field set it is written as {}.
struct Geo {
  std::optional<std::string> country;  // ISO 3166-1 alpha-2, such as TW
  std::optional<std::string> region;
  std::optional<std::string> city;
  std::optional<std::uint32_t> asn;  // autonomous system number of the network
  std::optional<std::string> isp;
  bool operator==(const Geo&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("country", &Geo::country).clip(max_country_bytes),
                  field("region", &Geo::region).clip(max_place_bytes), field("city", &Geo::city).clip(max_place_bytes),
                  field("asn", &Geo::asn), field("isp", &Geo::isp).clip(max_isp_bytes));
  }
};

}  // namespace tova
