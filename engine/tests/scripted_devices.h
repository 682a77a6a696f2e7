/*
 * Answers device queries from a public vector, with a device's index as its id. A test fills the
 * vector, often through the duplex, input_only and output_only helpers, and sets defaults and
 * failure flags directly; queries read them at call time, so a change shows in the next answer.
 * Control ends at start_streams, which keeps the requested pair and fails, so callers can be
 * followed up to their choice of streams but no further.
 */
#pragma once

// A DeviceLibrary played from a script: a device set with names, directions,
// ranges and default configurations, any read of which can be made to fail.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/audio/device_library.h"

namespace tova::testing {

struct ScriptedDevice {
  std::string name;
  DeviceDirection direction = DeviceDirection::duplex;
  std::vector<RateRange> in_ranges;
  std::vector<RateRange> out_ranges;
  std::optional<DeviceConfig> in_config;
  std::optional<DeviceConfig> out_config;
  // Takes precedence over name_reads_left, which does not count down while this is set.
  bool name_fails = false;
  // The name reads this many times, then fails (a device unplugged meanwhile).
  std::optional<int> name_reads_left;
  // Another program's streams (a JACK client that is no hardware).
  bool program = false;
};

// A device that records and plays at the given rates.
inline ScriptedDevice duplex(std::string name, std::uint16_t ins = 2, std::uint16_t outs = 2,
                             std::uint32_t rate = 48000, SampleFormat f = SampleFormat::f32) {
  // The ranges stay 44100 to 48000 whatever rate is passed: a rate of 96000 changes only the
  // default configurations. A test that needs other ranges sets them on the returned device.
  return ScriptedDevice{std::move(name), DeviceDirection::duplex, {{44100, 48000}}, {{44100, 48000}},
                        DeviceConfig{rate, ins, f}, DeviceConfig{rate, outs, f}, false, std::nullopt};
}
inline ScriptedDevice input_only(std::string name, std::uint16_t ins = 1, std::uint32_t rate = 48000,
                                 SampleFormat f = SampleFormat::f32) {
  return ScriptedDevice{std::move(name), DeviceDirection::input, {{44100, 48000}}, {},
                        DeviceConfig{rate, ins, f}, std::nullopt, false, std::nullopt};
}
inline ScriptedDevice output_only(std::string name, std::uint16_t outs = 2, std::uint32_t rate = 48000,
                                  SampleFormat f = SampleFormat::f32) {
  return ScriptedDevice{std::move(name), DeviceDirection::output, {}, {{44100, 48000}}, std::nullopt,
                        DeviceConfig{rate, outs, f}, false, std::nullopt};
}

class ScriptedLibrary final : public DeviceLibrary {
 public:
  std::string api = "ALSA";
  // Erasing or inserting an entry shifts the ids after it, including those held in default_in and
  // default_out.
  std::vector<ScriptedDevice> devices;  // id = index
  std::optional<DeviceId> default_in;
  std::optional<DeviceId> default_out;
  bool enumerate_fails = false;

  std::string api_name() const override { return api; }
  Result<std::vector<DeviceId>> enumerate() override {
    if (enumerate_fails) return fail("enumeration failed");
    std::vector<DeviceId> ids;
    for (DeviceId i = 0; i < devices.size(); ++i) ids.push_back(i);
    return ids;
  }
  Result<std::string> name(DeviceId id) override {
    // An id past the end makes at() throw std::out_of_range instead of returning an error; the
    // other queries by id do the same.
    auto& d = devices.at(id);
    if (d.name_fails) return fail("name unreadable");
    if (d.name_reads_left) {
      // Starting from 1, the first read succeeds and leaves 0; later reads fail and the count
      // stays at 0.
      if (*d.name_reads_left == 0) return fail("device gone");
      --*d.name_reads_left;
    }
    return d.name;
  }
  Result<DeviceDirection> direction(DeviceId id) override { return devices.at(id).direction; }
  Result<std::vector<RateRange>> supported_ranges(DeviceId id, StreamDirection d) override {
    const auto& dev = devices.at(id);
    const bool has = fits(dev.direction, d);
    // A direction the device does not have gives an empty list, not an error, even if ranges were
    // filled in for it.
    if (!has) return std::vector<RateRange>{};
    return d == StreamDirection::input ? dev.in_ranges : dev.out_ranges;
  }
  Result<DeviceConfig> default_config(DeviceId id, StreamDirection d) override {
    const auto& dev = devices.at(id);
    // Goes by the stored configuration alone and not by the device's direction, so a direction
    // fails here exactly when its configuration is empty.
    const auto& c = d == StreamDirection::input ? dev.in_config : dev.out_config;
    if (!c) return fail("no default configuration");
    return *c;
  }
  bool is_program(DeviceId id) override { return devices.at(id).program; }
  std::optional<DeviceId> default_device(StreamDirection d) override {
    return d == StreamDirection::input ? default_in : default_out;
  }
  Result<std::unique_ptr<StreamHandle>> start_streams(const OpenPlan&, const StreamPair& pair,
                                                      std::unique_ptr<InputCallback>,
                                                      std::unique_ptr<OutputCallback>) override {
    // Stored before the failure is returned, so a test can check the pair after the failed start;
    // a later call overwrites it.
    last_spec = pair;
    return fail("scripted devices do not stream");
  }
  std::optional<StreamPair> last_spec;
};

}  // namespace tova::testing
