#include "engine/src/netwatch/net_survey.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string_view>

namespace tova {
namespace {

// Facts the survey may not report on: no address, the loopback and the wildcards.
bool surveyable(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    return bytes[0] != 127 && !a.to_v4().is_unspecified();
  }
  return !a.to_v6().is_unspecified() && !a.to_v6().is_loopback();
}

template <class T>
std::optional<T> within(std::int64_t v) {
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

// A phone sharing its mobile data over Wi-Fi or USB hands out this router
// (the iPhone's Personal Hotspot network is 172.20.10.0/28).
const asio::ip::address_v4 PHONE_HOTSPOT_ROUTER = asio::ip::make_address_v4("172.20.10.1");

// An Android phone's hotspot marks its DHCP lease with this vendor text.
constexpr std::string_view ANDROID_METERED = "ANDROID_METERED";

bool holds_android_metered(const std::vector<std::uint8_t>& data) {
  if (data.size() < ANDROID_METERED.size()) return false;
  return std::search(data.begin(), data.end(), ANDROID_METERED.begin(), ANDROID_METERED.end(),
                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) != data.end();
}

}  // namespace

bool same_address(const std::optional<asio::ip::address>& a, const std::optional<asio::ip::address>& b) noexcept {
  if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
  if (a->is_v4() != b->is_v4()) return false;
  if (a->is_v4()) return a->to_v4().to_bytes() == b->to_v4().to_bytes();
  return a->to_v6().to_bytes() == b->to_v6().to_bytes();
}

std::optional<asio::ip::address> local_addr_toward(const SocketAddress& target) {
  const SocketAddress to = target.normalised();
  if (!to.is_v4() && !to.is_v6()) return std::nullopt;
  const int family = to.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<asio::ip::address> out;
  // The wildcard bind is what socket() leaves; binding it explicitly keeps the
  // port choice to the kernel as the connect would.
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);
  const socklen_t any_len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), any_len);
  if (rc == 0) {
    do {
      rc = ::connect(fd, to.raw(), to.length());
    } while (rc != 0 && errno == EINTR);
  }
  sockaddr_storage own{};
  socklen_t own_len = sizeof own;
  if (rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) == 0) {
    if (own.ss_family == AF_INET && own_len >= sizeof(sockaddr_in)) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(own);
      asio::ip::address_v4::bytes_type bytes{};
      std::copy_n(reinterpret_cast<const unsigned char*>(&v4.sin_addr), 4, bytes.begin());
      out = asio::ip::address_v4(bytes);
    } else if (own.ss_family == AF_INET6 && own_len >= sizeof(sockaddr_in6)) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(own);
      asio::ip::address_v6::bytes_type bytes{};
      std::copy_n(v6.sin6_addr.s6_addr, 16, bytes.begin());
      out = asio::ip::address_v6(bytes, v6.sin6_scope_id);
    }
  }
  ::close(fd);
  return out;
}

std::optional<BandChannel> band_channel(std::uint32_t f) noexcept {
  // The IEEE 802.11 channel rasters: 5 MHz steps from a starting frequency per
  // band, 2.4 GHz channel 14 the one exception, 6 GHz channel 2 the other.
  if (f == 2484) return BandChannel{"2.4", 14};
  if (f >= 2412 && f <= 2472 && (f - 2407) % 5 == 0) return BandChannel{"2.4", static_cast<std::uint16_t>((f - 2407) / 5)};
  if (f >= 4910 && f <= 4980 && f % 5 == 0) return BandChannel{"5", static_cast<std::uint16_t>((f - 4000) / 5)};
  if (f >= 5150 && f <= 5895 && f % 5 == 0) return BandChannel{"5", static_cast<std::uint16_t>((f - 5000) / 5)};
  if (f == 5935) return BandChannel{"6", 2};
  if (f >= 5955 && f <= 7115 && (f - 5950) % 5 == 0) return BandChannel{"6", static_cast<std::uint16_t>((f - 5950) / 5)};
  return std::nullopt;
}

std::optional<Wifi> wifi_from_readings(const RadioReadings& r) {
  // A zero RSSI is what a driver reports before it has measured anything.
  if (!r.rssi_dbm.has_value() || *r.rssi_dbm == 0) return std::nullopt;
  const auto rssi = within<std::int16_t>(*r.rssi_dbm);
  if (!rssi.has_value()) return std::nullopt;
  Wifi wifi;
  wifi.rssi_dbm = *rssi;
  if (r.noise_dbm.has_value() && *r.noise_dbm != 0) wifi.noise_dbm = within<std::int16_t>(*r.noise_dbm);
  if (r.frequency_mhz.has_value()) {
    if (auto bc = band_channel(*r.frequency_mhz)) {
      wifi.band = bc->band;
      wifi.channel = bc->channel;
    }
  }
  if (r.tx_mbps.has_value() && std::isfinite(*r.tx_mbps) && *r.tx_mbps > 0.0 &&
      *r.tx_mbps <= std::numeric_limits<float>::max()) {
    wifi.tx_mbps = static_cast<float>(*r.tx_mbps);
  }
  return wifi;
}

std::optional<Net> classify_network(const NetSurvey& s) {
  const bool hotspot = s.expensive || (s.option_43.has_value() && holds_android_metered(*s.option_43)) ||
                       (s.router.has_value() && s.router->is_v4() && s.router->to_v4() == PHONE_HOTSPOT_ROUTER);
  if (hotspot) return Net{NetKind::hotspot, s.wifi};
  switch (s.type) {
    case InterfaceType::ethernet:
      return Net{NetKind::wired, std::nullopt};
    case InterfaceType::wifi:
      return Net{NetKind::wifi, s.wifi};
    case InterfaceType::wwan:
      return Net{NetKind::mobile, std::nullopt};
    case InterfaceType::other:
    case InterfaceType::none:
      break;
  }
  return std::nullopt;
}

std::optional<Net> network_survey(NetPlatform& platform, const std::optional<asio::ip::address>& address) {
  if (!address.has_value() || !surveyable(*address)) return std::nullopt;
  auto name = platform.interface_with(*address);
  if (!name.has_value()) return std::nullopt;
  platform.begin_survey();

  NetSurvey s;
  s.interface_name = std::move(*name);
  s.type = platform.interface_type(s.interface_name);
  s.router = platform.ipv4_router(s.interface_name);
  s.option_43 = platform.dhcp_vendor_option(s.interface_name);
  if (s.type == InterfaceType::wifi) {
    if (auto readings = platform.radio_readings(s.interface_name)) s.wifi = wifi_from_readings(*readings);
  }
  // The primary path's answer first; only when it does not speak for this
  // interface, the interface's own (not for an interface of no known type).
  PathCost cost = platform.path_snapshot(std::nullopt, s.interface_name);
  if (cost == PathCost::undecided && s.type != InterfaceType::none) cost = platform.path_snapshot(s.type, s.interface_name);
  s.expensive = cost == PathCost::expensive;  // undecided counts as not expensive
  return classify_network(s);
}

void store_net_report(Guarded<std::optional<Net>>& slot, std::optional<Net> report) { slot.set(std::move(report)); }

}  // namespace tova
