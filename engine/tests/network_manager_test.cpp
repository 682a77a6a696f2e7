// NetworkManager's answers to the survey, from a double of it on a private bus
// that the child process takes as its system bus (private_system_bus.sh): the
// metered states, option 43, a NetworkManager that never answers, and no bus.
// The interface, its type and its router come from fixtures; only the
// NetworkManager part is real.

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/src/audio_host/host_env.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/netwatch/net_platform_linux.h"
#include "engine/src/netwatch/net_watch.h"
#include "engine/src/netwatch/network_manager_linux.h"
#include "engine/tests/net_test_support.h"
#include "engine/tests/session_test_support.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova {
namespace network_manager_tests {
namespace {

using namespace std::chrono_literals;

// The private bus runs the double; the inner cases tell it what to answer.
class DoubleControl {
 public:
  // Opens a connection of its own to the system bus address of this process, not GLib's shared
  // one. A failed step records a test failure and leaves `bus_` null; later calls then return
  // without sending anything.
  DoubleControl() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address != nullptr) {
      // Runs only when the lookup gave an address, so `error` is still null here, as GLib requires
      // of an error location passed in. The one check below therefore serves both steps.
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (error != nullptr) {
      ADD_FAILURE() << "no private bus: " << error->message;
      g_error_free(error);
    }
  }
  ~DoubleControl() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  // The destructor drops the one reference held in `bus_`; a copy would drop it a second time.
  DoubleControl(const DoubleControl&) = delete;
  DoubleControl& operator=(const DoubleControl&) = delete;

  // What the double answers from now on; its call count starts again from 0.
  void reset(const std::string& scenario) {
    // The reply is an empty tuple with nothing to read, but it is still owned here and has to be
    // released.
    if (GVariant* r = call("Reset", g_variant_new("(s)", scenario.c_str()), "()")) g_variant_unref(r);
  }
  // The NetworkManager calls and property reads since the last reset.
  unsigned calls() {
    // A failed call also reads as 0, with a test failure already recorded by `call`. A caller
    // polling for a non-zero count just keeps polling until its own deadline.
    GVariant* r = call("Calls", nullptr, "(u)");
    if (r == nullptr) return 0;
    guint32 n = 0;
    g_variant_get(r, "(u)", &n);
    g_variant_unref(r);
    return n;
  }

 private:
  // Sends one method call to the double's control object and blocks for at most 10 s. GLib checks
  // the reply against the type string `reply`, so a reply of another shape arrives as an error.
  // The caller owns the result and must unref it; null means no connection or a failed call.
  GVariant* call(const char* method, GVariant* params, const char* reply) {
    if (bus_ == nullptr) return nullptr;
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.NetworkManager", "/org/tova/NetworkManagerDouble",
                                              "org.tova.NetworkManagerDouble", method, params, G_VARIANT_TYPE(reply),
                                              G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (error != nullptr) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return r;
  }
  GDBusConnection* bus_ = nullptr;
};

// The Linux platform with fixtures for everything but NetworkManager: every
// address is on wlan0, of type `type`, with no router and no radio.
class ManagerOnlyPlatform final : public LinuxNetPlatform {
 public:
  explicit ManagerOnlyPlatform(InterfaceType type = InterfaceType::wifi) : type_(type) {}
  std::optional<std::string> interface_with(const asio::ip::address&) override { return "wlan0"; }
  InterfaceType interface_type(const std::string&) override { return type_; }
  std::optional<asio::ip::address> ipv4_router(const std::string&) override { return std::nullopt; }
  std::optional<RadioReadings> radio_readings(const std::string&) override { return std::nullopt; }

 private:
  InterfaceType type_;
};

const asio::ip::address SURVEYED = asio::ip::make_address("192.0.2.5");

// Reduces a survey to the kind it reports. An empty result means the survey gave no report at all,
// which the cases tell apart from a report of any kind.
std::optional<NetKind> survey_kind(NetPlatform& platform) {
  const auto report = network_survey(platform, SURVEYED);
  return report ? std::optional<NetKind>(report->kind) : std::nullopt;
}

// The 15 bytes of the mark as colon-separated hexadecimal pairs: 41 is "A", 4e is "N", 5f is "_".
constexpr const char* ANDROID_HEX = "41:4e:44:52:4f:49:44:5f:4d:45:54:45:52:45:44";  // "ANDROID_METERED"

// ----------------------------------------------------------------------------
// Inside the private bus

void surveys_follow_the_metered_state_and_option_43() {
  DoubleControl control;
  // One row: the JSON the double answers from, the type the fixture gives wlan0, and the kind
  // expected. An empty `want` expects no report.
  struct Case {
    const char* what;
    std::string scenario;
    InterfaceType type;
    std::optional<NetKind> want;
  };
  // A complete JSON object, spliced in as the value of "dhcp4". The "}}}" after it in its row
  // closes wlan0, devices and the whole scenario.
  const std::string hex_option = std::string(R"({"vendor_encapsulated_options":")") + ANDROID_HEX + R"("})";
  // Where both states are given, the manager's and the device's usually differ, so the result
  // shows which one was used. With manager 2 and wlan0 1, for example, wifi can only come from the
  // manager's state, since the device's 1 would have made it a hotspot.
  const std::vector<Case> cases = {
      {"metered yes", R"({"metered":1,"primary":"wlan0","devices":{"wlan0":{"metered":0}}})", InterfaceType::wifi,
       NetKind::hotspot},
      {"metered guess-yes", R"({"metered":3,"primary":"wlan0","devices":{"wlan0":{"metered":0}}})",
       InterfaceType::wifi, NetKind::hotspot},
      {"metered no: the type's kind, the device is not asked",
       R"({"metered":2,"primary":"wlan0","devices":{"wlan0":{"metered":1}}})", InterfaceType::wifi, NetKind::wifi},
      {"metered guess-no on a cable", R"({"metered":4,"primary":"wlan0","devices":{"wlan0":{"metered":3}}})",
       InterfaceType::ethernet, NetKind::wired},
      {"another primary device: the interface's own guess-yes",
       R"({"metered":2,"primary":"eth0","devices":{"eth0":{"metered":2},"wlan0":{"metered":3}}})",
       InterfaceType::wifi, NetKind::hotspot},
      {"another primary device's metered state is not this interface's",
       R"({"metered":1,"primary":"eth0","devices":{"eth0":{"metered":1},"wlan0":{"metered":2}}})",
       InterfaceType::wifi, NetKind::wifi},
      {"unknown everywhere counts as not expensive",
       R"({"metered":0,"primary":"wlan0","devices":{"wlan0":{"metered":0}}})", InterfaceType::wwan, NetKind::mobile},
      {"no primary connection and an unknown device", R"({"metered":1,"devices":{}})", InterfaceType::wifi,
       NetKind::wifi},
      {"option 43 in hexadecimal", R"({"devices":{"wlan0":{"metered":0,"dhcp4":)" + hex_option + "}}}",
       InterfaceType::wifi, NetKind::hotspot},
      {"option 43 as text",
       R"({"devices":{"wlan0":{"metered":0,"dhcp4":{"vendor_encapsulated_options":"ANDROID_METERED"}}}})",
       InterfaceType::ethernet, NetKind::hotspot},
      {"other DHCP options only", R"({"devices":{"wlan0":{"metered":0,"dhcp4":{"domain_name":"example.com"}}}})",
       InterfaceType::wifi, NetKind::wifi},
      {"a type of no report stays without one", R"({"metered":2,"primary":"wlan0","devices":{"wlan0":{}}})",
       InterfaceType::other, std::nullopt},
  };
  for (const auto& c : cases) {
    control.reset(c.scenario);
    // A new platform for each row, made after the reset, so nothing one platform remembers can
    // reach the next case.
    ManagerOnlyPlatform platform(c.type);
    EXPECT_EQ(survey_kind(platform), c.want) << c.what;
  }
}

// Asks the client directly, without a survey around it, so the decoded bytes themselves can be
// compared and not just the kind they lead to.
void the_vendor_option_is_read_from_the_devices_lease() {
  DoubleControl control;
  control.reset(std::string(R"({"devices":{"wlan0":{"dhcp4":{"vendor_encapsulated_options":")") + ANDROID_HEX +
                R"("}},"eth0":{"dhcp4":null}}})");
  NetworkManagerClient client;
  const std::string mark = "ANDROID_METERED";
  // The hexadecimal text must come back decoded: exactly the 15 bytes of the mark, with no
  // terminator and no separators.
  EXPECT_EQ(client.dhcp_vendor_option("wlan0"), std::vector<std::uint8_t>(mark.begin(), mark.end()));
  EXPECT_FALSE(client.dhcp_vendor_option("eth0"));   // no lease
  EXPECT_FALSE(client.dhcp_vendor_option("wwan0"));  // no such device
  EXPECT_EQ(client.device_metered("wwan0"), PathCost::undecided);
}

void a_silent_manager_costs_one_wait_per_survey_and_decides_nothing() {
  DoubleControl control;
  // The scenario says metered everywhere. An answer that did get through would turn the result
  // into hotspot, so wifi below shows that none was used.
  control.reset(R"({"silent":true,"metered":1,"primary":"wlan0","devices":{"wlan0":{"metered":1}}})");
  ManagerOnlyPlatform platform;
  // The first call waits out its deadline; the survey's other calls are skipped.
  EXPECT_EQ(survey_kind(platform), NetKind::wifi);
  // The double's control methods still answer while its NetworkManager side is silent, so the
  // count can be read.
  EXPECT_EQ(control.calls(), 1u);
  // The same platform and no reset in between: the count going from 1 to 2 shows that giving up
  // lasts for one survey only.
  EXPECT_EQ(survey_kind(platform), NetKind::wifi);  // the next survey tries again, once
  EXPECT_EQ(control.calls(), 2u);
}

// The silent double holds the pass inside its first call. Closing is set once that call has been
// counted, so it falls in the middle of a pass and not between two.
void closing_during_the_wait_ends_the_thread_after_that_pass() {
  DoubleControl control;
  control.reset(R"({"silent":true,"devices":{"wlan0":{}}})");
  auto context = test::lobby_context();
  // In a room the pass surveys the path toward the relay and stores its report in `net_info`,
  // which is checked at the end.
  test::enter_room(*context, *SocketAddress::parse("192.0.2.10", 4433));
  NetWatchEnv env;
  env.platform = std::make_shared<ManagerOnlyPlatform>();
  // Fixes the local address toward the relay, so the test does not depend on the machine having a
  // route to it.
  env.local_address = [](const SocketAddress&) { return std::optional<asio::ip::address>(SURVEYED); };
  std::atomic<bool> ended{false};
  // The thread gets only a weak pointer, so the reset near the end can really release the context.
  // `ended` is captured by reference, which is why the thread must be joined before this function
  // returns.
  std::thread probe([&ended, weak = std::weak_ptr<EngineContext>(context), env]() mutable {
    net_watch_loop(weak, std::move(env));
    ended = true;
  });
  // Generous limits: a loaded machine may be slow to start the pass.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (control.calls() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Both waits share one deadline: the 20 s cover the start of the pass and its end together.
  context->closing.store(true);
  while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended);
  // The pass under way finished (its report stored), and no other pass began.
  EXPECT_EQ(context->net_info.get(), (Net{NetKind::wifi, std::nullopt}));
  // Still 1: a second pass would have begun a new survey and asked the manager again.
  EXPECT_EQ(control.calls(), 1u);
  context.reset();  // a loop that missed closing still ends with the context
  probe.join();
}

// Runs with no bus to connect to, so it makes no DoubleControl, whose constructor would record a
// failure here.
void without_a_bus_nothing_is_decided() {
  ManagerOnlyPlatform platform;
  EXPECT_EQ(survey_kind(platform), NetKind::wifi);
  NetworkManagerClient client;
  EXPECT_FALSE(client.dhcp_vendor_option("wlan0"));
  EXPECT_EQ(client.primary_metered("wlan0"), PathCost::undecided);
  // A new survey lets the client try again after a failure, so this covers a fresh attempt as well
  // as the calls before it.
  client.begin_survey();
  EXPECT_EQ(client.device_metered("wlan0"), PathCost::undecided);
}

// Initialised before main runs, so the inner cases are registered before gtest starts. Without the
// variable nothing is registered, and an ordinary run of this binary never touches the system bus
// through them. Only the side effect matters; the value is not read.
[[maybe_unused]] const bool INNER_REGISTERED = [] {
  if (std::getenv("TOVA_NETWORK_MANAGER_CASE") == nullptr) return false;
  test::register_inner("NetworkManagerInside", "SurveysFollowTheMeteredStateAndOption43",
                       surveys_follow_the_metered_state_and_option_43);
  test::register_inner("NetworkManagerInside", "TheVendorOptionIsReadFromTheDevicesLease",
                       the_vendor_option_is_read_from_the_devices_lease);
  test::register_inner("NetworkManagerInside", "ASilentManagerCostsOneWaitPerSurveyAndDecidesNothing",
                       a_silent_manager_costs_one_wait_per_survey_and_decides_nothing);
  test::register_inner("NetworkManagerInside", "ClosingDuringTheWaitEndsTheThreadAfterThatPass",
                       closing_during_the_wait_ends_the_thread_after_that_pass);
  // A suite name of its own, so that each child's filter selects only the cases that fit its bus
  // setup. The number of cases per suite must match `tests` in the rows of the outer test.
  test::register_inner("NetworkManagerWithoutBus", "NothingIsDecided", without_a_bus_nothing_is_decided);
  return true;
}();

TEST(NetworkManagerClient, ABusThatNeverAnswersIsGivenUpOnItsDeadline) {
  // A socket that takes connections into its backlog and never answers: the
  // connect (authentication, Hello) waits out its deadline instead of forever.
  test::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = (dir.path() / "bus").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes the terminating zero as well.
  ASSERT_LT(path.size(), sizeof at.sun_path);
  std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 8), 0);

  // The address is passed in, so this case needs no private system bus and runs in the outer
  // process.
  NetworkManagerClient client("unix:path=" + path);
  EXPECT_FALSE(client.dhcp_vendor_option("wlan0"));
  EXPECT_EQ(client.device_metered("wlan0"), PathCost::undecided);
  ::close(fd);
}

// ----------------------------------------------------------------------------
// Outside: a child process per bus setup (its system bus is the private one)

TEST(NetworkManager, AgainstADoubleOnAPrivateSystemBus) {
  // `option` goes into the command unquoted and carries its own trailing space. Quoting it would
  // hand the double an empty argument in the row that has no option.
  struct Row {
    const char* what;
    const char* option;
    const char* filter;
    int tests;
  };
  const std::string self = test::self_executable();
  ASSERT_FALSE(self.empty());
  for (const Row row : {Row{"a private bus with the double", "", "NetworkManagerInside.*", 4},
                        Row{"no bus at all", "--no-bus ", "NetworkManagerWithoutBus.*", 1}}) {
    SCOPED_TRACE(row.what);
    // The command has the form: env VARIABLE=1 'double' [--no-bus] 'this binary'
    // '--gtest_filter=...'. The variable makes the child register the inner cases.
    const auto run = test::run_command("env TOVA_NETWORK_MANAGER_CASE=1 " + test::sh_quoted(TOVA_NETWORK_MANAGER_DOUBLE) +
                                       " " + row.option + test::sh_quoted(self) + " " +
                                       test::sh_quoted(std::string("--gtest_filter=") + row.filter));
    // Exit code 77 means the double could not be provided, which is kept apart from a child whose
    // tests failed.
    if (run.exit_code == 77) TOVA_PEER_MISSING() << "no NetworkManager double: " << run.output;
    // The exact number matters: gtest also exits with 0 when a filter matches nothing, so a
    // renamed suite would otherwise pass unnoticed.
    test::expect_child_passed(run, row.tests);
  }
}

}  // namespace
}  // namespace network_manager_tests
}  // namespace tova
