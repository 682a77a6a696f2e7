// A whole engine on a JACK server that the test starts: which JACK clients it
// registers while it runs, which clients it takes for devices, and the device
// the member's settings name at the start. Each engine runs in an engine host of
// its own (a child process); a JACK client of the test watches the server.

#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/audio/jack_devices_linux.h"
#include "engine/src/audio/rtaudio_library_linux.h"
#include "engine/src/audio/system_backend.h"
#include "tests/support/audio_servers/audio_servers.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/real_peers/real_peers.h"
#include "tests/support/service_double/service_double.h"

namespace tova {

// Readable failure messages for the backend's lists.
void PrintTo(const DeviceInfo& d, std::ostream* os) {
  *os << "{" << d.name << ", " << d.backend << ", " << d.inputs << " in, " << d.outputs << " out}";
}
void PrintTo(const InputEntry& e, std::ostream* os) {
  *os << "{" << e.name << (e.usable ? ", usable" : "") << (e.interface ? ", interface" : "") << "}";
}

namespace jack_devices_servers_tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineHost;
using test::EngineHostOptions;

void quiet(const char*) {}

// A JACK client of the test. Activated, so that the server tells it of every
// client that registers; with `ports`, it also stands for a device or another
// program: each port is (name, JACK flags), and its output ports play silence.
class TestClient {
 public:
  struct Port {
    std::string name;
    unsigned long flags;
  };

  explicit TestClient(const std::string& name, std::vector<Port> ports = {}) {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    client_ = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (client_ == nullptr) return;
    for (const Port& p : ports) {
      jack_port_t* port = jack_port_register(client_, p.name.c_str(), JACK_DEFAULT_AUDIO_TYPE, p.flags, 0);
      if (port != nullptr && (p.flags & JackPortIsOutput) != 0) outputs_.push_back(port);
    }
    jack_set_client_registration_callback(client_, &TestClient::registered, this);
    jack_set_process_callback(client_, &TestClient::process, this);
    if (jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~TestClient() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  [[nodiscard]] bool open() const { return client_ != nullptr; }

  // The clients that registered since the last call, in order.
  std::vector<std::string> take_registered() {
    const std::lock_guard lock(mutex_);
    return std::exchange(registered_, {});
  }

 private:
  static void registered(const char* name, int is_register, void* arg) {
    auto* self = static_cast<TestClient*>(arg);
    if (is_register == 0) return;
    const std::lock_guard lock(self->mutex_);
    self->registered_.emplace_back(name);
  }
  static int process(jack_nframes_t frames, void* arg) {
    for (jack_port_t* p : static_cast<TestClient*>(arg)->outputs_) {
      std::fill_n(static_cast<float*>(jack_port_get_buffer(p, frames)), frames, 0.0f);
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> outputs_;
  std::mutex mutex_;
  std::vector<std::string> registered_;
};

// The ports of a card that JACK reaches (its ports physical, as the server's own
// driver's and a bridge's are), and of another program (a player, a DAW).
std::vector<TestClient::Port> card_ports() {
  const unsigned long hw = JackPortIsPhysical | JackPortIsTerminal;
  return {{"capture_1", JackPortIsOutput | hw},
          {"capture_2", JackPortIsOutput | hw},
          {"playback_1", JackPortIsInput | hw},
          {"playback_2", JackPortIsInput | hw}};
}
std::vector<TestClient::Port> program_ports() {
  return {{"out_1", JackPortIsOutput}, {"out_2", JackPortIsOutput}, {"in_1", JackPortIsInput},
          {"in_2", JackPortIsInput}};
}

// The service as far as a dev account's sign-in needs it.
class SignInService {
 public:
  SignInService() {
    service.set_responder([](const test::LoggedRequest& r) -> std::optional<test::ScriptedReply> {
      if (r.method != "GET" || r.path != "/v1/me") return std::nullopt;
      const std::string account = r.header("x-dev-account").value_or("");
      return test::ScriptedReply::json(200, json{{"account_id", "acct-" + account},
                                                 {"display_name", account},
                                                 {"flags", json::array()},
                                                 {"skin", json::array()}}
                                                .dump());
    });
  }
  ~SignInService() { service.set_responder(nullptr); }

  // An engine on the machine's JACK server with `settings` as its settings file.
  EngineHostOptions engine(const std::string& settings) const {
    EngineHostOptions options;
    options.api_url = service.base_url();
    options.dev_account = "ann";
    options.label = "ann";
    options.null_audio = false;
    options.settings_json = settings;
    // JACK only: a PulseAudio server of the machine would be taken first.
    options.env["PULSE_SERVER"] = "unix:/nonexistent/tovalune-no-pulse";
    return options;
  }

  test::ServiceDouble service;
};

bool audio_open(const json& state) { return state["audio"].is_object(); }

// The engine's audio once it opened (or what it said instead).
json opened_audio(EngineHost& host) {
  const auto settled = [](const json& s) { return audio_open(s) || s["audio_error"].is_string(); };
  const auto state = host.wait_latest("state", settled, 60s);
  if (!state || !audio_open(*state)) return json();
  return (*state)["audio"];
}

// How many once-a-second diagnoses the engine has logged so far: each comes
// after ten passes of the "audio" thread, every one of which ran the
// supervisor's check for new recording interfaces when it was due.
std::size_t diagnoses(const EngineHost& host) {
  const std::string log = host.log_text();
  std::size_t n = 0;
  for (std::size_t at = log.find("位 | 送"); at != std::string::npos; at = log.find("位 | 送", at + 1)) ++n;
  return n;
}

// The engine's device listing while it runs: the supervisor looks for new
// recording interfaces once a second and the page asks for the device list,
// and none of it registers a JACK client. Another program that comes with ports
// both ways (as a recording interface has) is neither listed nor switched to.
TEST(EngineOnJack, ListingRegistersNoClientAndFollowsNoOtherProgram) {
  test::JackDummyServer server(48000, 64);
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
  TestClient watch("devices-test-watch");
  ASSERT_TRUE(watch.open());
  SignInService world;
  EngineHost host(world.engine(R"({"mic_opened":true})"));
  ASSERT_EQ(host.wait_started(), "") << host.recent();
  const json audio = opened_audio(host);
  ASSERT_TRUE(audio.is_object()) << host.recent();
  EXPECT_EQ(audio["input"], "system");
  EXPECT_EQ(audio["output"], "system");

  // From here on the engine only lists; the one client registered is the other
  // program's.
  static_cast<void>(watch.take_registered());
  TestClient program("other-program", program_ports());
  ASSERT_TRUE(program.open());
  const std::size_t from = diagnoses(host);
  const json listed = host.call("devices.list");
  ASSERT_TRUE(listed["ok"].is_array()) << listed.dump();
  std::vector<std::string> names;
  for (const json& d : listed["ok"]) {
    if (d["backend"] == "JACK") names.push_back(d["name"]);
  }
  EXPECT_EQ(names, std::vector<std::string>{"system"}) << listed.dump();
  // Four seconds of the engine running at the least, generously waited for.
  ASSERT_TRUE(test::wait_until([&] { return diagnoses(host) >= from + 5; }, 60s)) << host.recent();
  EXPECT_EQ(watch.take_registered(), std::vector<std::string>{"other-program"});

  EXPECT_EQ(host.latest("state")["audio"]["input"], "system");
  EXPECT_EQ(host.log_text().find("錄音介面插上了"), std::string::npos) << host.log_text();

  // The release closes the listing client too: libjack's threads carry the name
  // of the engine thread that opened the client, and none of those may remain.
  ASSERT_TRUE(host.release(30s)) << host.recent();
  std::multiset<std::string> left;
  const auto engine_threads_gone = [&] {
    left = host.thread_names();
    return !left.contains("audio") && !left.contains("commands");
  };
  EXPECT_TRUE(test::wait_until(engine_threads_gone, 20s)) << ::testing::PrintToString(left);
  EXPECT_EQ(host.finish(30s), 0) << host.recent();
}

// The device the member chose, as the settings file names it, is the one the
// engine opens at the next start; without a choice it takes the server's own
// device. The chosen card is another card the server reaches, present beside
// "system". Then the whole way round: chosen in the settings screen, saved,
// and opened by the next start on the file the first engine left.
TEST(EngineOnJack, TheChosenDeviceIsOpenedAtTheNextStart) {
  test::JackDummyServer server(48000, 64);
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
  TestClient card("Brio 8 USB", card_ports());
  ASSERT_TRUE(card.open());
  SignInService world;
  struct Case {
    const char* settings;
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {R"({"name":"ann","mic_opened":true})", "system", "system"},
      {R"({"name":"ann","mic_opened":true,"device":"Brio 8 USB"})", "Brio 8 USB", "Brio 8 USB"},
      {R"({"name":"ann","mic_opened":true,"device":"Brio","output_device":"system"})", "Brio 8 USB", "system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    EngineHost host(world.engine(c.settings));
    ASSERT_EQ(host.wait_started(), "") << host.recent();
    const json audio = opened_audio(host);
    ASSERT_TRUE(audio.is_object()) << host.recent();
    EXPECT_EQ(audio["input"], c.input) << audio.dump();
    EXPECT_EQ(audio["output"], c.output) << audio.dump();
    ASSERT_TRUE(host.release(30s)) << host.recent();
    EXPECT_EQ(host.finish(30s), 0) << host.recent();
  }

  std::string saved;
  {
    EngineHost first(world.engine(R"({"name":"ann","mic_opened":true})"));
    ASSERT_EQ(first.wait_started(), "") << first.recent();
    ASSERT_EQ(opened_audio(first)["input"], "system") << first.recent();
    const std::size_t from = first.mark();
    const json set = first.call("device.set", {{"input", "Brio 8 USB"}});
    ASSERT_TRUE(set.contains("ok")) << set.dump();
    const auto on_card = [](const json& s) { return audio_open(s) && s["audio"]["input"] == "Brio 8 USB"; };
    ASSERT_TRUE(first.wait_event("state", on_card, 30s, from)) << first.recent();
    const auto path = first.data_folder() / "settings.json";
    const auto names_card = [&] {
      std::ifstream f(path);
      saved.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      const json file = json::parse(saved, nullptr, false);
      return file.is_object() && file.value("device", json()) == "Brio 8 USB";
    };
    ASSERT_TRUE(test::wait_until(names_card, 30s)) << saved;
    ASSERT_TRUE(first.release(30s)) << first.recent();
  }
  EngineHost next(world.engine(saved));
  ASSERT_EQ(next.wait_started(), "") << next.recent();
  const json audio = opened_audio(next);
  EXPECT_EQ(audio["input"], "Brio 8 USB") << audio.dump() << "\n" << next.recent();
  EXPECT_EQ(audio["output"], "Brio 8 USB") << audio.dump();
}

// The backend itself: with another program's duplex client, the card the server
// reaches and the engine-like clients of a test, only the hardware is listed,
// offered as an input or taken automatically; a named program is still opened.
TEST(SystemBackendOnJack, OnlyTheServersHardwareIsACandidate) {
  test::JackDummyServer server(48000, 64);
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
  TestClient program("other-program", program_ports());
  TestClient card("Brio 8 USB", card_ports());
  ASSERT_TRUE(program.open() && card.open());
  auto lib = RtAudioLibrary::create(LinuxAudioApi::jack);
  ASSERT_TRUE(lib.has_value()) << lib.error().full();
  struct NoLog final : AudioLog {
    void write(std::string_view) override {}
  } log;
  LogOnce once;
  SystemBackend backend(std::shared_ptr<DeviceLibrary>(std::move(*lib)), log, once);

  const auto devices = backend.devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().full();
  EXPECT_EQ(*devices, (std::vector<DeviceInfo>{{"system", "JACK", 2, 2}, {"Brio 8 USB", "JACK", 2, 2}}));
  EXPECT_EQ(backend.inputs(std::nullopt),
            (std::vector<InputEntry>{{"system", true, true}, {"Brio 8 USB", true, true}}));
  const auto automatic = backend.open(OpenRequest{});
  ASSERT_TRUE(automatic.has_value()) << automatic.error().full();
  EXPECT_EQ(automatic->display_name, "system");
  OpenRequest named;
  named.input_device = "other-program";
  const auto chosen = backend.open(named);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().full();
  EXPECT_EQ(chosen->display_name, "other-program");
}

// The listing client outlives a server killed under it: a listing fails while
// no server runs (libjack frees the dead client at the next open, which must not
// close it again) and lists the server started again; closing it at the end
// leaves a later listing free to open another.
TEST(JackListing, GoesOnAcrossAServerKilledAndStartedAgain) {
  test::JackDummyServer server(48000, 64);
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
  const auto lists_system = [] {
    const auto graph = read_jack_graph();
    return graph && graph->rate == 48000 && !graph->devices.empty() && graph->devices.front().name == "system" &&
           graph->devices.front().hardware;
  };
  ASSERT_TRUE(lists_system());
  server.kill_now();
  EXPECT_TRUE(test::wait_until([] { return !read_jack_graph().has_value(); }, 30s));
  server.start_again();
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "the JACK server did not start again: " << server.why_not();
  EXPECT_TRUE(test::wait_until(lists_system, 30s));
  close_jack_listing();
  EXPECT_TRUE(lists_system());
  close_jack_listing();
}

}  // namespace
}  // namespace jack_devices_servers_tests
}  // namespace tova
