/*
 * Picks the device to record from or play to by querying the DeviceLibrary, and logs why.
 * choose_device tries the wanted name first and then an automatic search; an empty optional from
 * one step means the next is tried. Every device it returns has passed usable, which is pick_rate
 * without a wanted rate, so 48 or 44.1 kHz was on offer when it was asked. Names and ranges are
 * read again at each step, and a failed read only rules out that device.
 */
#include "engine/src/audio/device_choice.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/src/audio/device_names.h"

namespace tova {

const char* direction_word(StreamDirection d) noexcept { return d == StreamDirection::output ? "輸出" : "輸入"; }

std::optional<std::string> DeviceChooser::name_of(DeviceId id) {
  auto name = library_.name(id);
  if (!name) return std::nullopt;
  return std::move(*name);
}

bool DeviceChooser::direction_fits(DeviceId id, StreamDirection d) {
  const auto dir = library_.direction(id);
  // A direction that cannot be read counts as not fitting.
  return dir && fits(*dir, d);
}

std::optional<std::uint32_t> DeviceChooser::pick_rate(DeviceId id, StreamDirection d, std::optional<std::uint32_t> wanted) {
  const auto ranges = library_.supported_ranges(id, d);
  if (!ranges || ranges->empty()) return std::nullopt;
  const auto any_holds = [&](std::uint32_t rate) {
    return std::any_of(ranges->begin(), ranges->end(), [&](const RateRange& r) { return r.contains(rate); });
  };
  const auto config = library_.default_config(id, d);
  // A wanted rate that no range holds is dropped without a word.
  if (wanted && any_holds(*wanted)) return *wanted;
  // The default rate must also lie in a supported range. With a range of 44100 to 96000, a default
  // of 44100 is kept, while a default of 96000 is passed over and 48000 is returned below. An
  // unreadable default only loses this preference.
  if (config && (config->rate == 48000 || config->rate == 44100) && any_holds(config->rate)) return config->rate;
  if (any_holds(48000)) return 48000;
  if (any_holds(44100)) return 44100;
  return std::nullopt;
}

bool DeviceChooser::is_interface(DeviceId id) {
  if (!usable(id, StreamDirection::input) || !usable(id, StreamDirection::output)) return false;
  const auto name = name_of(id);
  if (!name) return false;
  const auto dir = library_.direction(id);
  // Usable rates both ways are not enough: the library must also report the device as duplex.
  return dir && *dir == DeviceDirection::duplex && !is_virtual_device(*name);
}

Result<std::vector<DeviceHandle>> DeviceChooser::candidate_devices() {
  auto all = library_.enumerate();
  if (!all) return tl::unexpected(all.error());
  std::vector<DeviceHandle> out;
  for (const DeviceId id : *all) {
    const auto name = name_of(id);
    // A device whose name cannot be read is left out; only a failed enumeration fails the whole
    // list.
    if (name && !is_generic_driver(*name) && !library_.is_program(id)) out.push_back(DeviceHandle{id, false});
  }
  return out;
}

DeviceChoice DeviceChooser::choose_device(const std::optional<std::string>& wanted, StreamDirection d) {
  std::optional<DeviceHandle> found;
  if (wanted) found = by_name(*wanted, d);
  if (!found && d == StreamDirection::output) found = automatic_output();
  // automatic_input runs only here, when an input is sought and no named device was found; for
  // output, automatic_output has already failed by now.
  DeviceChoice choice = found ? DeviceChoice(*found)
                        : d == StreamDirection::output
                            ? tl::unexpected(std::string(
                                  "找不到可用的輸出裝置(要支援 48 或 44.1 kHz;藍牙耳機常常不行,請接耳機或喇叭)"))
                            : automatic_input();
  if (!choice) return choice;
  const std::string name = name_of(choice->id).value_or("");
  // Silent when the chosen name contains the wanted text, since the member got what was asked for.
  if (!(wanted && name.find(*wanted) != std::string::npos)) {
    log_.write(fmt::format("{}裝置:自動挑了「{}」\n", direction_word(d), name));
  }
  return choice;
}

std::optional<DeviceHandle> DeviceChooser::by_name(const std::string& wanted, StreamDirection d) {
  // All devices, generic drivers included: a member may name one on purpose.
  const auto all = library_.enumerate();
  // Without a list to search, the fallback goes unlogged here.
  if (!all || all->empty()) return std::nullopt;
  for (const DeviceId id : *all) {
    const auto name = name_of(id);
    if (!name || !direction_fits(id, d) || name->find(wanted) == std::string::npos) continue;
    // The first device matching by name and direction settles the search: if it has no usable
    // rate, later matches are not tried.
    if (!usable(id, d)) {
      log_.write(fmt::format("裝置「{}」不支援 48 kHz 也不支援 44.1 kHz,改用自動挑的\n", wanted));
      return std::nullopt;
    }
    return DeviceHandle{id, false};
  }
  log_.write(fmt::format("找不到裝置「{}」(沒插上?),改用自動挑的\n", wanted));
  return std::nullopt;
}

std::optional<DeviceHandle> DeviceChooser::automatic_output() {
  // The system default is taken even when its name is virtual or generic; those filters apply only
  // to the scan below.
  if (const auto def = library_.default_device(StreamDirection::output)) {
    if (name_of(*def) && direction_fits(*def, StreamDirection::output) && usable(*def, StreamDirection::output)) {
      return DeviceHandle{*def, true};
    }
  }
  if (const auto candidates = candidate_devices()) {
    for (const DeviceHandle& h : *candidates) {
      const auto name = name_of(h.id);
      if (name && direction_fits(h.id, StreamDirection::output) && usable(h.id, StreamDirection::output) &&
          !is_virtual_device(*name)) {
        return h;
      }
    }
  }
  return std::nullopt;
}

DeviceChoice DeviceChooser::automatic_input() {
  const auto candidates = candidate_devices();
  // A failed enumeration skips the interface steps and the last scan, but the system default is
  // still tried.
  if (candidates) {
    std::vector<DeviceHandle> interfaces;
    for (const DeviceHandle& h : *candidates) {
      if (is_interface(h.id)) interfaces.push_back(h);
    }
    if (const auto h = interface_matching_default_input(interfaces)) return *h;
    // Reached with a single interface, or with several when none matches the default input; system
    // order then decides.
    if (!interfaces.empty()) return interfaces.front();
    if (const auto h = interface_like_input(*candidates)) return *h;
  }
  if (const auto def = library_.default_device(StreamDirection::input)) {
    if (name_of(*def) && direction_fits(*def, StreamDirection::input) && usable(*def, StreamDirection::input)) {
      return DeviceHandle{*def, false};
    }
  }
  if (candidates) {
    for (const DeviceHandle& h : *candidates) {
      const auto name = name_of(h.id);
      if (name && direction_fits(h.id, StreamDirection::input) && usable(h.id, StreamDirection::input) &&
          !is_virtual_device(*name)) {
        return h;
      }
    }
  }
  return tl::unexpected(fmt::format(
      "找不到可用的{}裝置(要支援 48 或 44.1 kHz;藍牙耳機常常不行,請用錄音介面或有線耳機)", direction_word(StreamDirection::input)));
}

std::optional<DeviceHandle> DeviceChooser::interface_matching_default_input(
    const std::vector<DeviceHandle>& interfaces) {
  if (interfaces.size() < 2) return std::nullopt;
  const auto def = library_.default_device(StreamDirection::input);
  if (!def) return std::nullopt;
  const auto default_name = name_of(*def);
  if (!default_name) return std::nullopt;
  // For a default named "Microphone (Studio 24 USB)" the bracketed text is "Studio 24 USB" and the
  // only word left is "studio": "24" is too short and "usb" is generic.
  const auto words = name_words(bracketed_name(*default_name));
  if (!words.empty()) {
    for (const DeviceHandle& h : interfaces) {
      const std::string name = name_of(h.id).value_or("");
      const std::string lower = lower_case(name);
      // One word found anywhere in the lower-cased name is enough, so the first such interface in
      // system order wins.
      const bool matches =
          std::any_of(words.begin(), words.end(), [&](const std::string& w) { return lower.find(w) != lower.npos; });
      if (matches) {
        log_.write(fmt::format("好幾台錄音介面:Windows 預設錄音裝置是「{}」,對到「{}」\n", *default_name, name));
        return h;
      }
    }
  }
  log_.write(fmt::format("好幾台錄音介面:Windows 預設錄音裝置是「{}」,對不到任何一台\uFF0C照原本的規則挑\n",
                         *default_name));
  return std::nullopt;
}

std::optional<DeviceHandle> DeviceChooser::interface_like_input(const std::vector<DeviceHandle>& candidates) {
  struct Candidate {
    DeviceHandle handle;
    std::string name;
    std::uint16_t channels;
  };
  std::vector<Candidate> inputs;
  std::vector<std::string> output_names;
  for (const DeviceHandle& h : candidates) {
    if (!name_of(h.id) || !direction_fits(h.id, StreamDirection::input) || !usable(h.id, StreamDirection::input)) continue;
    auto name = name_of(h.id);
    const auto config = library_.default_config(h.id, StreamDirection::input);
    // The channel count ranks the inputs below, so one without a readable default configuration
    // cannot compete.
    if (!name || !config) continue;
    inputs.push_back(Candidate{h, std::move(*name), config->channels});
  }
  // All output names are gathered before any input is judged, because a device's output may be
  // listed after its input.
  for (const DeviceHandle& h : candidates) {
    auto name = name_of(h.id);
    if (name && direction_fits(h.id, StreamDirection::output) && usable(h.id, StreamDirection::output)) {
      output_names.push_back(std::move(*name));
    }
  }
  const Candidate* best = nullptr;
  for (const Candidate& c : inputs) {
    // "Microphone (Desk Set)" passes when some output is named like "Speakers (Desk Set)".
    if (!shares_hardware_with_output(output_names, c.name)) continue;
    if (best == nullptr || c.channels > best->channels) best = &c;  // the earlier wins a tie
  }
  if (best == nullptr) return std::nullopt;
  return best->handle;
}

}  // namespace tova
