// A minimal CLAP host as its own program, for the end-to-end test: loads a CLAP
// file, activates its plug-in at 48000 Hz with 256-frame blocks and feeds it a
// stereo sine in real time for the given seconds, then reports on one line
//
//   blocks <processed> returned <blocks whose output was the input plus a constant>
//   added <that constant, from the last such block>
//
// and exits 0; any failure is one line on standard error and exit code 1.
#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <clap/entry.h>
#include <clap/plugin-factory.h>

#include "daw-plugin/tests/mini_host.h"

namespace {

using tova::plugin::testing::TestPort;

int fail(const std::string& why) {
  std::fprintf(stderr, "clap_mini_host: %s\n", why.c_str());
  return 1;
}

// The amount by which the whole block's output exceeds its input, when it is
// the same (within rounding) on every sample of both channels.
bool constant_added(const TestPort& in, const TestPort& out, std::uint32_t frames, float& added) {
  added = out.channels[0][0] - in.channels[0][0];
  if (std::fabs(added) < 1e-4f) return false;
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      if (std::fabs(out.channels[c][i] - in.channels[c][i] - added) > 1e-4f) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: clap_mini_host <file.clap> <seconds>");
  const std::string path = argv[1];
  const double seconds = std::atof(argv[2]);
  constexpr std::uint32_t RATE = 48000;
  constexpr std::uint32_t FRAMES = 256;

  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fail(std::string("dlopen: ") + ::dlerror());
  const auto* entry = static_cast<const clap_plugin_entry_t*>(::dlsym(module, "clap_entry"));
  if (entry == nullptr) return fail("no clap_entry");
  if (!entry->init(path.c_str())) return fail("init refused");
  const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
  if (factory == nullptr || factory->get_plugin_count(factory) != 1) return fail("no factory with one plug-in");
  const auto* descriptor = factory->get_plugin_descriptor(factory, 0);
  const clap_plugin_t* plugin = factory->create_plugin(factory, tova::plugin::testing::mini_host(), descriptor->id);
  if (plugin == nullptr || !plugin->init(plugin)) return fail("no plug-in");
  if (!plugin->activate(plugin, RATE, 1, FRAMES) || !plugin->start_processing(plugin)) return fail("no activation");

  TestPort in(2, FRAMES);
  TestPort out(2, FRAMES);
  const auto blocks = static_cast<std::uint64_t>(seconds * RATE / FRAMES);
  std::uint64_t returned = 0;
  float added = 0.0f;
  double phase = 0.0;
  const auto block_time = std::chrono::nanoseconds(std::uint64_t{FRAMES} * 1'000'000'000 / RATE);
  auto next = std::chrono::steady_clock::now();
  for (std::uint64_t b = 0; b < blocks; ++b) {
    for (std::uint32_t i = 0; i < FRAMES; ++i) {
      const auto s = static_cast<float>(0.5 * std::sin(phase));
      in.channels[0][i] = s;
      in.channels[1][i] = -s;
      phase += 2.0 * M_PI * 440.0 / RATE;
    }
    tova::plugin::testing::process_block(plugin, &in, &out, FRAMES);
    float a = 0.0f;
    if (constant_added(in, out, FRAMES, a)) {
      ++returned;
      added = a;
    }
    next += block_time;
    std::this_thread::sleep_until(next);
  }
  plugin->stop_processing(plugin);
  plugin->deactivate(plugin);
  plugin->destroy(plugin);
  entry->deinit();
  std::printf("blocks %llu returned %llu added %.6f\n", static_cast<unsigned long long>(blocks),
              static_cast<unsigned long long>(returned), static_cast<double>(added));
  return 0;
}
