// The RtAudio device library against a real JACK server: a uniquely named server
// on the dummy driver, started and stopped by the test. Skipped, saying why, where
// jackd cannot start.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/src/audio/rtaudio_library_linux.h"
#include "engine/src/audio/system_backend.h"

extern char** environ;

namespace tova {
namespace {

// A JACK server on the dummy driver, named for this process; the library finds it
// through JACK_DEFAULT_SERVER.
class JackDummyServer {
 public:
  JackDummyServer(std::uint32_t rate, std::uint32_t period) {
    name_ = "tova-test-" + std::to_string(getpid()) + "-" + std::to_string(rate);
    const std::string r = std::to_string(rate);
    const std::string p = std::to_string(period);
    const char* argv[] = {"jackd", "--no-realtime", "-n", name_.c_str(), "-d", "dummy", "-r", r.c_str(),
                          "-p", p.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "jackd", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      why_ = std::string("jackd could not be run: ") + std::strerror(rc);
      return;
    }
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    // The server takes a moment to accept clients; bounded, not a timeout under test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = "jackd exited at start (status " + std::to_string(status) + ")";
        return;
      }
      auto lib = RtAudioLibrary::create(LinuxAudioApi::jack);
      if (lib) {
        auto ids = (*lib)->enumerate();
        if (ids && !ids->empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why_ = "jackd did not accept clients within 10 s";
  }
  ~JackDummyServer() {
    unsetenv("JACK_DEFAULT_SERVER");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  // Empty when the server runs; else why it does not.
  const std::string& why_not() const { return why_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  std::string why_;
};

class NullLog final : public AudioLog {
 public:
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(RtAudioJack, ListsTheDummyServersPorts) {
  for (const std::uint32_t rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    JackDummyServer server(rate, 64);
    if (!server.why_not().empty()) GTEST_SKIP() << "no JACK server for this test: " << server.why_not();

    auto lib = RtAudioLibrary::create(LinuxAudioApi::jack);
    ASSERT_TRUE(lib.has_value()) << lib.error().full();
    std::shared_ptr<DeviceLibrary> shared = std::move(*lib);
    EXPECT_EQ(shared->api_name(), "JACK");

    const auto ids = shared->enumerate();
    ASSERT_TRUE(ids.has_value());
    ASSERT_FALSE(ids->empty());
    // The dummy driver's ports appear as the device "system": 2 in, 2 out, at
    // the server's rate.
    bool found = false;
    for (const DeviceId id : *ids) {
      const auto name = shared->name(id);
      ASSERT_TRUE(name.has_value());
      if (*name != "system") continue;
      found = true;
      EXPECT_EQ(*shared->direction(id), DeviceDirection::duplex);
      const auto in = shared->default_config(id, StreamDirection::input);
      const auto out = shared->default_config(id, StreamDirection::output);
      ASSERT_TRUE(in && out);
      EXPECT_EQ(in->channels, 2);
      EXPECT_EQ(out->channels, 2);
      EXPECT_EQ(in->rate, rate);
      EXPECT_EQ(out->format, SampleFormat::f32);
      const auto ranges = shared->supported_ranges(id, StreamDirection::output);
      ASSERT_TRUE(ranges.has_value());
      EXPECT_EQ(ranges->size(), 1u);
      EXPECT_TRUE(ranges->front().contains(rate));
    }
    EXPECT_TRUE(found);

    // Through the system backend: listed, chosen and planned at the server's rate.
    NullLog log;
    LogOnce once;
    SystemBackend backend(shared, log, once);
    const auto devices = backend.devices();
    ASSERT_TRUE(devices.has_value()) << devices.error().full();
    EXPECT_NE(std::find(devices->begin(), devices->end(), DeviceInfo{"system", "JACK", 2, 2}), devices->end());
    OpenRequest request;
    request.input_device = "system";
    const auto plan = backend.open(request);
    ASSERT_TRUE(plan.has_value()) << plan.error().full();
    EXPECT_EQ(plan->display_name, "system");
    EXPECT_EQ(plan->input_rate, rate);
    EXPECT_EQ(plan->output_rate, rate);
    EXPECT_EQ(plan->backend_name, "JACK");
    EXPECT_EQ(log.lines.front(), "音訊後端:JACK\n");
  }
}

}  // namespace
}  // namespace tova
