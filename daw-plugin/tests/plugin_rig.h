#pragma once

// Test support for the plug-in object in one process: a temporary home whose
// link file every instance opens, a manual clock, and the app's side played by
// the test through its own mapping of the file (claims and rings of the library).

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/rt/clock.h"
#include "daw-link/src/lib/header.h"
#include "daw-link/src/lib/link_file.h"
#include "daw-link/tests/temp_home.h"
#include "daw-plugin/src/core/tovalune.h"
#include "daw-plugin/tests/stepped_wait.h"

namespace tova::plugin::testing {

// The seams of an instance that opens `path`, on `clock`, pausing on `wait`.
inline TovaluneSeams seams_for(std::filesystem::path path, std::shared_ptr<const Clock> clock,
                               std::shared_ptr<TickerWait> wait) {
  TovaluneSeams s;
  s.link_path = [path = std::move(path)]() -> Result<std::filesystem::path> { return path; };
  s.clock = std::move(clock);
  s.ticker_wait = std::move(wait);
  return s;
}

struct Rig {
  daw::testing::TempHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // The app's end: a mapping of its own and a token.
  daw::OpenedLink app = *daw::daw_link_open(home.link());

  daw::DawLinkHeader& header() { return app.mapping.header(); }
  daw::DawLinkFile& file() { return app.mapping.file(); }
  std::uint64_t now_ms() const { return daw::wall_ms(clock->wall_now()); }
  // The app's heartbeat pass (claims the app side the first time).
  void app_beat() { (void)daw::claim_app_side(header(), app.token, now_ms()); }
  // The app writes `frames` frames of (left, right) into the return ring.
  void app_return(std::uint32_t frames, float left, float right) {
    std::vector<float> v(2 * std::size_t{frames});
    for (std::uint32_t i = 0; i < frames; ++i) {
      v[2 * i] = left;
      v[2 * i + 1] = right;
    }
    ASSERT_EQ(daw::ring_write(daw::return_ring(file()), v), frames);
  }
  // The app takes everything waiting in the send ring.
  std::vector<float> app_take() {
    const daw::RingRef send = daw::send_ring(file());
    std::vector<float> v(2 * daw::ring_pending(send.write.load(), send.read.load()));
    v.resize(2 * daw::ring_read(send, v));
    return v;
  }
};

// One plug-in instance on the rig, its Ticker stepped by hand.
struct Instance {
  explicit Instance(Rig& rig) : Instance(rig, rig.home.link()) {}
  Instance(Rig& rig, std::filesystem::path path) : plugin(seams_for(std::move(path), rig.clock, wait)) {}
  std::shared_ptr<SteppedWait> wait = std::make_shared<SteppedWait>();
  Tovalune plugin;

  LinkStatus status() const { return plugin.state()->link_status(); }
  // initialize, then the first Ticker cycle.
  bool start(std::optional<std::uint32_t> inputs = 2, double rate = 48000.0, std::uint32_t max_block = 512) {
    const std::uint64_t before = wait->cycles();
    return plugin.initialize(inputs, rate, max_block) && wait->wait_cycles(before + 1);
  }
};

// A block of `channels` channels of `frames` samples; channel c, frame i holds
// (c + 1) × (i + 1) × sign, values exact in f32 under the tests' additions.
struct Block {
  Block(std::size_t channels, std::uint32_t frames, float sign = 1.0f) : data(channels) {
    for (std::size_t c = 0; c < channels; ++c) {
      data[c].resize(frames);
      for (std::uint32_t i = 0; i < frames; ++i) data[c][i] = sign * static_cast<float>((c + 1) * (i + 1));
    }
    for (auto& ch : data) pointers.push_back(ch.data());
  }
  std::span<float* const> channels() const { return pointers; }

  std::vector<std::vector<float>> data;
  std::vector<float*> pointers;
};

}  // namespace tova::plugin::testing
