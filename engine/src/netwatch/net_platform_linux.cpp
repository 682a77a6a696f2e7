/*
 * Answers questions about one network interface from kernel sources, and hands the NetworkManager
 * and nl80211 questions to their own helpers. The free functions do the kernel work and
 * LinuxNetPlatform forwards to them, adding only the sysfs root and the D-Bus client it owns. A
 * survey first maps an address to an interface name, then passes that name to the other queries.
 * begin_survey has to precede the D-Bus queries of a survey, because it clears what the client
 * remembers from the previous one.
 */
#include "engine/src/netwatch/net_platform_linux.h"

#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "engine/src/netwatch/network_manager_linux.h"
#include "engine/src/netwatch/nl80211_linux.h"

namespace tova {
namespace {

namespace fs = std::filesystem;

// Streams to the end instead of asking for a size, since sysfs reports a nominal size rather than
// the content's length. An empty file gives an empty string; only a failed open gives none.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares whole lines, so "DEVTYPE=wlan" matches "wlan" but "DEVTYPE=wlan0" does not.
bool uevent_says(const std::string& uevent, std::string_view devtype) {
  std::istringstream lines(uevent);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == std::string("DEVTYPE=") + std::string(devtype)) return true;
  }
  return false;
}

// The rtnetlink socket's own timeout: the kernel answers at once, but a dump of
// a huge routing table must not hold the monitor forever.
constexpr int NETLINK_TIMEOUT_MS = 500;

void set_receive_timeout(nl_sock* sock) {
  // 500 ms becomes 500000 in the microseconds field, which must stay below 1000000; a timeout of a
  // second or more has to fill tv_sec too.
  timeval tv{0, NETLINK_TIMEOUT_MS * 1000};
  ::setsockopt(nl_socket_get_fd(sock), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One IPv4 default route as the dump shows it.
struct RouteScan {
  // The filter, set before the dump starts; the two fields below are the result and are written
  // together.
  int ifindex = 0;
  std::optional<std::uint32_t> best_metric;
  std::optional<asio::ip::address_v4> gateway;
};

// Runs once per valid message of the dump, with `arg` pointing at the caller's RouteScan. It
// returns NL_OK even for a route it rejects, so that the dump is read on to its end.
int on_route(nl_msg* msg, void* arg) {
  auto& scan = *static_cast<RouteScan*>(arg);
  nlmsghdr* hdr = nlmsg_hdr(msg);
  if (hdr->nlmsg_type != RTM_NEWROUTE) return NL_OK;
  if (!nlmsg_valid_hdr(hdr, sizeof(rtmsg))) return NL_OK;
  const auto* rt = static_cast<const rtmsg*>(nlmsg_data(hdr));
  if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return NL_OK;
  nla_policy policy[RTA_MAX + 1] = {};
  policy[RTA_OIF].type = NLA_U32;
  policy[RTA_PRIORITY].type = NLA_U32;
  policy[RTA_TABLE].type = NLA_U32;
  // Guarantees the four bytes copied below: a shorter gateway attribute makes the parse fail and
  // the route is skipped.
  policy[RTA_GATEWAY].minlen = 4;
  nlattr* tb[RTA_MAX + 1] = {};
  if (nlmsg_parse(hdr, sizeof(rtmsg), tb, RTA_MAX, policy) < 0) return NL_OK;
  // The header's table field has only 8 bits, so the attribute wins when present; a larger table
  // id fits only there.
  const std::uint32_t table = tb[RTA_TABLE] != nullptr ? nla_get_u32(tb[RTA_TABLE]) : rt->rtm_table;
  if (table != RT_TABLE_MAIN) return NL_OK;
  // A route without a gateway (a point-to-point link) or with its next hops in a nested multipath
  // list is passed over here.
  if (tb[RTA_OIF] == nullptr || tb[RTA_GATEWAY] == nullptr) return NL_OK;
  if (static_cast<int>(nla_get_u32(tb[RTA_OIF])) != scan.ifindex) return NL_OK;
  // A missing priority attribute means metric 0, the most preferred value.
  const std::uint32_t metric = tb[RTA_PRIORITY] != nullptr ? nla_get_u32(tb[RTA_PRIORITY]) : 0;
  // On equal metrics the first route seen stays: metrics 600, 100, 100 leave the second one's
  // gateway.
  if (scan.best_metric.has_value() && *scan.best_metric <= metric) return NL_OK;
  asio::ip::address_v4::bytes_type bytes{};
  std::copy_n(static_cast<const unsigned char*>(nla_data(tb[RTA_GATEWAY])), 4, bytes.begin());
  scan.best_metric = metric;
  scan.gateway = asio::ip::address_v4(bytes);
  return NL_OK;
}

}  // namespace

InterfaceType sysfs_interface_type(const fs::path& root, const std::string& name) {
  // Interface names are plain file names; anything else never reaches the tree.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return InterfaceType::none;
  const fs::path dir = root / name;
  std::error_code ec;
  // Follows symbolic links, which the entries of /sys/class/net are; a plain file there counts as
  // no interface. The error_code overload turns a failure into false instead of an exception.
  if (!fs::is_directory(dir, ec)) return InterfaceType::none;
  const std::string uevent = read_small_file(dir / "uevent").value_or("");
  // Must come before the Ethernet test, because a Wi-Fi card also reports link type 1 and has a
  // device entry.
  if (uevent_says(uevent, "wlan") || fs::exists(dir / "phy80211", ec)) return InterfaceType::wifi;
  if (uevent_says(uevent, "wwan")) return InterfaceType::wwan;
  const std::string type = read_small_file(dir / "type").value_or("");
  const bool ether = type == "1" || type == "1\n";  // ARPHRD_ETHER
  if (ether && fs::exists(dir / "device", ec)) return InterfaceType::ethernet;
  return InterfaceType::other;
}

std::optional<asio::ip::address> ipv4_default_router(const std::string& name) {
  RouteScan scan;
  scan.ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
  // Index 0 is how if_nametoindex reports an unknown name.
  if (scan.ifindex == 0) return std::nullopt;
  std::unique_ptr<nl_sock, void (*)(nl_sock*)> sock(nl_socket_alloc(), nl_socket_free);
  if (!sock || nl_connect(sock.get(), NETLINK_ROUTE) < 0) return std::nullopt;
  set_receive_timeout(sock.get());
  // The callback writes to `scan` on this stack frame, which is sound because the dump is received
  // before this function returns.
  nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, on_route, &scan);
  rtmsg request{};
  request.rtm_family = AF_INET;
  if (nl_send_simple(sock.get(), RTM_GETROUTE, NLM_F_DUMP, &request, sizeof request) < 0) return std::nullopt;
  // The dump ends with NLMSG_DONE, which stops nl_recvmsgs_default; an error
  // (a timeout included) leaves what was found so far unused.
  if (nl_recvmsgs_default(sock.get()) < 0) return std::nullopt;
  if (!scan.gateway.has_value()) return std::nullopt;
  return asio::ip::address(*scan.gateway);
}

std::optional<std::string> interface_holding(const asio::ip::address& address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr.
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
    if (address.is_v4() && i->ifa_addr->sa_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(*i->ifa_addr);
      const auto want = address.to_v4().to_bytes();
      if (std::equal(want.begin(), want.end(), reinterpret_cast<const unsigned char*>(&a.sin_addr))) {
        // Copies the name into a string, so it outlives the freeifaddrs below; setting it also
        // ends the loop at the first match.
        found = i->ifa_name;
      }
    } else if (address.is_v6() && i->ifa_addr->sa_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(*i->ifa_addr);
      const auto want = address.to_v6().to_bytes();
      // Only the 16 bytes count, not the scope: a link-local address present on two interfaces
      // gives the one listed first.
      if (std::equal(want.begin(), want.end(), a.sin6_addr.s6_addr)) found = i->ifa_name;
    }
  }
  ::freeifaddrs(list);
  return found;
}

LinuxNetPlatform::LinuxNetPlatform(fs::path sysfs_root)
    : sysfs_root_(std::move(sysfs_root)), network_manager_(std::make_unique<NetworkManagerClient>()) {}

// Defined here because the header only forward-declares NetworkManagerClient, and unique_ptr needs
// the complete type to delete it.
LinuxNetPlatform::~LinuxNetPlatform() = default;

void LinuxNetPlatform::begin_survey() { network_manager_->begin_survey(); }

std::optional<std::string> LinuxNetPlatform::interface_with(const asio::ip::address& address) {
  return interface_holding(address);
}

InterfaceType LinuxNetPlatform::interface_type(const std::string& name) {
  return sysfs_interface_type(sysfs_root_, name);
}

std::optional<asio::ip::address> LinuxNetPlatform::ipv4_router(const std::string& name) {
  return ipv4_default_router(name);
}

std::optional<std::vector<std::uint8_t>> LinuxNetPlatform::dhcp_vendor_option(const std::string& name) {
  return network_manager_->dhcp_vendor_option(name);
}

std::optional<RadioReadings> LinuxNetPlatform::radio_readings(const std::string& name) {
  return nl80211_readings(name);
}

PathCost LinuxNetPlatform::path_snapshot(std::optional<InterfaceType> type, const std::string& name) {
  // Only the presence of `type` matters, not its value: none asks about the primary connection,
  // anything else about the interface's own device.
  return type.has_value() ? network_manager_->device_metered(name) : network_manager_->primary_metered(name);
}

}  // namespace tova
