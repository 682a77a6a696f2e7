#pragma once

// Which device records and which plays, and at which rate: the system backend's
// choices over a DeviceLibrary, each explained in a line of the engine's log.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "engine/src/audio/backend.h"
#include "engine/src/audio/device_library.h"

namespace tova {

// Found(device) or NotFound(the text shown to the member).
using DeviceChoice = tl::expected<DeviceHandle, std::string>;

// [control-thread] Holds no state of its own: every call asks the library afresh.
class DeviceChooser {
 public:
  DeviceChooser(DeviceLibrary& library, AudioLog& log) : library_(library), log_(log) {}

  // The rate to open `id` at in direction `d`: the wanted rate when a range holds
  // it, else the default rate when it is 48 or 44.1 kHz, else 48 kHz, else
  // 44.1 kHz; none when the device offers neither (or its ranges cannot be read).
  std::optional<std::uint32_t> pick_rate(DeviceId id, StreamDirection d, std::optional<std::uint32_t> wanted);

  // Records and plays at 48 or 44.1 kHz, duplex, and not virtual.
  bool is_interface(DeviceId id);

  // Every device whose name reads and names no generic driver and which is no
  // other program's streams, in system order.
  [[nodiscard]] Result<std::vector<DeviceHandle>> candidate_devices();

  // The device for direction `d`: the wanted name when given and usable, else the
  // automatic choice. Never fails otherwise than with NotFound's text.
  DeviceChoice choose_device(const std::optional<std::string>& wanted, StreamDirection d);

  // The name, or none when it cannot be read.
  std::optional<std::string> name_of(DeviceId id);
  bool direction_fits(DeviceId id, StreamDirection d);

 private:
  std::optional<DeviceHandle> by_name(const std::string& wanted, StreamDirection d);
  std::optional<DeviceHandle> automatic_output();
  DeviceChoice automatic_input();
  std::optional<DeviceHandle> interface_matching_default_input(const std::vector<DeviceHandle>& interfaces);
  std::optional<DeviceHandle> interface_like_input(const std::vector<DeviceHandle>& candidates);
  bool usable(DeviceId id, StreamDirection d) { return pick_rate(id, d, std::nullopt).has_value(); }

  DeviceLibrary& library_;
  AudioLog& log_;
};

// [any-thread] "輸入" or "輸出".
const char* direction_word(StreamDirection d) noexcept;

}  // namespace tova
