/*
 * Checks the survey pipeline from its pure rules up to its kernel-facing readers. Table-driven
 * cases cover network classification, channel arithmetic, the filtering of radio readings and
 * address comparison, and a fake platform records what network_survey asks and in which order. The
 * Linux readers are then run on controlled input: a scratch sysfs tree, NetworkManager values as
 * literals, and nl80211 messages built in memory. A reply parser adds to a RadioReadings the
 * caller owns, so several cases pass one object through a run of messages to show what a later
 * message may change. The source-address test uses real loopback sockets, and the last test asks
 * the host's own nl80211.
 */
#include "engine/src/netwatch/net_survey.h"

#include <linux/nl80211.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "engine/src/netwatch/net_platform_linux.h"
#include "engine/src/netwatch/network_manager_linux.h"
#include "engine/src/netwatch/nl80211_linux.h"
#include "engine/tests/net_test_support.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace {

using test::FakeNetPlatform;

// Throws on text that is no address, so a typing error in a table fails the test instead of
// becoming an empty address.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// Band and channel are fixed and agree with each other (5180 MHz is channel 36), noise and rate
// stay unset. Two results therefore differ only by RSSI, which is enough to tell whether readings
// were carried through.
Wifi readings(std::int16_t rssi) {
  Wifi w;
  w.rssi_dbm = rssi;
  w.band = "5";
  w.channel = 36;
  return w;
}

// The rules form a chain: an expensive path, then the mark in option 43, then the hotspot router,
// and the interface type last. The first three give hotspot whatever the type is, even for types
// that would otherwise give no report.
TEST(ClassifyNetwork, TheFirstMatchingRuleDecides) {
  const std::vector<std::uint8_t> android(std::string_view("ANDROID_METERED").begin(),
                                          std::string_view("ANDROID_METERED").end());
  // The mark's 15 bytes sit between three foreign bytes and one more, 19 in all. A comparison of
  // the whole option or of its start would miss it, so the rule has to search.
  std::vector<std::uint8_t> android_inside = {0x2B, 0x11, 0x00};
  android_inside.insert(android_inside.end(), android.begin(), android.end());
  android_inside.push_back(0xFF);
  // Keeps 14 of the 15 bytes, so a partial match must not count and the ethernet type decides:
  // wired.
  const std::vector<std::uint8_t> cut(android.begin(), android.end() - 1);

  struct Case {
    const char* what;
    NetSurvey survey;
    std::optional<Net> want;
  };
  // The defaults describe an interface with nothing special about it, so a row names just what
  // matters to its rule. An argument given as {} is an empty optional, meaning that the value is
  // unknown, not that it is an empty list.
  const auto survey = [](InterfaceType type, bool expensive = false,
                         std::optional<std::vector<std::uint8_t>> option = std::nullopt,
                         std::optional<asio::ip::address> router = std::nullopt,
                         std::optional<Wifi> wifi = std::nullopt) {
    NetSurvey s;
    s.interface_name = "if0";
    s.type = type;
    s.expensive = expensive;
    s.option_43 = std::move(option);
    s.router = router;
    s.wifi = std::move(wifi);
    return s;
  };
  // Readings follow the radio and not the verdict: a hotspot reached over Wi-Fi keeps them, while
  // a wired result drops them even when the survey holds some, as in the ethernet row with -50.
  const std::vector<Case> cases = {
      {"an expensive cable is a hotspot without readings", survey(InterfaceType::ethernet, true),
       Net{NetKind::hotspot, std::nullopt}},
      {"an expensive Wi-Fi keeps its readings", survey(InterfaceType::wifi, true, {}, {}, readings(-55)),
       Net{NetKind::hotspot, readings(-55)}},
      {"expensive decides before the type", survey(InterfaceType::other, true), Net{NetKind::hotspot, std::nullopt}},
      {"option 43 of exactly the mark", survey(InterfaceType::wifi, false, android, {}, readings(-60)),
       Net{NetKind::hotspot, readings(-60)}},
      {"the mark anywhere inside option 43", survey(InterfaceType::ethernet, false, android_inside),
       Net{NetKind::hotspot, std::nullopt}},
      {"one byte short of the mark", survey(InterfaceType::ethernet, false, cut), Net{NetKind::wired, std::nullopt}},
      {"the phone's hotspot router", survey(InterfaceType::wifi, false, {}, ip("172.20.10.1"), readings(-48)),
       Net{NetKind::hotspot, readings(-48)}},
      {"the hotspot router on a type of no report", survey(InterfaceType::none, false, {}, ip("172.20.10.1")),
       Net{NetKind::hotspot, std::nullopt}},
      {"a neighbour of the hotspot router", survey(InterfaceType::wifi, false, {}, ip("172.20.10.2")),
       Net{NetKind::wifi, std::nullopt}},
      {"ethernet is wired, readings or not", survey(InterfaceType::ethernet, false, {}, ip("192.168.1.1"), readings(-50)),
       Net{NetKind::wired, std::nullopt}},
      {"wifi with readings", survey(InterfaceType::wifi, false, {}, {}, readings(-67)), Net{NetKind::wifi, readings(-67)}},
      {"wifi without readings", survey(InterfaceType::wifi), Net{NetKind::wifi, std::nullopt}},
      {"wwan is mobile", survey(InterfaceType::wwan), Net{NetKind::mobile, std::nullopt}},
      {"another type gives no report", survey(InterfaceType::other), std::nullopt},
      {"no type gives no report", survey(InterfaceType::none), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_network(c.survey), c.want) << c.what;
}

// A channel is the distance from the band's base in steps of 5 MHz: (2437 - 2407) / 5 = 6, (5180 -
// 5000) / 5 = 36, (4920 - 4000) / 5 = 184 and (7115 - 5950) / 5 = 233. Two channels lie off their
// raster and need a rule of their own: 2484 MHz is channel 14 and 5935 MHz is channel 2 of the 6
// GHz band.
TEST(BandChannel, FollowsTheChannelRastersOfTheThreeBands) {
  struct Case {
    std::uint32_t mhz;
    std::optional<BandChannel> want;
  };
  // The refused values sit next to accepted ones. 2407 would be channel 0, 2413 falls between two
  // steps, and 2477 would compute to 14, although that channel is at 2484. 7120 is one step past
  // the last 6 GHz channel, 233.
  const std::vector<Case> cases = {
      {2412, BandChannel{"2.4", 1}},   {2437, BandChannel{"2.4", 6}},   {2472, BandChannel{"2.4", 13}},
      {2484, BandChannel{"2.4", 14}},  {5180, BandChannel{"5", 36}},    {5825, BandChannel{"5", 165}},
      {4920, BandChannel{"5", 184}},   {5955, BandChannel{"6", 1}},     {5935, BandChannel{"6", 2}},
      {7115, BandChannel{"6", 233}},   {2407, std::nullopt},            {2413, std::nullopt},
      {2477, std::nullopt},            {3600, std::nullopt},            {5940, std::nullopt},
      {7120, std::nullopt},            {58320, std::nullopt},           {0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(band_channel(c.mhz), c.want) << c.mhz;
}

// RSSI is the one reading the result can't do without: if it is absent, 0 or outside 16 bits, the
// whole result is empty. Any other reading that fails its check is left out on its own and the
// rest stays.
TEST(WifiFromReadings, KeepsOnlyReadingsThatMeanSomething) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto make = [](std::optional<std::int64_t> rssi, std::optional<std::int64_t> noise = std::nullopt,
                       std::optional<std::uint32_t> mhz = std::nullopt, std::optional<double> tx = std::nullopt) {
    return RadioReadings{rssi, noise, mhz, tx};
  };
  const auto wifi = [](std::int16_t rssi, std::optional<std::int16_t> noise = std::nullopt,
                       std::optional<std::string> band = std::nullopt, std::optional<std::uint16_t> channel = std::nullopt,
                       std::optional<float> tx = std::nullopt) { return Wifi{rssi, noise, band, channel, tx}; };
  struct Case {
    const char* what;
    RadioReadings in;
    std::optional<Wifi> want;
  };
  // The limits come from the narrower result types. -40000 is below the int16 minimum of -32768
  // and 70000 is above its maximum of 32767, so a plain cast would yield a believable but wrong
  // figure. 1e300 is finite as a double but has no float value, so a finiteness check before the
  // conversion isn't enough. Band and channel both come from the frequency and so drop out
  // together.
  const std::vector<Case> cases = {
      {"everything", make(-52, -95, 5180, 866.7), wifi(-52, -95, "5", 36, 866.7f)},
      {"no RSSI: nothing", make(std::nullopt, -95, 5180, 866.7), std::nullopt},
      {"RSSI 0: nothing", make(0, -95, 5180, 866.7), std::nullopt},
      {"RSSI beyond 16 bits: nothing", make(-40000, -95, 5180, 866.7), std::nullopt},
      {"noise 0 drops out", make(-60, 0), wifi(-60)},
      {"noise beyond 16 bits drops out", make(-60, 70000), wifi(-60)},
      {"an unknown frequency gives neither band nor channel", make(-60, std::nullopt, 3600), wifi(-60)},
      {"a zero rate drops out", make(-60, std::nullopt, std::nullopt, 0.0), wifi(-60)},
      {"a negative rate drops out", make(-60, std::nullopt, std::nullopt, -1.0), wifi(-60)},
      {"a NaN rate drops out", make(-60, std::nullopt, std::nullopt, nan), wifi(-60)},
      {"an infinite rate drops out", make(-60, std::nullopt, std::nullopt, inf), wifi(-60)},
      {"a rate beyond float drops out", make(-60, std::nullopt, std::nullopt, 1e300), wifi(-60)},
  };
  for (const auto& c : cases) EXPECT_EQ(wifi_from_readings(c.in), c.want) << c.what;
}

// Two absent addresses count as the same, an absent and a present one do not. A caller can thus
// compare an earlier result with a new one without testing for absence first.
TEST(SameAddress, ComparesFamiliesAndBytes) {
  using A = std::optional<asio::ip::address>;
  EXPECT_TRUE(same_address(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_address(A(ip("10.0.0.2")), std::nullopt));
  EXPECT_FALSE(same_address(std::nullopt, A(ip("10.0.0.2"))));
  EXPECT_TRUE(same_address(A(ip("10.0.0.2")), A(ip("10.0.0.2"))));
  EXPECT_FALSE(same_address(A(ip("10.0.0.2")), A(ip("10.0.0.3"))));
  EXPECT_FALSE(same_address(A(ip("10.0.0.2")), A(ip("::ffff:10.0.0.2"))));  // 4 bytes never equal 16
  EXPECT_TRUE(same_address(A(ip("fe80::1%1")), A(ip("fe80::1%2"))));       // the scope does not count
  EXPECT_FALSE(same_address(A(ip("2001:db8::1")), A(ip("2001:db8::2"))));
}

TEST(NetworkSurvey, AddressesOfNoNetworkGiveNoReportAndAskNothing) {
  FakeNetPlatform platform;
  platform.type = InterfaceType::ethernet;
  // The fake knows an interface for these addresses and would call it ethernet, so an empty report
  // below can only come from the address itself being refused.
  for (const char* a : {"127.0.0.1", "127.8.9.10", "0.0.0.0", "::", "::1"}) platform.interfaces[a] = "lo";
  EXPECT_FALSE(network_survey(platform, std::nullopt));
  for (const char* a : {"127.0.0.1", "127.8.9.10", "0.0.0.0", "::", "::1"}) {
    EXPECT_FALSE(network_survey(platform, ip(a))) << a;
  }
  EXPECT_EQ(platform.surveys.load(), 0);
  // An address no interface carries: no report either.
  EXPECT_FALSE(network_survey(platform, ip("192.0.2.44")));
  // The look-up of the interface comes before the survey is counted, so an address without an
  // interface costs no survey.
  EXPECT_EQ(platform.surveys.load(), 0);
  // The same platform answers for an address it knows.
  platform.interfaces["192.0.2.44"] = "eth0";
  EXPECT_EQ(network_survey(platform, ip("192.0.2.44")), (Net{NetKind::wired, std::nullopt}));
  EXPECT_EQ(platform.surveys.load(), 1);
}

// A snapshot entry without a value is the question about the primary path; an entry with a type is
// the second question, limited to interfaces of that type. The lists are compared whole, so a
// needless question fails the test as surely as a missing one.
TEST(NetworkSurvey, AsksThePrimaryPathFirstAndTheInterfaceOnlyWhenUndecided) {
  using Snap = std::optional<InterfaceType>;
  struct Case {
    const char* what;
    InterfaceType type;
    PathCost primary;
    PathCost typed;
    std::optional<NetKind> want;
    std::vector<Snap> snapshots;
  };
  // In the two rows where the primary path decides, the typed answer is set to the opposite, so
  // asking it and using it would change the verdict. In the last row the typed answer is
  // expensive, yet without a type there is nothing to ask about and the report stays empty.
  const std::vector<Case> cases = {
      {"the primary path is expensive", InterfaceType::ethernet, PathCost::expensive, PathCost::not_expensive,
       NetKind::hotspot, {std::nullopt}},
      {"the primary path is not expensive", InterfaceType::wifi, PathCost::not_expensive, PathCost::expensive,
       NetKind::wifi, {std::nullopt}},
      {"undecided, then the interface is expensive", InterfaceType::wifi, PathCost::undecided, PathCost::expensive,
       NetKind::hotspot, {std::nullopt, InterfaceType::wifi}},
      {"undecided twice counts as not expensive", InterfaceType::wwan, PathCost::undecided, PathCost::undecided,
       NetKind::mobile, {std::nullopt, InterfaceType::wwan}},
      {"an interface of another type is asked too", InterfaceType::other, PathCost::undecided, PathCost::expensive,
       NetKind::hotspot, {std::nullopt, InterfaceType::other}},
      {"no type: no second run", InterfaceType::none, PathCost::undecided, PathCost::expensive, std::nullopt,
       {std::nullopt}},
  };
  for (const auto& c : cases) {
    // A new fake for each row, since the snapshots add up over the life of the object.
    FakeNetPlatform platform;
    platform.interfaces["10.1.0.2"] = "if0";
    platform.type = c.type;
    platform.primary = c.primary;
    platform.typed = c.typed;
    const auto report = network_survey(platform, ip("10.1.0.2"));
    EXPECT_EQ(report ? std::optional<NetKind>(report->kind) : std::nullopt, c.want) << c.what;
    EXPECT_EQ(platform.snapshots, c.snapshots) << c.what;
  }
}

TEST(NetworkSurvey, ReadsTheRadioOfWifiOnly) {
  FakeNetPlatform platform;
  platform.interfaces["2001:db8::5"] = "wlan0";
  platform.radio = RadioReadings{0, -95, 2412, 144.4};  // RSSI 0: the driver has not measured yet
  platform.type = InterfaceType::wifi;
  // The noise, frequency and rate in the fake are all usable, but an RSSI of 0 voids the readings
  // as a whole. The kind is still reported, because it comes from the interface type.
  EXPECT_EQ(network_survey(platform, ip("2001:db8::5")), (Net{NetKind::wifi, std::nullopt}));
  platform.radio->rssi_dbm = -61;
  EXPECT_EQ(network_survey(platform, ip("2001:db8::5")),
            (Net{NetKind::wifi, Wifi{-61, -95, "2.4", 1, 144.4f}}));
  EXPECT_EQ(platform.radio_asked.load(), 2);
  platform.type = InterfaceType::ethernet;
  EXPECT_EQ(network_survey(platform, ip("2001:db8::5")), (Net{NetKind::wired, std::nullopt}));
  // Still 2: the fake has readings to give, but for ethernet the radio is not asked.
  EXPECT_EQ(platform.radio_asked.load(), 2);
}

// The second store has no Wi-Fi part, so any trace of -50 after it would mean that the slot was
// merged instead of replaced. Storing an empty report clears the slot.
TEST(StoreNetReport, ReplacesTheSlotWhole) {
  Guarded<std::optional<Net>> slot;
  store_net_report(slot, Net{NetKind::wifi, readings(-50)});
  EXPECT_EQ(slot.get(), (Net{NetKind::wifi, readings(-50)}));
  store_net_report(slot, Net{NetKind::wired, std::nullopt});
  EXPECT_EQ(slot.get(), (Net{NetKind::wired, std::nullopt}));
  store_net_report(slot, std::nullopt);
  EXPECT_FALSE(slot.get());
}

TEST(LocalAddrToward, IsTheSourceTheKernelPicksAndSendsNothing) {
  // A listener at the target sees nothing: connect only picks the source.
  const int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one. getsockname then writes
  // the chosen port back into the same structure, and it must run before the port is read.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::uint16_t port = ntohs(at.sin_port);

  EXPECT_EQ(local_addr_toward(*SocketAddress::parse("127.0.0.1", port)), ip("127.0.0.1"));
  // The target differs from the expected source here, which shows that the answer is read from the
  // socket and not copied from the argument.
  EXPECT_EQ(local_addr_toward(*SocketAddress::parse("127.3.4.5", port)), ip("127.0.0.1"));
  // An IPv4-mapped target gives a plain IPv4 source. The mapped form would be 16 bytes long and
  // would not compare equal to the same IPv4 address.
  EXPECT_EQ(local_addr_toward(*SocketAddress::parse("::ffff:127.0.0.1", port)), ip("127.0.0.1"));
  char byte = 0;
  // The listener is non-blocking, so an empty queue makes recv return -1 at once. With a blocking
  // socket the passing case would hang.
  EXPECT_LT(::recv(listener, &byte, 1, 0), 0);
  ::close(listener);

  // A host or container may run without IPv6, where there is no source address to expect.
  if (test::has_ipv6_loopback()) {
    EXPECT_EQ(local_addr_toward(*SocketAddress::parse("::1", 53)), ip("::1"));
  }
  EXPECT_FALSE(local_addr_toward(SocketAddress{}));  // no family at all
}

// An explicit DEVTYPE of wlan or wwan decides first: wwan0 would otherwise look just like the card
// enp3s0. Ethernet then needs both the hardware type 1 and the first flag, which veth0 lacks and
// which ppp0 has with type 512.
TEST(SysfsInterfaceType, ReadsTheKernelsDescriptionOfEachInterface) {
  test::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto root = dir.path() / "class-net";
  // wlan0 is known by its DEVTYPE alone and wlp2s0 by the second flag alone. DEVTYPE stands on the
  // first line for wlan0 and on the second for wwan0, so its place must not matter. The value
  // wlanx guards against matching by prefix.
  test::write_sysfs(root, {
                              {"wlan0", "DEVTYPE=wlan\nINTERFACE=wlan0\nIFINDEX=3\n", "1\n", true, false},
                              {"wlp2s0", "INTERFACE=wlp2s0\n", "1\n", true, true},
                              {"wwan0", "INTERFACE=wwan0\nDEVTYPE=wwan\n", "1\n", true, false},
                              {"enp3s0", "INTERFACE=enp3s0\nIFINDEX=2\n", "1\n", true, false},
                              {"veth0", "INTERFACE=veth0\n", "1\n", false, false},
                              {"br0", "DEVTYPE=bridge\nINTERFACE=br0\n", "1\n", false, false},
                              {"lo", "INTERFACE=lo\n", "772\n", false, false},
                              {"tun0", "INTERFACE=tun0\n", "65534\n", false, false},
                              {"ppp0", "INTERFACE=ppp0\n", "512\n", true, false},
                              {"wlanlike", "DEVTYPE=wlanx\n", "1\n", false, false},
                          });
  struct Case {
    const char* name;
    InterfaceType want;
  };
  // The last three names must be refused as names, before a path is built from them.
  // "../class-net/wlan0" joined to the root would lead back to a real entry and read as Wi-Fi.
  const std::vector<Case> cases = {
      {"wlan0", InterfaceType::wifi},      {"wlp2s0", InterfaceType::wifi},   {"wwan0", InterfaceType::wwan},
      {"enp3s0", InterfaceType::ethernet}, {"veth0", InterfaceType::other},   {"br0", InterfaceType::other},
      {"lo", InterfaceType::other},        {"tun0", InterfaceType::other},    {"ppp0", InterfaceType::other},
      {"wlanlike", InterfaceType::other},  {"eth9", InterfaceType::none},     {"..", InterfaceType::none},
      {"", InterfaceType::none},           {"../class-net/wlan0", InterfaceType::none},
  };
  for (const auto& c : cases) EXPECT_EQ(sysfs_interface_type(root, c.name), c.want) << c.name;
  // The platform reads the tree it was pointed at.
  LinuxNetPlatform platform(root);
  EXPECT_EQ(platform.interface_type("wwan0"), InterfaceType::wwan);
}

// Text counts as hex when each group between colons has one or two hex digits, in either case:
// "1:ab:FF" gives 01 AB FF. If one group breaks that form, the whole text is taken as raw bytes,
// so "41:4g" gives five bytes and not a decoded 41 followed by an error.
TEST(NetworkManagerValues, DhcpOptionFormsAndMeteredStates) {
  const std::string mark = "ANDROID_METERED";
  EXPECT_EQ(dhcp_option_bytes("41:4e:44:52:4f:49:44:5f:4d:45:54:45:52:45:44"),
            std::vector<std::uint8_t>(mark.begin(), mark.end()));
  EXPECT_EQ(dhcp_option_bytes(mark), std::vector<std::uint8_t>(mark.begin(), mark.end()));
  EXPECT_EQ(dhcp_option_bytes("1:ab:FF"), (std::vector<std::uint8_t>{0x01, 0xAB, 0xFF}));
  const std::string not_hex = "41:4g";
  EXPECT_EQ(dhcp_option_bytes(not_hex), std::vector<std::uint8_t>(not_hex.begin(), not_hex.end()));
  const std::string trailing = "41:";
  EXPECT_EQ(dhcp_option_bytes(trailing), std::vector<std::uint8_t>(trailing.begin(), trailing.end()));
  const std::string wide = "414:1";
  EXPECT_EQ(dhcp_option_bytes(wide), std::vector<std::uint8_t>(wide.begin(), wide.end()));
  EXPECT_TRUE(dhcp_option_bytes("").empty());

  // NetworkManager's states are 0 unknown, 1 yes, 2 no, 3 guessed yes and 4 guessed no. A guess
  // counts like a firm answer, and a value past the known ones, such as 5, is undecided, so the
  // next source is still asked.
  EXPECT_EQ(path_cost_of_metered(0), PathCost::undecided);
  EXPECT_EQ(path_cost_of_metered(1), PathCost::expensive);
  EXPECT_EQ(path_cost_of_metered(2), PathCost::not_expensive);
  EXPECT_EQ(path_cost_of_metered(3), PathCost::expensive);
  EXPECT_EQ(path_cost_of_metered(4), PathCost::not_expensive);
  EXPECT_EQ(path_cost_of_metered(5), PathCost::undecided);
}

// ----------------------------------------------------------------------------
// nl80211 replies, built with libnl's own builders as the kernel would send them

struct MsgFree {
  // libnl messages are counted by reference and must be released with nlmsg_free, not with delete.
  // Each message here has one owner, so this frees it.
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};
using Msg = std::unique_ptr<nl_msg, MsgFree>;

// A generic netlink message of nl80211 command `cmd` for interface 3, filled by `body`.
Msg nl80211_reply(std::uint8_t cmd, const std::function<void(nl_msg*)>& body) {
  Msg m(nlmsg_alloc());
  // The header length of 0 means that no family header follows the generic one, so the attributes
  // begin right after it.
  EXPECT_NE(genlmsg_put(m.get(), 0, 1, 0x1c, 0, NLM_F_MULTI, cmd, 1), nullptr);
  EXPECT_EQ(nla_put_u32(m.get(), NL80211_ATTR_IFINDEX, 3), 0);
  body(m.get());
  return m;
}

// nl80211 carries dBm values as one unsigned byte in two's complement: -52 travels as 204. The
// parser has to turn it back into a signed value before widening it, or it would report +204.
std::uint8_t s8(int v) { return static_cast<std::uint8_t>(static_cast<std::int8_t>(v)); }

// An absent argument leaves its attribute out of the message altogether, which is not the same as
// sending 0: a rate of 0 still creates the bitrate nest.
Msg station(std::optional<int> signal, std::optional<std::uint32_t> rate32, std::optional<std::uint16_t> rate16,
            std::uint32_t flags_set = 0) {
  return nl80211_reply(NL80211_CMD_NEW_STATION, [&](nl_msg* m) {
    nlattr* sta = nla_nest_start(m, NL80211_ATTR_STA_INFO);
    if (signal) nla_put_u8(m, NL80211_STA_INFO_SIGNAL, s8(*signal));
    if (flags_set != 0) {
      // The record is a mask followed by the values. Using the same bits for both says that these
      // flags are known and set; a bit outside the mask would say nothing about its flag.
      nl80211_sta_flag_update flags{flags_set, flags_set};
      nla_put(m, NL80211_STA_INFO_STA_FLAGS, sizeof flags, &flags);
    }
    if (rate32 || rate16) {
      nlattr* rate = nla_nest_start(m, NL80211_STA_INFO_TX_BITRATE);
      if (rate16) nla_put_u16(m, NL80211_RATE_INFO_BITRATE, *rate16);
      if (rate32) nla_put_u32(m, NL80211_RATE_INFO_BITRATE32, *rate32);
      // Ending a nest writes its final length, so the inner one must be closed before the outer
      // one.
      nla_nest_end(m, rate);
    }
    nla_nest_end(m, sta);
  });
}

// A P2P client counts as a station, as it too is joined to an access point. The return value tells
// whether the interface is of such a kind, not whether a frequency was found: a station without
// one still gives true.
TEST(Nl80211Replies, TheInterfaceGivesItsFrequencyWhenItIsAStation) {
  const auto iface = [](std::optional<std::uint32_t> type, std::optional<std::uint32_t> mhz) {
    return nl80211_reply(NL80211_CMD_NEW_INTERFACE, [&](nl_msg* m) {
      if (type) nla_put_u32(m, NL80211_ATTR_IFTYPE, *type);
      if (mhz) nla_put_u32(m, NL80211_ATTR_WIPHY_FREQ, *mhz);
    });
  };
  RadioReadings r;
  EXPECT_TRUE(read_interface_reply(iface(NL80211_IFTYPE_STATION, 5180).get(), r));
  EXPECT_EQ(r.frequency_mhz, 5180u);
  RadioReadings unassociated;
  EXPECT_TRUE(read_interface_reply(iface(NL80211_IFTYPE_STATION, std::nullopt).get(), unassociated));
  EXPECT_FALSE(unassociated.frequency_mhz);
  RadioReadings client;
  EXPECT_TRUE(read_interface_reply(iface(NL80211_IFTYPE_P2P_CLIENT, 2437).get(), client));
  EXPECT_EQ(client.frequency_mhz, 2437u);
  RadioReadings ap;
  EXPECT_FALSE(read_interface_reply(iface(NL80211_IFTYPE_AP, 2412).get(), ap));
  EXPECT_FALSE(read_interface_reply(iface(NL80211_IFTYPE_MONITOR, 2412).get(), ap));
  // A frequency too short for its type is refused whole.
  Msg short_freq = nl80211_reply(NL80211_CMD_NEW_INTERFACE, [](nl_msg* m) {
    const std::uint16_t half = 5180;
    nla_put(m, NL80211_ATTR_WIPHY_FREQ, sizeof half, &half);
  });
  RadioReadings bad;
  EXPECT_FALSE(read_interface_reply(short_freq.get(), bad));
  EXPECT_FALSE(bad.frequency_mhz);
}

// Rates arrive in units of 100 kbit/s, so 8667 becomes 866.7 and 540 becomes 54.0 Mbit/s. The
// messages of a row are read in order into one object, as with a dump, and the first usable
// station fills it.
TEST(Nl80211Replies, TheAccessPointsStationGivesSignalAndBitrate) {
  const std::uint32_t tdls = 1u << NL80211_STA_FLAG_TDLS_PEER;
  const std::uint32_t associated = (1u << NL80211_STA_FLAG_AUTHORIZED) | (1u << NL80211_STA_FLAG_ASSOCIATED);
  struct Case {
    const char* what;
    std::vector<Msg> dump;
    std::optional<std::int64_t> rssi;
    std::optional<double> tx;
  };
  std::vector<Case> cases;
  const auto add = [&](const char* what, std::optional<std::int64_t> rssi, std::optional<double> tx, auto... msgs) {
    // The messages own their memory and can't be copied, so the dump starts empty and each one is
    // moved in. An initializer list would need copies.
    Case c{what, {}, rssi, tx};
    (c.dump.push_back(std::move(msgs)), ...);
    cases.push_back(std::move(c));
  };
  add("signal and the 32-bit rate", -52, 866.7, station(-52, 8667, 8667));
  add("the 16-bit rate alone", -71, 54.0, station(-71, std::nullopt, 540));
  add("no rate", -40, std::nullopt, station(-40, std::nullopt, std::nullopt, associated));
  // The skipped peer comes first and is the stronger one, -30 against -66, so neither order nor
  // strength may choose it.
  add("a TDLS peer is skipped", -66, 400.0, station(-30, 7000, std::nullopt, tdls), station(-66, 4000, std::nullopt));
  add("the first station stays", -58, 130.0, station(-58, 1300, std::nullopt), station(-20, 9000, std::nullopt));
  // The rate of 1300 is valid but must not be kept without a signal, or the readings would hold a
  // rate from a station that was not accepted.
  add("a station without signal gives nothing", std::nullopt, std::nullopt, station(std::nullopt, 1300, std::nullopt));
  // The parser passes the zero on; it is wifi_from_readings that drops a rate of 0 later.
  add("a zero rate is read as it is", -80, 0.0, station(-80, 0, std::nullopt));
  for (const auto& c : cases) {
    RadioReadings r;
    for (const auto& m : c.dump) read_station_reply(m.get(), r);
    EXPECT_EQ(r.rssi_dbm, c.rssi) << c.what;
    EXPECT_EQ(r.tx_mbps, c.tx) << c.what;
  }
}

TEST(Nl80211Replies, MalformedStationsChangeNothing) {
  // A signal of no bytes, flags shorter than their record, station info that is
  // no nest: each is refused by the attribute rules.
  std::vector<Msg> bad;
  bad.push_back(nl80211_reply(NL80211_CMD_NEW_STATION, [](nl_msg* m) {
    nlattr* sta = nla_nest_start(m, NL80211_ATTR_STA_INFO);
    // The attribute is present with a length of 0, so reading its byte would run into whatever
    // follows it.
    nla_put(m, NL80211_STA_INFO_SIGNAL, 0, nullptr);
    nla_nest_end(m, sta);
  }));
  bad.push_back(nl80211_reply(NL80211_CMD_NEW_STATION, [](nl_msg* m) {
    nlattr* sta = nla_nest_start(m, NL80211_ATTR_STA_INFO);
    nla_put_u8(m, NL80211_STA_INFO_SIGNAL, s8(-50));
    // Four bytes, where the mask and the values together take eight. The signal of -50 put in
    // before is well formed, yet it must not be stored either: one bad attribute refuses the whole
    // station.
    const std::uint32_t half = 0;
    nla_put(m, NL80211_STA_INFO_STA_FLAGS, sizeof half, &half);
    nla_nest_end(m, sta);
  }));
  bad.push_back(nl80211_reply(NL80211_CMD_NEW_STATION, [](nl_msg* m) {
    const std::uint8_t flat = 1;
    // With a length of 0 nothing is copied from the variable, so the station info is there but
    // holds no attributes.
    nla_put(m, NL80211_ATTR_STA_INFO, 0, &flat);
  }));
  // Carries just the interface index that nl80211_reply puts in, and no station info at all.
  bad.push_back(nl80211_reply(NL80211_CMD_NEW_STATION, [](nl_msg*) {}));
  for (std::size_t i = 0; i < bad.size(); ++i) {
    RadioReadings r;
    read_station_reply(bad[i].get(), r);
    EXPECT_EQ(r, RadioReadings{}) << i;
  }
}

// A survey lists many channels, and only the entry marked as in use describes the one the radio is
// on. The entries before and after it carry other noise values, -97 and -99, and must neither fill
// the field nor overwrite the -92 once it is set.
TEST(Nl80211Replies, TheSurveyEntryInUseGivesTheNoise) {
  const auto entry = [](std::uint32_t mhz, std::optional<int> noise, bool in_use) {
    return nl80211_reply(NL80211_CMD_NEW_SURVEY_RESULTS, [&](nl_msg* m) {
      nlattr* info = nla_nest_start(m, NL80211_ATTR_SURVEY_INFO);
      nla_put_u32(m, NL80211_SURVEY_INFO_FREQUENCY, mhz);
      if (noise) nla_put_u8(m, NL80211_SURVEY_INFO_NOISE, s8(*noise));
      if (in_use) nla_put_flag(m, NL80211_SURVEY_INFO_IN_USE);
      nla_nest_end(m, info);
    });
  };
  RadioReadings r;
  read_survey_reply(entry(5170, -97, false).get(), r);
  EXPECT_FALSE(r.noise_dbm);
  read_survey_reply(entry(5180, -92, true).get(), r);
  EXPECT_EQ(r.noise_dbm, -92);
  read_survey_reply(entry(5200, -99, false).get(), r);
  EXPECT_EQ(r.noise_dbm, -92);
  RadioReadings none;
  read_survey_reply(entry(5180, std::nullopt, true).get(), none);  // a driver without noise figures
  EXPECT_FALSE(none.noise_dbm);
}

// Both names must give an empty result and not an error, whether nl80211 is absent, the interface
// has no radio or the name does not exist.
TEST(Nl80211Readings, AnInterfaceThatIsNoWifiGivesNothing) {
  // Here nl80211 may be missing altogether; either way loopback has no radio.
  EXPECT_FALSE(nl80211_readings("lo"));
  EXPECT_FALSE(nl80211_readings("no-such-if0"));
}

}  // namespace
}  // namespace tova
