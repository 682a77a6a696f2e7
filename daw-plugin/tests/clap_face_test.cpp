// The CLAP face in process, through a minimal host: entry, factory, extensions,
// the layout decision table, processing and the state's streams. Every instance
// links through a temporary home, never the user's.
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/plugin-factory.h>

#include "core/src/rt/realtime_scope.h"
#include "daw-link/src/lib/link_file.h"
#include "daw-link/tests/temp_home.h"
#include "daw-plugin/src/clap/clap_ext.h"
#include "daw-plugin/src/clap/entry.h"
#include "daw-plugin/src/clap/plugin.h"
#include "daw-plugin/src/clap/state.h"
#include "daw-plugin/src/host_call.h"
#include "daw-plugin/tests/mini_host.h"

namespace tova::plugin::clap {
namespace {

using namespace std::chrono_literals;
using testing::extension;
using testing::mini_host;
using testing::process_block;
using testing::TestIStream;
using testing::TestOStream;
using testing::TestPort;

// ---- the rule of every host call ---------------------------------------------------------

TEST(HostCall, WhatWorkThrowsBecomesTheSafeAnswer) {
  // The second argument is the fallback. Here the work returns normally, so its own 7 must come
  // back and not the 0.
  EXPECT_EQ(host_call("test", 0, [] { return 7; }), 7);
  EXPECT_EQ(host_call("test", -1, []() -> int { throw std::runtime_error("disk on fire"); }), -1);
  // A thrown int does not derive from std::exception, so a handler for that type alone would let
  // it through. The cast gives the fallback the same type as the lambda's result.
  EXPECT_EQ(host_call("test", static_cast<const void*>(nullptr), []() -> const void* { throw 42; }), nullptr);
  EXPECT_FALSE(host_call("test", false, []() -> bool { throw std::bad_alloc(); }));
  bool ran = false;
  // Work without a result takes no fallback. The check after this call is reached only if the
  // exception stayed inside host_call, and the flag shows that the work had really started.
  host_call("test", [&] {
    ran = true;
    throw std::logic_error("half done");
  });
  EXPECT_TRUE(ran);
}

// ---- entry and factory --------------------------------------------------------------

TEST(ClapEntry, AnnouncesClap122AndInitialisesOnEveryCall) {
  EXPECT_EQ(clap_entry.clap_version.major, 1u);
  EXPECT_EQ(clap_entry.clap_version.minor, 2u);
  EXPECT_EQ(clap_entry.clap_version.revision, 2u);
  EXPECT_TRUE(clap_entry.init("/nowhere/Tova Lune.clap"));
  EXPECT_TRUE(clap_entry.init(nullptr));
  // One deinit follows two inits, and init must still succeed afterwards. The calls need not be
  // balanced, and neither a null nor an empty path is a reason to refuse.
  clap_entry.deinit();
  EXPECT_TRUE(clap_entry.init(""));
}

// The near misses, one with a trailing space and one a letter short, prove that the whole id is
// compared and not a prefix. A null id must get a null answer too.
TEST(ClapEntry, OffersOnlyThePluginFactory) {
  struct Case {
    const char* id;
    bool offered;
  };
  for (const Case& c : {Case{"clap.plugin-factory", true}, Case{"clap.plugin-factory-info-as-vst3/1", false},
                        Case{"clap.plugin-factory ", false}, Case{"clap.plugin-factor", false},
                        Case{"clap.preset-discovery-factory/2", false}, Case{"", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.id != nullptr ? c.id : "(null)");
    EXPECT_EQ(clap_entry.get_factory(c.id) != nullptr, c.offered);
  }
}

TEST(ClapFactory, DescribesOnePluginAtIndexZero) {
  const auto* factory = static_cast<const clap_plugin_factory_t*>(clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->get_plugin_count(factory), 1u);
  // Index 1 is the first one past the end and UINT32_MAX the largest possible, so the bound is
  // tested at both extremes.
  EXPECT_EQ(factory->get_plugin_descriptor(factory, 1), nullptr);
  EXPECT_EQ(factory->get_plugin_descriptor(factory, UINT32_MAX), nullptr);

  const clap_plugin_descriptor_t* d = factory->get_plugin_descriptor(factory, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->clap_version.major, 1u);
  EXPECT_EQ(d->clap_version.minor, 2u);
  EXPECT_EQ(d->clap_version.revision, 2u);
  EXPECT_STREQ(d->id, "com.brenwick.tovalune.daw-plugin");
  EXPECT_STREQ(d->name, "Tova Lune");
  EXPECT_STREQ(d->vendor, "Tova Lune");
  EXPECT_STREQ(d->url, TOVALUNE_PLUGIN_URL);
  // EXPECT_STREQ tells a null pointer from an empty string, so the unused addresses must point at
  // a real "".
  EXPECT_STREQ(d->manual_url, "");
  EXPECT_STREQ(d->support_url, "");
  EXPECT_STREQ(d->version, "0.1.0");
  EXPECT_STREQ(d->description, "把 DAW 的聲音送進 Tova Lune 合奏");
  std::vector<std::string> features;
  // The feature list carries no count and ends at a null pointer. Comparing whole vectors checks
  // the order as well as the contents.
  for (const char* const* f = d->features; *f != nullptr; ++f) features.emplace_back(*f);
  EXPECT_EQ(features, (std::vector<std::string>{"audio-effect", "stereo", "utility"}));
}

// Seams whose link is at `path` (or fails with `path`'s error).
TovaluneSeams link_at(Result<std::filesystem::path> path) {
  // The lambda holds its own copy of the result and returns a fresh copy on each call, so the seam
  // can be asked long after the argument is gone. The other seams keep their defaults.
  TovaluneSeams seams;
  seams.link_path = [path] { return path; };
  return seams;
}

// A factory whose instances link through a temporary home.
class ClapPluginTest : public ::testing::Test {
 protected:
  // Must stay declared before the factory: members are initialised in this order and the factory's
  // initialiser calls home.link(). Destruction runs in reverse, so the home also outlives the
  // factory.
  daw::testing::TempHome home;
  PluginFactory factory{link_at(home.link())};

  // Goes through the factory's C record, as a host would. The instance is not yet initialised and
  // belongs to the caller, who must destroy it; a refused id gives null.
  const clap_plugin_t* create(const char* id = PLUGIN_ID) {
    return factory.record()->create_plugin(factory.record(), mini_host(), id);
  }

  // A new instance, initialised; destroyed by the fixture.
  const clap_plugin_t* plugin() {
    // Created on first use and handed out again after that, so main_ports() looks at the same
    // instance that the test has changed.
    if (plugin_ == nullptr) {
      plugin_ = create();
      EXPECT_NE(plugin_, nullptr);
      EXPECT_TRUE(plugin_->init(plugin_));
    }
    return plugin_;
  }

  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the instance goes while its
    // factory and home still exist. It also runs after a failed ASSERT, and may meet an instance
    // that is still active.
    if (plugin_ != nullptr) plugin_->destroy(plugin_);
  }

  // The main input and output channel counts the instance reports.
  std::pair<uint32_t, uint32_t> main_ports() {
    const auto* ports = extension<clap_plugin_audio_ports_t>(plugin(), CLAP_EXT_AUDIO_PORTS);
    // Zeroed first, so a refused get leaves 0 channels, which matches none of the expected
    // layouts.
    clap_audio_port_info_t in{}, out{};
    EXPECT_TRUE(ports->get(plugin(), 0, true, &in));
    EXPECT_TRUE(ports->get(plugin(), 0, false, &out));
    return {in.channel_count, out.channel_count};
  }

  const clap_plugin_t* plugin_ = nullptr;
};

// The id must match in full and in case: one character more, one fewer, a bare prefix and the
// upper-case spelling are all refused.
TEST_F(ClapPluginTest, CreatesOnlyForItsExactId) {
  struct Case {
    const char* id;
    bool created;
  };
  for (const Case& c : {Case{"com.brenwick.tovalune.daw-plugin", true}, Case{"com.brenwick.tovalune.daw-plugin2", false},
                        Case{"com.brenwick.tovalune.daw-plugi", false}, Case{"com.brenwick.tovalune", false},
                        Case{"COM.BRENWICK.TOVALUNE.DAW-PLUGIN", false}, Case{"", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.id != nullptr ? c.id : "(null)");
    const clap_plugin_t* p = create(c.id);
    EXPECT_EQ(p != nullptr, c.created);
    if (p != nullptr) {
      EXPECT_STREQ(p->desc->id, PLUGIN_ID);
      // Destroyed without ever being initialised, a path the instance has to support.
      p->destroy(p);
    }
  }
  // The id is right here, so the missing host alone is the reason for the refusal.
  EXPECT_EQ(factory.record()->create_plugin(factory.record(), nullptr, PLUGIN_ID), nullptr);
}

TEST_F(ClapPluginTest, AnswersItsExtensionsAndNothingElse) {
  const auto* p = plugin();
  // The final id and the draft id must lead to the same extension pointer, so hosts that ask for
  // either get one behaviour.
  const void* configurable = p->get_extension(p, "clap.configurable-audio-ports/1");
  ASSERT_NE(configurable, nullptr);
  EXPECT_EQ(p->get_extension(p, "clap.configurable-audio-ports.draft1"), configurable);
  for (const char* id : {"clap.audio-ports", "clap.audio-ports-config", "clap.latency", "clap.params", "clap.state"}) {
    SCOPED_TRACE(id);
    EXPECT_NE(p->get_extension(p, id), nullptr);
  }
  // Lookalikes matter here: the configurable ports id without its suffix and the audio ports id
  // with a trailing space must both be unknown.
  for (const char* id : {"clap.gui", "clap.note-ports", "clap.audio-ports-config-info/1", "clap.configurable-audio-ports",
                         "clap.state-context/2", "clap.audio-ports ", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(p->get_extension(p, id), nullptr);
  }
  EXPECT_EQ(p->get_extension(p, nullptr), nullptr);

  EXPECT_EQ(extension<clap_plugin_latency_t>(p, CLAP_EXT_LATENCY)->get(p), 0u);
  const auto* params = extension<clap_plugin_params_t>(p, CLAP_EXT_PARAMS);
  EXPECT_EQ(params->count(p), 0u);
  clap_param_info_t info{};
  // With a count of 0 even index 0 is out of range.
  EXPECT_FALSE(params->get_info(p, 0, &info));
}

TEST_F(ClapPluginTest, ListsThreeLayoutsAndMainPortsThatPairInPlace) {
  const auto* p = plugin();
  const auto* configs = extension<clap_plugin_audio_ports_config_t>(p, CLAP_EXT_AUDIO_PORTS_CONFIG);
  ASSERT_EQ(configs->count(p), 3u);
  // Pairs of input and output channels in list order. There is no 2 in 1 out, which is why the
  // table further down refuses that pair.
  const uint32_t expected[3][2] = {{2, 2}, {1, 2}, {1, 1}};
  for (uint32_t i = 0; i < 3; ++i) {
    clap_audio_ports_config_t c{};
    ASSERT_TRUE(configs->get(p, i, &c));
    // Each layout's id equals its index, so the ids given to select below are also positions in
    // this list.
    EXPECT_EQ(c.id, i);
    EXPECT_EQ(c.input_port_count, 1u);
    EXPECT_EQ(c.output_port_count, 1u);
    EXPECT_TRUE(c.has_main_input);
    EXPECT_TRUE(c.has_main_output);
    EXPECT_EQ(c.main_input_channel_count, expected[i][0]);
    EXPECT_EQ(c.main_output_channel_count, expected[i][1]);
    EXPECT_STREQ(c.main_input_port_type, expected[i][0] == 2 ? "stereo" : "mono");
  }
  clap_audio_ports_config_t c{};
  EXPECT_FALSE(configs->get(p, 3, &c));

  const auto* ports = extension<clap_plugin_audio_ports_t>(p, CLAP_EXT_AUDIO_PORTS);
  for (bool is_input : {true, false}) {
    EXPECT_EQ(ports->count(p, is_input), 1u);
    clap_audio_port_info_t info{};
    ASSERT_TRUE(ports->get(p, 0, is_input, &info));
    EXPECT_EQ(info.id, 0u);
    // The pair is the id of the port in the other direction, and both main ports have id 0. This
    // tells the host that it may pass one buffer as input and output.
    EXPECT_EQ(info.in_place_pair, 0u);
    EXPECT_EQ(info.flags & CLAP_AUDIO_PORT_IS_MAIN, uint32_t{CLAP_AUDIO_PORT_IS_MAIN});
    // Nothing has been selected yet, so this is the default layout: 2 in, 2 out.
    EXPECT_EQ(info.channel_count, 2u);
    EXPECT_FALSE(ports->get(p, 1, is_input, &info));
  }
  EXPECT_TRUE(configs->select(p, 2));
  EXPECT_EQ(main_ports(), (std::pair<uint32_t, uint32_t>{1, 1}));
  // An unknown id is refused and the 1 in 1 out layout chosen just before stays.
  EXPECT_FALSE(configs->select(p, 3));
  EXPECT_EQ(main_ports(), (std::pair<uint32_t, uint32_t>{1, 1}));
}

// ---- configurable audio ports ----------------------------------------------------------

clap_audio_port_configuration_request_t in(uint32_t channels, uint32_t port = 0) {
  // Fields in order: is input, port index, channel count, port type, details. Every count other
  // than 1 is labelled stereo, so in(3) and out(0) carry a type that does not fit their count.
  return {true, port, channels, channels == 1 ? "mono" : "stereo", nullptr};
}
clap_audio_port_configuration_request_t out(uint32_t channels, uint32_t port = 0) {
  return {false, port, channels, channels == 1 ? "mono" : "stereo", nullptr};
}

// The expected results equal this rule: keep the last count named for each direction, then take
// the first of 2/2, 1/2, 1/1 that fits. So "1 out" skips the first two and lands on 1/1, while "2
// out" gives 2/2. A direction left out is not filled from the current layout: every case starts at
// 1/2, yet an empty list leads to 2/2.
TEST_F(ClapPluginTest, ConfigurablePortsFollowTheDecisionTable) {
  struct Case {
    const char* what;
    std::vector<clap_audio_port_configuration_request_t> requests;
    std::optional<std::pair<uint32_t, uint32_t>> layout;  // none: refused
  };
  const std::vector<Case> cases{
      {"no requests", {}, std::pair{2u, 2u}},
      {"2 in", {in(2)}, std::pair{2u, 2u}},
      {"1 in", {in(1)}, std::pair{1u, 2u}},
      {"2 out", {out(2)}, std::pair{2u, 2u}},
      {"1 out", {out(1)}, std::pair{1u, 1u}},
      {"2 in 2 out", {in(2), out(2)}, std::pair{2u, 2u}},
      {"1 in 2 out", {in(1), out(2)}, std::pair{1u, 2u}},
      {"1 out 1 in", {out(1), in(1)}, std::pair{1u, 1u}},
      {"2 in 1 out", {in(2), out(1)}, std::nullopt},
      {"last request per direction wins", {out(2), out(1)}, std::pair{1u, 1u}},
      {"an earlier refusable count is replaced", {in(2), out(1), in(1)}, std::pair{1u, 1u}},
      {"3 in", {in(3)}, std::nullopt},
      {"0 out", {out(0)}, std::nullopt},
      {"port 1 refuses even beside a fitting request", {in(1), out(2), out(2, 1)}, std::nullopt},
      {"input port 1", {in(2, 1)}, std::nullopt},
  };
  const auto* p = plugin();
  const auto* ports = extension<clap_plugin_configurable_audio_ports_t>(p, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS);
  const auto* configs = extension<clap_plugin_audio_ports_config_t>(p, CLAP_EXT_AUDIO_PORTS_CONFIG);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Start from layout 1 so that a refusal's "nothing changed" shows.
    ASSERT_TRUE(configs->select(p, 1));
    const auto count = static_cast<uint32_t>(c.requests.size());
    // The query and the change below must give the same answer for the same requests; only the
    // second may alter the ports.
    EXPECT_EQ(ports->can_apply_configuration(p, c.requests.data(), count), c.layout.has_value());
    EXPECT_EQ(main_ports(), (std::pair<uint32_t, uint32_t>{1, 2})) << "can_apply_configuration changed the layout";
    EXPECT_EQ(ports->apply_configuration(p, c.requests.data(), count), c.layout.has_value());
    // A refused case expects the 1 in 2 out that the loop selected at its start.
    EXPECT_EQ(main_ports(), c.layout.value_or(std::pair{1u, 2u}));
  }
  // A null list counts as empty, whatever count comes with it.
  ASSERT_TRUE(configs->select(p, 2));
  // Starting from 1 in 1 out makes the effect visible: the null list has to move the ports to 2/2.
  // The count of 5 must not lead to reading through the null pointer.
  EXPECT_TRUE(ports->can_apply_configuration(p, nullptr, 5));
  EXPECT_TRUE(ports->apply_configuration(p, nullptr, 5));
  EXPECT_EQ(main_ports(), (std::pair<uint32_t, uint32_t>{2, 2}));
}

TEST_F(ClapPluginTest, PortsStayFixedWhileActive) {
  const auto* p = plugin();
  const auto* ports = extension<clap_plugin_configurable_audio_ports_t>(p, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS);
  const auto* configs = extension<clap_plugin_audio_ports_config_t>(p, CLAP_EXT_AUDIO_PORTS_CONFIG);
  ASSERT_TRUE(p->activate(p, 48000, 1, 256));
  const auto mono = std::vector{in(1), out(1)};
  // The query refuses as well, although the same requests fit a listed layout. They succeed after
  // deactivate, which shows that being active was the only obstacle.
  EXPECT_FALSE(ports->can_apply_configuration(p, mono.data(), 2));
  EXPECT_FALSE(ports->apply_configuration(p, mono.data(), 2));
  EXPECT_FALSE(configs->select(p, 2));
  EXPECT_EQ(main_ports(), (std::pair<uint32_t, uint32_t>{2, 2}));
  p->deactivate(p);
  EXPECT_TRUE(ports->apply_configuration(p, mono.data(), 2));
  EXPECT_EQ(main_ports(), (std::pair<uint32_t, uint32_t>{1, 1}));
}

// ---- processing ---------------------------------------------------------------------------

std::vector<float> ramp(uint32_t frames, float scale) {
  std::vector<float> v(frames);
  // Counting from i + 1 keeps the first sample off zero, and neighbouring samples differ, so
  // silence or a shifted copy cannot pass for the ramp. With scale 0.001 and 128 frames it runs
  // from 0.001 to 0.128.
  for (uint32_t i = 0; i < frames; ++i) v[i] = scale * static_cast<float>(i + 1);
  return v;
}

TEST_F(ClapPluginTest, MonoInStereoOutReachesInitialize) {
  const auto* p = plugin();
  const auto request = std::vector{in(1), out(2)};
  ASSERT_TRUE(extension<clap_plugin_configurable_audio_ports_t>(p, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS)
                  ->apply_configuration(p, request.data(), 2));
  // The layout has to be applied before this call, since ports are fixed while the instance is
  // active.
  ASSERT_TRUE(p->activate(p, 44100, 32, 128));
  ASSERT_TRUE(p->start_processing(p));
  TestPort input(1, 128);
  input.channels[0] = ramp(128, 0.001f);
  // The assignment above gives the vector new storage, so the channel pointer must be set again or
  // the plug-in would read the old one.
  input.pointers[0] = input.channels[0].data();
  TestPort output(2, 128, 9.0f);
  {
    // The braces end the realtime scope before the comparisons, so it covers just the process
    // call.
    rt::RealtimeScope audio_thread;
    process_block(p, &input, &output, 128);
  }
  // The core copies channel 0 over channel 1 only when initialize was told of
  // one input channel: both outputs carry the mono input.
  EXPECT_EQ(output.channels[0], input.channels[0]);
  EXPECT_EQ(output.channels[1], input.channels[0]);
  p->stop_processing(p);
  p->deactivate(p);
}

TEST_F(ClapPluginTest, ProcessCopiesTheInputIntoTheOutputsAndMapsTheStatus) {
  const auto* p = plugin();
  // Never deactivated in this test; TearDown destroys the instance while it is active.
  ASSERT_TRUE(p->activate(p, 48000, 1, 64));
  TestPort input(2, 64);
  input.channels[0] = ramp(64, 0.01f);
  // The opposite sign makes the channels differ, so swapped or duplicated channels would fail the
  // comparison.
  input.channels[1] = ramp(64, -0.01f);
  for (int c = 0; c < 2; ++c) input.pointers[c] = input.channels[c].data();
  // Filled with 5 so that an output left untouched is not mistaken for a copy.
  TestPort output(2, 64, 5.0f);
  // Runs one block of 64 frames inside a realtime scope. A null argument stands for a missing
  // port.
  const auto block = [&](TestPort* i, TestPort* o) {
    rt::RealtimeScope audio_thread;
    return process_block(p, i, o, 64);
  };

  // The link is open: the host is asked to keep calling even in silence.
  EXPECT_EQ(block(&input, &output), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(output.channels, input.channels);

  // In place: the same buffers in and out stay as they are.
  EXPECT_EQ(block(&input, &input), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(input.channels[0], ramp(64, 0.01f));

  // No input port, or one without 32-bit data: the outputs start silent.
  EXPECT_EQ(block(nullptr, &output), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(output.channels[0], std::vector<float>(64, 0.0f));
  // The block before left this channel at zero. Without the refill the next check would pass even
  // if nothing cleared the output.
  std::fill(output.channels[1].begin(), output.channels[1].end(), 5.0f);
  // The port itself remains and only its 32-bit data is gone, which must be handled like a missing
  // input.
  input.buffer.data32 = nullptr;
  EXPECT_EQ(block(&input, &output), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(output.channels[1], std::vector<float>(64, 0.0f));

  // No output port or no 32-bit output data: no channels to pass, no crash; the
  // core asks for nothing then.
  EXPECT_EQ(block(&input, nullptr), CLAP_PROCESS_CONTINUE_IF_NOT_QUIET);
  // From here neither port has 32-bit data, as the input lost its own above. The status differs
  // from the earlier blocks although the link has not changed.
  output.buffer.data32 = nullptr;
  EXPECT_EQ(block(&input, &output), CLAP_PROCESS_CONTINUE_IF_NOT_QUIET);
}

TEST_F(ClapPluginTest, WithoutTheLinkTheHostMayStopInSilence) {
  // A link path that cannot be had: the core passes through and asks for nothing.
  PluginFactory no_link{link_at(fail("no home folder"))};
  // This instance comes from a local factory that the fixture does not know, so the test destroys
  // it itself, before the factory goes out of scope.
  const clap_plugin_t* p = no_link.record()->create_plugin(no_link.record(), mini_host(), PLUGIN_ID);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->init(p));
  ASSERT_TRUE(p->activate(p, 48000, 1, 64));
  TestPort input(2, 64, 0.25f);
  TestPort output(2, 64);
  {
    rt::RealtimeScope audio_thread;
    EXPECT_EQ(process_block(p, &input, &output, 64), CLAP_PROCESS_CONTINUE_IF_NOT_QUIET);
  }
  // Losing the link must not cost the user the sound: the 0.25 input still reaches both outputs.
  EXPECT_EQ(output.channels, input.channels);
  EXPECT_EQ(tovalune_of(p).state()->link_status(), LinkStatus::file_unavailable);
  p->deactivate(p);
  p->destroy(p);
}

TEST_F(ClapPluginTest, DestroyWithoutDeactivateGivesTheLinkBack) {
  // A second opening of the same link file. Its mapping does not depend on the plug-in, so the
  // header can still be read after the instance is destroyed.
  auto observer = daw::daw_link_open(home.link());
  const clap_plugin_t* p = create();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->init(p));
  ASSERT_TRUE(p->activate(p, 48000, 1, 256));
  ASSERT_TRUE(observer) << observer.error().full();
  const auto& header = observer->mapping.header();
  // Taken while the instance exists, because tovalune_of(p) cannot be used after destroy. It must
  // not be 0, the value that the header holds once the link is given back.
  const std::uint64_t token = tovalune_of(p).link_token();
  ASSERT_NE(token, 0u);
  // The claim happens in the background some time after activate, so the test polls every 10 ms
  // and goes on as soon as the token appears. The 20 s only bound a failing run.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (header.plugin_token.load() != token && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(header.plugin_token.load(), token) << "the Ticker never claimed the link";
  p->destroy(p);
  // Read at once, without polling: destroy must have cleared the token and the heartbeat by the
  // time it returns.
  EXPECT_EQ(header.plugin_token.load(), 0u);
  EXPECT_EQ(header.plugin_heartbeat_ms.load(), 0u);
}

// ---- state ----------------------------------------------------------------------------------

constexpr std::string_view DEFAULT_STATE = R"({"editor-state":"{\"size\":[340,150]}"})";

TEST_F(ClapPluginTest, StateSavesThroughPartialWrites) {
  const auto* p = plugin();
  const auto* state = extension<clap_plugin_state_t>(p, CLAP_EXT_STATE);
  TestOStream whole;
  ASSERT_TRUE(state->save(p, &whole.stream));
  EXPECT_EQ(whole.bytes, DEFAULT_STATE);
  TestOStream trickle;
  // The default state is 39 bytes long, so at three bytes a time it takes thirteen writes, and the
  // joined bytes must equal those of the unrestricted stream.
  trickle.step = 3;
  ASSERT_TRUE(state->save(p, &trickle.stream));
  EXPECT_EQ(trickle.bytes, DEFAULT_STATE);

  TestOStream failing;
  failing.step = 3;
  // Two writes of three bytes fall far short of the 39, so the failure comes in the middle of the
  // document and save must report it.
  failing.fail_after = 2;
  EXPECT_FALSE(state->save(p, &failing.stream));
  TestOStream stalled;
  // A stream that makes no progress has to end the save with false; retrying without limit would
  // hang the host.
  stalled.stall = true;
  EXPECT_FALSE(state->save(p, &stalled.stream));
}

TEST_F(ClapPluginTest, StateLoadsThroughPartialReadsUpToTheCap) {
  const auto* p = plugin();
  const auto* state = extension<clap_plugin_state_t>(p, CLAP_EXT_STATE);
  // The size is observed from outside by saving again, so each check here also goes through save.
  const auto saved = [&] {
    TestOStream o;
    EXPECT_TRUE(state->save(p, &o.stream));
    return o.bytes;
  };
  // Differs from the default 340 by 150, so the later checks can tell a size that was kept from
  // one that was reset.
  const std::string big = R"({"editor-state":"{\"size\":[500,200]}"})";
  TestIStream trickle(big, 5);
  ASSERT_TRUE(state->load(p, &trickle.stream));
  EXPECT_EQ(saved(), big);

  // A read that fails midway: refused, the size kept.
  TestIStream failing(R"({"editor-state":"{\"size\":[640,480]}"})", 8);
  failing.fail_after = 2;
  EXPECT_FALSE(state->load(p, &failing.stream));
  EXPECT_EQ(saved(), big);

  // Up to 64 KiB is read, one byte more is refused.
  const auto padded = [](std::size_t total) {
    // Leading spaces are valid JSON whitespace, so only the length changes. With the body at the
    // very end, a load that stopped early would miss it. For 65536 bytes this makes 65497 spaces
    // before the 39 of the body.
    const std::string body = R"({"editor-state":"{\"size\":[700,300]}"})";
    return std::string(total - body.size(), ' ') + body;
  };
  TestIStream over(padded(MAX_STATE_BYTES + 1), 1000);
  // The document would be valid if read in full, so its length alone causes the refusal, and the
  // size from before stays.
  EXPECT_FALSE(state->load(p, &over.stream));
  EXPECT_EQ(saved(), big);
  TestIStream at_cap(padded(MAX_STATE_BYTES), 1000);
  EXPECT_TRUE(state->load(p, &at_cap.stream));
  EXPECT_EQ(saved(), R"({"editor-state":"{\"size\":[700,300]}"})");
}

// Unusable content is not a stream error: load answers true and leaves the size alone, whereas a
// failed read or too many bytes answers false.
TEST_F(ClapPluginTest, DamagedStateIsAcceptedAndKeepsTheSize) {
  const auto* p = plugin();
  const auto* state = extension<clap_plugin_state_t>(p, CLAP_EXT_STATE);
  // Among the cases are an inner document that breaks off, an object where a string is expected, a
  // negative width, an unknown key and a byte that is not valid UTF-8. All of them share one
  // instance, so a case that changed the size would also show in those after it.
  for (const char* damaged : {"", "not json", "[1,2]", R"({"editor-state":"{\"size\":[1,2"})",
                              R"({"editor-state":{"size":[500,200]}})", R"({"editor-state":"{\"size\":[-1,5]}"})",
                              R"({"other":"{\"size\":[500,200]}"})", "{\"editor-state\":\"\xff\"}"}) {
    SCOPED_TRACE(damaged);
    TestIStream s(damaged, 4);
    EXPECT_TRUE(state->load(p, &s.stream));
    TestOStream o;
    ASSERT_TRUE(state->save(p, &o.stream));
    EXPECT_EQ(o.bytes, DEFAULT_STATE);
  }
  // Without a stream there is nothing to read or write, so both calls answer false, unlike the
  // empty stream above, which loads.
  EXPECT_FALSE(state->load(p, nullptr));
  EXPECT_FALSE(state->save(p, nullptr));
}

}  // namespace
}  // namespace tova::plugin::clap
