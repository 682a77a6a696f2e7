// The built module in real hosts, each run as a child process in a private home
// (HOME and the user database both answer it, see host_process.h): qtractor's
// CLAP scanner, Ardour's VST3 scanner, our own CLAP host program and Ardour's
// headless luasession with the VST3 on a track. Where audio flows, this process
// plays the app: the engine's DAW device on the same link file records what the
// plug-in sends and returns a constant, so the plug-in's output shows it added.
#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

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
  // The first blocks go by before the app opens, and a loaded machine may leave a
  // block's return short; whole blocks with the room added still come back.
  EXPECT_GE(returned, 10u) << result.output;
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

// A home with the VST3 bundle in ~/.vst3, scanned, and luasession's environment.
// Ardour finds VST3 bundles through its scan cache, which keeps whole seconds and
// rescans nothing newer than itself: the module is dated back and scanned first.
struct ArdourHome {
  PluginHome home;
  fs::path luasession = plugin_hosts_dir() / "usr/lib/ardour7/luasession";
  std::map<std::string, std::string> env = ardour_env(home);
  fs::path session = home.path() / "session";

  // "" when luasession can run and the bundle is in the scan, else why not.
  std::string prepare() {
    if (auto why = why_cannot_run(luasession, env); !why.empty()) return why;
    const auto bundle = home.path() / ".vst3/Tova Lune.vst3";
    fs::create_directories(bundle.parent_path());
    fs::copy(vst3_bundle(), bundle, fs::copy_options::recursive);
    fs::last_write_time(bundle / "Contents/x86_64-linux/Tova Lune.so", fs::file_time_type::clock::now() - 2s);
    if (ardour_scan(home, bundle).empty()) return "Ardour's scan of the bundle failed";
    env["TOVALUNE_SESSION_DIR"] = session.string();
    return "";
  }

  ChildResult run(const char* script_text, const char* name) {
    const auto script = home.path() / name;
    std::ofstream(script) << script_text;
    return run_child({luasession.string(), script.string()}, env, 120s, home.path());
  }
};

TEST(Ardour, LuasessionRunsTheVst3OnATrackIntoTheEngine) {
  ArdourHome ardour;
  if (const auto why = ardour.prepare(); !why.empty()) TOVA_PEER_MISSING() << why;
  auto link = watch_link(ardour.home);
  ASSERT_TRUE(link.mapping);
  auto& h = link.mapping.header();
  auto host = std::async(std::launch::async, [&] { return ardour.run(SESSION_SCRIPT, "session.lua"); });
  AppSide app;
  const bool opened = app.open_when_the_plugin_claims(ardour.home.link(), h, host);
  const ChildResult result = host.get();
  ASSERT_TRUE(opened) << "the plug-in never claimed the link:\n" << result.output;
  ASSERT_EQ(result.exit_code, 0) << result.output;
  ASSERT_NE(result.output.find("session closed"), std::string::npos) << result.output;

  // The dummy backend's sine, -18 dBFS, in the DAW's blocks.
  EXPECT_NEAR(app.seen.peak.load(), 0.126f, 0.01f) << result.output;
  EXPECT_GT(app.seen.frames.load(), 24000u);
  EXPECT_EQ(app.seen.last_block.load(), 256u);
  EXPECT_EQ(h.sample_rate.load(), 48000u);
  EXPECT_EQ(h.block_frames.load(), 256u);
  EXPECT_EQ(h.plugin_token.load(), 0u);
  app.device.reset();
}

// The session's saved plug-in state: Ardour keeps the VST3 component's state as
// base64 in the <chunk> of the plug-in's processor.
struct SavedChunk {
  std::string xml;
  std::size_t begin = 0, end = 0;  // the base64 text within xml

  explicit SavedChunk(const fs::path& session_file) : xml(file_text(session_file)) {
    const auto processor = xml.find("name=\"Tova Lune\"");
    begin = xml.find("<chunk>", processor);
    end = xml.find("</chunk>", begin);
    if (processor == std::string::npos || begin == std::string::npos || end == std::string::npos) {
      begin = end = 0;
    } else {
      begin += 7;
    }
  }
  std::string bytes() const {
    const std::string text = xml.substr(begin, end - begin);
    std::string out(text.size(), '\0');
    std::size_t n = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
      return "";
    }
    out.resize(n);
    return out;
  }
  void replace(const std::string& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    xml.replace(begin, end - begin, text);
  }
};

constexpr char SAVE_SCRIPT[] = R"lua(
local backend = AudioEngine:set_backend("None (Dummy)", "", "")
assert(backend, "no dummy backend")
backend:set_buffer_size(256)
local s = create_session(os.getenv("TOVALUNE_SESSION_DIR"), "plug", 48000)
assert(s, "no session")
local tracks = s:new_audio_track(1, 2, nil, 1, "Track", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local p = ARDOUR.LuaAPI.new_plugin(s, "Tova Lune", ARDOUR.PluginType.VST3, "")
assert(not p:isnil(), "the plug-in is not in the scan")
assert(tracks:front():add_processor_by_index(p, 0, nil, true) == 0, "inserting the plug-in failed")
assert(s:save_state("", false, false, false, false, false) == 0, "saving failed")
close_session()
print("session saved")
)lua";

constexpr char RELOAD_SCRIPT[] = R"lua(
local backend = AudioEngine:set_backend("None (Dummy)", "", "")
assert(backend, "no dummy backend")
backend:set_buffer_size(256)
local s = load_session(os.getenv("TOVALUNE_SESSION_DIR"), "plug")
assert(s, "no session")
assert(s:save_state("", false, false, false, false, false) == 0, "saving failed")
close_session()
print("session saved")
)lua";

TEST(Ardour, TheEditorSizeTravelsWithTheProject) {
  ArdourHome ardour;
  if (const auto why = ardour.prepare(); !why.empty()) TOVA_PEER_MISSING() << why;
  const auto saved = ardour.run(SAVE_SCRIPT, "save.lua");
  ASSERT_NE(saved.output.find("session saved"), std::string::npos) << saved.output;
  const auto file = ardour.session / "plug.ardour";
  SavedChunk chunk(file);
  std::string state = chunk.bytes();
  const std::string key_and_default = std::string("editor-state") + '\0' + R"({"size":[340,150]})";
  const auto at = state.find(key_and_default);
  ASSERT_NE(at, std::string::npos) << "no editor state in the saved chunk:\n" << chunk.xml.substr(chunk.begin, chunk.end - chunk.begin);

  // The musician had made the window larger: the project holds that size, which
  // the plug-in takes on loading and saves again.
  state.replace(at, key_and_default.size(), std::string("editor-state") + '\0' + R"({"size":[500,200]})");
  chunk.replace(state);
  std::ofstream(file, std::ios::trunc) << chunk.xml;
  const auto reloaded = ardour.run(RELOAD_SCRIPT, "reload.lua");
  ASSERT_NE(reloaded.output.find("session saved"), std::string::npos) << reloaded.output;
  EXPECT_NE(SavedChunk(file).bytes().find(R"({"size":[500,200]})"), std::string::npos);
}

}  // namespace
}  // namespace tova::plugin::testing
