// The built module in real hosts, each run as a child process in a private home
// (HOME and the user database both answer it, see host_process.h): qtractor's
// CLAP scanner, Ardour's VST3 scanner, our own CLAP host program and Ardour's
// headless luasession with the VST3 on a track. Where audio flows, this process
// plays the app: the engine's DAW device on the same link file records what the
// plug-in sends and returns a constant, so the plug-in's output shows it added.
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daw-link/src/lib/link_file.h"
#include "daw-plugin/tests/host_process.h"
#include "engine/src/audio/daw/daw_device.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova::plugin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// ---- the module itself ------------------------------------------------------------------

TEST(BuiltModule, OneFileTwiceInItsOwnFolder) {
  std::set<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(plugin_dir())) {
    entries.insert(fs::relative(e.path(), plugin_dir()).string());
  }
  EXPECT_EQ(entries, (std::set<std::string>{"Tova Lune.clap", "Tova Lune.vst3", "Tova Lune.vst3/Contents",
                                            "Tova Lune.vst3/Contents/x86_64-linux",
                                            "Tova Lune.vst3/Contents/x86_64-linux/Tova Lune.so"}));
  const auto clap = file_text(clap_module());
  EXPECT_FALSE(clap.empty());
  EXPECT_TRUE(clap == file_text(vst3_bundle() / "Contents/x86_64-linux/Tova Lune.so"));
}

TEST(BuiltModule, ExportsItsFourEntryPointsAndNeedsOnlyTheSystemsLibraries) {
  const auto nm = run_child({"nm", "-D", "--defined-only", clap_module().string()}, {}, 60s);
  ASSERT_EQ(nm.exit_code, 0) << nm.output;
  std::set<std::string> exported;
  for (const auto& line : lines_of(nm.output)) {
    const auto name = line.substr(line.rfind(' ') + 1);
    if (!name.empty()) exported.insert(name);
  }
  EXPECT_EQ(exported, (std::set<std::string>{"GetPluginFactory", "ModuleEntry", "ModuleExit", "clap_entry"}));

  const auto readelf = run_child({"readelf", "-d", clap_module().string()}, {}, 60s);
  ASSERT_EQ(readelf.exit_code, 0) << readelf.output;
  const std::set<std::string> allowed{"libc.so.6",      "libm.so.6",      "libstdc++.so.6",  "libgcc_s.so.1",
                                      "libX11.so.6",    "libXext.so.6",   "libXcursor.so.1", "libXrandr.so.2",
                                      "libGL.so.1"};
  const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[(.+)\])");
  int count = 0;
  for (const auto& line : lines_of(readelf.output)) {
    std::smatch m;
    if (!std::regex_search(line, m, needed)) continue;
    ++count;
    EXPECT_TRUE(allowed.contains(m[1].str())) << "the module needs " << m[1].str();
  }
  EXPECT_GT(count, 0);
}

// ---- the app's end in this process ------------------------------------------------------

// The engine's DAW device on the plug-in's link, recording what arrives and
// returning RETURNED on both channels.
constexpr float RETURNED = 0.25f;

struct AppSide {
  struct Seen {
    std::atomic<float> peak{0.0f};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> last_block{0};
  };
  struct Callbacks final : DawCallbacks {
    Seen& seen;
    explicit Callbacks(Seen& s) : seen(s) {}
    void input(std::span<const float> samples) noexcept override {
      float peak = seen.peak.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < samples.size(); i += 2) peak = std::max(peak, std::fabs(samples[i]));
      seen.peak.store(peak, std::memory_order_relaxed);
      seen.frames.fetch_add(samples.size() / 2, std::memory_order_relaxed);
      seen.last_block.store(samples.size() / 2, std::memory_order_relaxed);
    }
    void output(std::span<float> samples, std::optional<PlaybackDelay>) noexcept override {
      std::fill(samples.begin(), samples.end(), RETURNED);
    }
  };

  Seen seen;
  std::unique_ptr<StreamHandle> device;

  // Opens once the plug-in's Ticker holds the link (the device ends at once
  // without a fresh plug-in heartbeat). False when that never happens.
  bool open_when_the_plugin_claims(const fs::path& link, daw::DawLinkHeader& h, std::future<ChildResult>& host) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!daw::is_fresh(h.plugin_heartbeat_ms.load(), daw::now_ms())) {
      if (std::chrono::steady_clock::now() > deadline || host.wait_for(10ms) == std::future_status::ready) {
        return false;
      }
    }
    OpenPlan plan;
    plan.fixed_buffer = 256;
    plan.daw_block_cell = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto opened = open_daw_device(DawDriver{link, 48000, DawDeps{}}, plan, std::make_unique<Callbacks>(seen));
    EXPECT_TRUE(opened.has_value()) << opened.error().full();
    if (!opened) return false;
    device = std::move(*opened);
    return true;
  }
};

// The link file in `home`, mapped here to watch its header.
daw::OpenedLink watch_link(const PluginHome& home) {
  auto opened = daw::daw_link_open(home.link());
  EXPECT_TRUE(opened.has_value()) << opened.error().full();
  return opened ? std::move(*opened) : daw::OpenedLink{};
}

// ---- our CLAP host program -------------------------------------------------------------

TEST(ClapEndToEnd, TheTracksSineReachesTheEngineAndTheRoomComesBackAdded) {
  PluginHome home;
  auto link = watch_link(home);
  ASSERT_TRUE(link.mapping);
  auto& h = link.mapping.header();
  auto host = std::async(std::launch::async, [&] {
    return run_child({TOVALUNE_CLAP_MINI_HOST, clap_module().string(), "3"}, home.env(), 60s);
  });
  AppSide app;
  const bool opened = app.open_when_the_plugin_claims(home.link(), h, host);
  const ChildResult result = host.get();
  ASSERT_TRUE(opened) << "the plug-in never claimed the link:\n" << result.output;
  ASSERT_EQ(result.exit_code, 0) << result.output;

  unsigned long long blocks = 0, returned = 0;
  float added = 0;
  ASSERT_EQ(std::sscanf(result.output.c_str(), "blocks %llu returned %llu added %f", &blocks, &returned, &added), 3)
      << result.output;
  EXPECT_EQ(blocks, 562u);
  // The first blocks go by before the app opens; afterwards the room comes back.
  EXPECT_GT(returned, blocks / 4) << result.output;
  EXPECT_FLOAT_EQ(added, RETURNED);
  EXPECT_NEAR(app.seen.peak.load(), 0.5f, 0.01f);
  EXPECT_GT(app.seen.frames.load(), 48000u);
  EXPECT_EQ(h.sample_rate.load(), 48000u);
  EXPECT_EQ(h.block_frames.load(), 256u);
  app.device.reset();
  // The host destroyed the plug-in: the link is free for the next one.
  EXPECT_EQ(h.plugin_token.load(), 0u);
}

// ---- qtractor -----------------------------------------------------------------------------

TEST(Qtractor, ScansTheClapPlugin) {
  const auto scanner = plugin_hosts_dir() / "usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan";
  PluginHome home;
  if (const auto why = why_cannot_run(scanner, home.env()); !why.empty()) TOVA_PEER_MISSING() << why;
  const auto path = clap_module().string();
  const auto scan = run_child({"sh", "-c", "echo \"CLAP:$1\" | exec \"$2\"", "sh", path, scanner.string()},
                              home.env(), 60s);
  ASSERT_EQ(scan.exit_code, 0) << scan.output;
  std::vector<std::string> found;
  for (const auto& line : lines_of(scan.output)) {
    if (line.starts_with("CLAP|")) found.push_back(line);
  }
  ASSERT_EQ(found.size(), 1u) << scan.output;
  const std::regex expected(R"(CLAP\|Tova Lune\|2:2\|0:0\|0:0\|[A-Z,]*\|)" + std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                            R"(\|0\|0x[0-9a-f]+)");
  EXPECT_TRUE(std::regex_match(found[0], expected)) << found[0];
}

// ---- Ardour -------------------------------------------------------------------------------

std::map<std::string, std::string> ardour_env(const PluginHome& home) {
  const auto lib = plugin_hosts_dir() / "usr/lib/ardour7";
  auto env = home.env();
  env["LD_LIBRARY_PATH"] = lib.string();
  env["ARDOUR_DATA_PATH"] = (plugin_hosts_dir() / "usr/share/ardour7").string();
  env["ARDOUR_CONFIG_PATH"] = (plugin_hosts_dir() / "etc/ardour7").string();
  env["ARDOUR_DLL_PATH"] = lib.string();
  return env;
}

// The class id DPF gives the plug-in: "DPF ", "clas", the unique id "TvLn", 0, as
// four little-endian words.
constexpr char PINNED_UID[] = "2046504473616C636E4C765400000000";

// Scans `bundle` with Ardour's VST3 scanner into the home's cache; returns the
// text of the cache file ("" with a failure recorded).
std::string ardour_scan(const PluginHome& home, const fs::path& bundle) {
  const auto scanner = plugin_hosts_dir() / "usr/lib/ardour7/ardour-vst3-scanner";
  const auto scan = run_child({scanner.string(), "-f", bundle.string()}, ardour_env(home), 60s, home.path());
  EXPECT_EQ(scan.exit_code, 0) << scan.output;
  const auto cache = home.path() / ".cache/ardour7/vst";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cache, ec)) {
    if (e.path().extension() == ".v3i") return file_text(e.path());
  }
  ADD_FAILURE() << "no .v3i in " << cache << ":\n" << scan.output;
  return "";
}

TEST(Ardour, Vst3ScannerFindsThePinnedClassAndItsDescription) {
  PluginHome home;
  const auto scanner = plugin_hosts_dir() / "usr/lib/ardour7/ardour-vst3-scanner";
  if (const auto why = why_cannot_run(scanner, ardour_env(home)); !why.empty()) TOVA_PEER_MISSING() << why;
  const auto info = ardour_scan(home, vst3_bundle());
  for (const std::string& attribute :
       {std::string("uid=\"") + PINNED_UID + "\"", std::string("name=\"Tova Lune\""), std::string("vendor=\"Tova Lune\""),
        std::string("category=\"Fx|Tools|Stereo\""), std::string("version=\"0.1.0\""), std::string("n_inputs=\"2\""),
        std::string("n_outputs=\"2\"")}) {
    EXPECT_NE(info.find(attribute), std::string::npos) << attribute << " not in\n" << info;
  }
}

// A session on the dummy backend's sine (256-frame blocks, 48 kHz): one audio
// track on input monitoring with the plug-in inserted, rolling for 2 s.
constexpr char SESSION_SCRIPT[] = R"lua(
local backend = AudioEngine:set_backend("None (Dummy)", "", "")
assert(backend, "no dummy backend")
backend:set_device_name("Sine Wave")
backend:set_buffer_size(256)
backend:set_sample_rate(48000)
local s = create_session(os.getenv("TOVALUNE_SESSION_DIR"), "plug", 48000)
assert(s, "no session")
local tracks = s:new_audio_track(1, 2, nil, 1, "Track", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local t = tracks:front()
t:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
local p = ARDOUR.LuaAPI.new_plugin(s, "Tova Lune", ARDOUR.PluginType.VST3, "")
assert(not p:isnil(), "the plug-in is not in the scan")
assert(t:add_processor_by_index(p, 0, nil, true) == 0, "inserting the plug-in failed")
s:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(2000000)
close_session()
print("session closed")
)lua";

TEST(Ardour, LuasessionRunsTheVst3OnATrackIntoTheEngine) {
  PluginHome home;
  const auto luasession = plugin_hosts_dir() / "usr/lib/ardour7/luasession";
  auto env = ardour_env(home);
  if (const auto why = why_cannot_run(luasession, env); !why.empty()) TOVA_PEER_MISSING() << why;

  // Ardour finds VST3 bundles in ~/.vst3 through its scan cache, which keeps
  // whole seconds and rescans nothing newer than itself: the module is dated a
  // second back and scanned first.
  const auto bundle = home.path() / ".vst3/Tova Lune.vst3";
  fs::create_directories(bundle.parent_path());
  fs::copy(vst3_bundle(), bundle, fs::copy_options::recursive);
  const auto so = bundle / "Contents/x86_64-linux/Tova Lune.so";
  fs::last_write_time(so, fs::file_time_type::clock::now() - 2s);
  ASSERT_NE(ardour_scan(home, bundle), "");

  const auto script = home.path() / "session.lua";
  std::ofstream(script) << SESSION_SCRIPT;
  env["TOVALUNE_SESSION_DIR"] = (home.path() / "session").string();

  auto link = watch_link(home);
  ASSERT_TRUE(link.mapping);
  auto& h = link.mapping.header();
  auto host = std::async(std::launch::async, [&] {
    return run_child({luasession.string(), script.string()}, env, 120s, home.path());
  });
  AppSide app;
  const bool opened = app.open_when_the_plugin_claims(home.link(), h, host);
  const ChildResult result = host.get();
  ASSERT_TRUE(opened) << "the plug-in never claimed the link:\n" << result.output;
  ASSERT_EQ(result.exit_code, 0) << result.output;
  ASSERT_NE(result.output.find("session closed"), std::string::npos) << result.output;

  // The dummy backend's sine, -18 dBFS.
  EXPECT_NEAR(app.seen.peak.load(), 0.126f, 0.01f) << result.output;
  EXPECT_GT(app.seen.frames.load(), 24000u);
  EXPECT_EQ(h.sample_rate.load(), 48000u);
  EXPECT_EQ(h.block_frames.load(), 256u);
  EXPECT_EQ(h.plugin_token.load(), 0u);
  app.device.reset();
}

}  // namespace
}  // namespace tova::plugin::testing
