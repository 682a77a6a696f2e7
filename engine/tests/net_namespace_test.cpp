// The network path monitor against the real kernel: each case runs this
// executable, filtered to one inner case, in a network namespace of its own
// (`unshare -rn`, or plain `unshare -n` as root where user namespaces are
// refused), where it builds veth pairs and routes with `ip`. No sysfs is mounted
// for the namespace, so the interface types come from a fixture tree. Only the
// monitor runs: no session thread, no audio.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/api/api.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/netwatch/net_platform_linux.h"
#include "engine/src/netwatch/net_watch.h"
#include "engine/tests/kept_log.h"
#include "engine/tests/net_test_support.h"
#include "engine/tests/session_test_support.h"
#include "tests/support/real_peers/real_peers.h"
#include "tests/support/service_double/service_double.h"

namespace tova {
namespace net_namespace_tests {
namespace {

constexpr const char* INSIDE_VARIABLE = "TOVA_NET_NAMESPACE_CASE";

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// ----------------------------------------------------------------------------
// Inside the namespace

bool ip_command(const std::string& args) {
  const auto run = test::run_command("ip " + args);
  EXPECT_EQ(run.exit_code, 0) << "ip " << args << ": " << run.output;
  return run.exit_code == 0;
}

// lo up, and two veth pairs a0-a1 and b0-b1 with all four ends up.
bool links_up() {
  for (const char* args : {"link set lo up", "link add a0 type veth peer name a1", "link add b0 type veth peer name b1",
                           "link set a0 up", "link set a1 up", "link set b0 up", "link set b1 up"}) {
    if (!ip_command(args)) return false;
  }
  return true;
}

// The source address the kernel's own route look-up names for `target`.
std::optional<asio::ip::address> route_prefsrc(const std::string& target) {
  const auto run = test::run_command("ip -j route get " + target);
  if (run.exit_code != 0) return std::nullopt;
  const auto json = nlohmann::json::parse(run.output, nullptr, false);
  if (!json.is_array() || json.empty() || !json[0].contains("prefsrc")) return std::nullopt;
  return asio::ip::make_address(json[0]["prefsrc"].get<std::string>());
}

// The sysfs the namespace would show: a0 a wired card, b0 a Wi-Fi radio, their
// peers plain veth ends, lo the loopback.
struct FixtureSysfs {
  test::ScratchDir dir;
  std::filesystem::path root = dir.path() / "class-net";
  FixtureSysfs() {
    test::write_sysfs(root, {
                                {"a0", "INTERFACE=a0\n", "1\n", true, false},
                                {"a1", "INTERFACE=a1\n", "1\n", false, false},
                                {"b0", "DEVTYPE=wlan\nINTERFACE=b0\n", "1\n", true, true},
                                {"b1", "INTERFACE=b1\n", "1\n", false, false},
                                {"lo", "INTERFACE=lo\n", "772\n", false, false},
                            });
  }
};

// The Linux platform on the fixture tree, counting its surveys.
class CountingPlatform final : public LinuxNetPlatform {
 public:
  using LinuxNetPlatform::LinuxNetPlatform;
  void begin_survey() override {
    ++surveys;
    LinuxNetPlatform::begin_survey();
  }
  int surveys = 0;
};

void local_address_is_the_routes_source() {
  ASSERT_TRUE(links_up());
  ASSERT_TRUE(ip_command("addr add 10.20.0.2/24 dev a0"));
  ASSERT_TRUE(ip_command("-6 addr add 2001:db8:20::2/64 dev a0 nodad"));
  ASSERT_TRUE(ip_command("addr add 10.30.0.2/24 dev b0"));
  ASSERT_TRUE(ip_command("route add 198.51.100.0/24 via 10.20.0.1 dev a0"));
  ASSERT_TRUE(ip_command("route add 203.0.113.0/24 via 10.30.0.1 dev b0"));
  ASSERT_TRUE(ip_command("-6 route add 2001:db8:99::/48 via 2001:db8:20::1 dev a0"));
  struct Case {
    const char* target;
    const char* want;
  };
  for (const Case c : {Case{"198.51.100.7", "10.20.0.2"}, Case{"203.0.113.9", "10.30.0.2"},
                       Case{"2001:db8:99::1", "2001:db8:20::2"}}) {
    const auto kernel = route_prefsrc(c.target);
    ASSERT_TRUE(kernel.has_value()) << c.target;
    EXPECT_EQ(*kernel, ip(c.want)) << c.target;
    EXPECT_EQ(local_addr_toward(*SocketAddress::parse(c.target, 4433)), kernel) << c.target;
  }
  // No route at all: none, in both families.
  EXPECT_FALSE(route_prefsrc("192.0.2.1"));
  EXPECT_FALSE(local_addr_toward(*SocketAddress::parse("192.0.2.1", 4433)));
  EXPECT_FALSE(local_addr_toward(*SocketAddress::parse("2001:db8:77::1", 4433)));
}

void the_phone_hotspot_router_gives_a_hotspot() {
  FixtureSysfs sysfs;
  ASSERT_TRUE(links_up());
  ASSERT_TRUE(ip_command("addr add 172.20.10.2/28 dev a0"));
  ASSERT_TRUE(ip_command("route add default via 172.20.10.3 dev a0 metric 200"));
  ASSERT_TRUE(ip_command("route add default via 172.20.10.1 dev a0 metric 100"));
  ASSERT_TRUE(ip_command("addr add 10.30.0.2/24 dev b0"));
  ASSERT_TRUE(ip_command("route add default via 10.30.0.1 dev b0 metric 50"));
  // Each interface's own default route, the lowest metric of its own.
  EXPECT_EQ(ipv4_default_router("a0"), ip("172.20.10.1"));
  EXPECT_EQ(ipv4_default_router("b0"), ip("10.30.0.1"));
  EXPECT_FALSE(ipv4_default_router("a1"));
  EXPECT_FALSE(ipv4_default_router("no-such0"));

  LinuxNetPlatform platform(sysfs.root);
  EXPECT_EQ(platform.interface_with(ip("172.20.10.2")), "a0");
  EXPECT_EQ(network_survey(platform, ip("172.20.10.2")), (Net{NetKind::hotspot, std::nullopt}));
  // b0 is a radio without readings here (nl80211 knows no veth): wifi, no readings.
  EXPECT_EQ(network_survey(platform, ip("10.30.0.2")), (Net{NetKind::wifi, std::nullopt}));
  EXPECT_FALSE(network_survey(platform, ip("10.99.0.2")));  // an address nobody holds
}

void an_ipv6_only_lobby_is_surveyed_on_its_ipv6_address() {
  FixtureSysfs sysfs;
  ASSERT_TRUE(links_up());
  ASSERT_TRUE(ip_command("-6 addr add 2001:db8:20::2/64 dev a0 nodad"));
  ASSERT_TRUE(ip_command("-6 route add default via 2001:db8:20::1 dev a0"));
  auto platform = std::make_shared<CountingPlatform>(sysfs.root);
  test::KeptLog log;
  NetWatchEnv env;
  env.platform = platform;
  env.log = &log;
  NetWatch watch(env);
  auto context = test::lobby_context();

  EXPECT_FALSE(local_addr_toward(env.lobby_targets.ipv4));
  EXPECT_EQ(local_addr_toward(env.lobby_targets.ipv6), ip("2001:db8:20::2"));
  watch.probe_pass(*context);
  EXPECT_EQ(context->path_info.get(), (Net{NetKind::wired, std::nullopt}));
  watch.probe_pass(*context);  // the same address: the report is reused
  EXPECT_EQ(platform->surveys, 1);

  // The default route moves to the radio: surveyed again.
  ASSERT_TRUE(ip_command("-6 addr add 2001:db8:30::2/64 dev b0 nodad"));
  ASSERT_TRUE(ip_command("-6 route replace default via 2001:db8:30::1 dev b0"));
  watch.probe_pass(*context);
  EXPECT_EQ(context->path_info.get(), (Net{NetKind::wifi, std::nullopt}));
  EXPECT_EQ(platform->surveys, 2);

  // A path of no report is surveyed again on every pass.
  ASSERT_TRUE(ip_command("-6 addr add 2001:db8:40::2/64 dev b1 nodad"));
  ASSERT_TRUE(ip_command("-6 route replace default via 2001:db8:40::1 dev b1"));
  watch.probe_pass(*context);
  EXPECT_FALSE(context->path_info.get());
  watch.probe_pass(*context);
  EXPECT_EQ(platform->surveys, 4);
  EXPECT_FALSE(context->net_info.get());
  EXPECT_TRUE(log.lines().empty());
}

void in_a_room_the_api_follows_the_relays_route() {
  FixtureSysfs sysfs;
  ASSERT_TRUE(links_up());
  ASSERT_TRUE(ip_command("addr add 10.20.0.2/24 dev a0"));
  ASSERT_TRUE(ip_command("addr add 10.30.0.2/24 dev b0"));
  ASSERT_TRUE(ip_command("route add 192.0.2.0/24 via 10.20.0.1 dev a0"));

  test::ServiceDouble svc;  // on the namespace's own loopback
  svc.set_default("GET", "/v1/probe", test::ScriptedReply::json(200, "{}"));
  ApiSettings settings;
  settings.api_url = svc.base_url();
  settings.dev_account = "alice";
  auto context = test::lobby_context();
  context->api = std::make_shared<Api>(*make_api(settings));
  Api& api = *context->api;
  // One request, and the address the service saw it come from.
  const auto request_from = [&]() -> std::string {
    if (!api.raw_call(api.generation(), http::Method::Get, "/v1/probe", std::nullopt)) return "failed";
    return svc.log().back().remote_addr;
  };

  test::KeptLog log;
  NetWatchEnv env;
  env.platform = std::make_shared<LinuxNetPlatform>(sysfs.root);
  env.log = &log;
  NetWatch watch(env);
  test::enter_room(*context, *SocketAddress::parse("192.0.2.10", 4433));  // TEST-NET, over a0

  watch.probe_pass(*context);
  EXPECT_EQ(api.clients().local_address, ip("10.20.0.2"));
  EXPECT_EQ(api.clients_epoch(), 1u);
  EXPECT_EQ(test::count_lines(log, test::MOVED_LINE), 1u);
  EXPECT_EQ(context->net_info.get(), (Net{NetKind::wired, std::nullopt}));
  EXPECT_EQ(request_from(), "10.20.0.2");

  watch.probe_pass(*context);
  watch.probe_pass(*context);
  EXPECT_EQ(api.clients_epoch(), 1u);
  EXPECT_EQ(test::count_lines(log, test::MOVED_LINE), 1u);

  // The relay's route moves to the radio: one probe later the requests follow.
  ASSERT_TRUE(ip_command("route replace 192.0.2.0/24 via 10.30.0.1 dev b0"));
  watch.probe_pass(*context);
  EXPECT_EQ(api.clients().local_address, ip("10.30.0.2"));
  EXPECT_EQ(api.clients_epoch(), 2u);
  EXPECT_EQ(test::count_lines(log, test::MOVED_LINE), 2u);
  EXPECT_EQ(context->net_info.get(), (Net{NetKind::wifi, std::nullopt}));
  EXPECT_EQ(request_from(), "10.30.0.2");

  // Leaving: unbound, the relay report cleared, no line of its own.
  context->in_room.store(false);
  watch.probe_pass(*context);
  EXPECT_FALSE(api.clients().local_address);
  EXPECT_EQ(api.clients_epoch(), 3u);
  EXPECT_EQ(test::count_lines(log, test::MOVED_LINE), 2u);
  EXPECT_FALSE(context->net_info.get());
  EXPECT_EQ(request_from(), "127.0.0.1");
}

struct InnerCase {
  const char* name;
  void (*body)();
};
const InnerCase INNER_CASES[] = {
    {"LocalAddressIsTheRoutesSource", local_address_is_the_routes_source},
    {"ThePhoneHotspotRouterGivesAHotspot", the_phone_hotspot_router_gives_a_hotspot},
    {"AnIpv6OnlyLobbyIsSurveyedOnItsIpv6Address", an_ipv6_only_lobby_is_surveyed_on_its_ipv6_address},
    {"InARoomTheApiFollowsTheRelaysRoute", in_a_room_the_api_follows_the_relays_route},
};

[[maybe_unused]] const bool INNER_REGISTERED = [] {
  if (std::getenv(INSIDE_VARIABLE) == nullptr) return false;
  for (const auto& c : INNER_CASES) test::register_inner("NetNamespaceInside", c.name, c.body);
  return true;
}();

// ----------------------------------------------------------------------------
// Outside: one namespace per case

// The command that gives a child a network namespace of its own where veth
// pairs can be made, or the reason there is none.
struct NamespaceForm {
  std::string prefix;  // "unshare -rn" or "unshare -n"
  std::string why_not;
};

NamespaceForm namespace_form() {
  const std::string probe = " ip link add t0 type veth peer name t1";
  const auto user = test::run_command("unshare -rn" + probe);
  if (user.exit_code == 0) return {"unshare -rn", ""};
  std::string why = "unshare -rn: " + user.output;
  if (::geteuid() == 0) {
    const auto plain = test::run_command("unshare -n" + probe);
    if (plain.exit_code == 0) return {"unshare -n", ""};
    why += "; unshare -n: " + plain.output;
  }
  return {"", why};
}

TEST(NetNamespace, TheMonitorOnRealInterfacesAndRoutes) {
  if (test::run_command("command -v ip && command -v unshare").exit_code != 0) {
    TOVA_PEER_MISSING() << "ip (iproute2) or unshare (util-linux) is not installed";
  }
  const NamespaceForm form = namespace_form();
  if (form.prefix.empty()) GTEST_SKIP() << "network namespaces are refused here, " << form.why_not;
  const std::string self = test::self_executable();
  ASSERT_FALSE(self.empty());
  for (const auto& c : INNER_CASES) {
    SCOPED_TRACE(c.name);
    // No system bus inside: NetworkManager's answers are another test's.
    const std::string command = "env " + std::string(INSIDE_VARIABLE) +
                                "=1 DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tova-bus " + form.prefix + " " +
                                test::sh_quoted(self) + " " +
                                test::sh_quoted(std::string("--gtest_filter=NetNamespaceInside.") + c.name);
    test::expect_child_passed(test::run_command(command));
  }
}

}  // namespace
}  // namespace net_namespace_tests
}  // namespace tova
