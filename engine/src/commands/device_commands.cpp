/*
 * Turns the page's device and input requests into values the audio side picks up later: masks,
 * switches and one-shot requests in the EngineContext. A handler that takes arguments reads them
 * into a record first, so malformed ones are answered before anything is stored. The channel
 * choice is the involved part: select_input_channels checks the whole choice, then stores it, and
 * input_set_command compares the return channels before and after to decide on a recheck. Listing
 * the devices is the exception, since it asks a backend directly and answers with what it finds.
 */
#include "engine/src/commands/device_commands.h"

#include <utility>

#include <fmt/format.h>

#include "core/src/text/utf8.h"
#include "engine/src/audio/new_audio_backend.h"
#include "engine/src/audio_host/audio_host.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/session/member_mixes.h"

namespace tova {

namespace {

// An explicit object, because a default-constructed value would be written as null instead of {}.
nlohmann::json empty_reply() { return nlohmann::json::object(); }

// Aligned pairs within the mask's 32 channels: bits 2j and 2j + 1.
constexpr std::uint64_t EVEN_CHANNELS = 0x5555'5555u;

// Bit 2j survives only if bits 2j and 2j + 1 are both set. Channels 1 and 2 give 0b0011, which
// leaves 0b0001: a pair. Channels 2 and 3 give 0b0110, which leaves 0b0010 before the even mask
// and 0 after it: adjacent, but not a pair.
bool holds_aligned_pair(std::uint64_t mask) noexcept { return (mask & (mask >> 1) & EVEN_CHANNELS) != 0; }

// Channels count from 1 and bits from 0. The range test comes first because a shift by 64 or more
// is undefined, and channel 0 would wrap around to a huge shift.
bool is_return_channel(std::uint64_t echo, std::uint64_t channel) noexcept {
  return channel >= 1 && channel <= 64 && ((echo >> (channel - 1)) & 1u) != 0;
}

}  // namespace

std::optional<std::string> select_input_channels(EngineContext& ctx, const InputChoice& choice) {
  std::vector<std::uint64_t> wanted;
  // A `channels` list that is present but empty still wins over `channel`, and means the same as
  // naming neither: `wanted` stays empty.
  if (choice.channels.has_value()) {
    wanted = *choice.channels;
  } else if (choice.channel.has_value()) {
    wanted.push_back(*choice.channel);
  }
  const std::uint64_t count = ctx.input_device_channels.load(std::memory_order_relaxed);
  // With a count of 0 any named channel is refused; an empty choice passes, since there is nothing
  // to check. This also guarantees c >= 1 for the subtractions below.
  for (const std::uint64_t c : wanted) {
    if (c == 0 || c > count) return fmt::format(fmt::runtime(INPUT_RANGE_TEXT), count);
  }

  const std::uint64_t echo = ctx.echo_mask.load(std::memory_order_relaxed);
  std::uint64_t mask = 0;
  bool kept_any = false;
  for (const std::uint64_t c : wanted) {
    // Return channels are dropped without an error as long as another channel remains: with
    // channel 3 a return, a choice of 1 and 3 stores only channel 1.
    if (is_return_channel(echo, c)) continue;
    kept_any = true;
    // Kept apart from `kept_any` because a channel past 32 has no bit: channel 33 alone is kept,
    // yet leaves the mask at 0. It is then not reported as a return. Duplicates only set the same
    // bit again.
    if (c - 1 < 32) mask |= std::uint64_t{1} << (c - 1);
  }
  if (!wanted.empty() && !kept_any) {
    std::vector<std::uint32_t> labels;
    labels.reserve(wanted.size());
    for (const std::uint64_t c : wanted) labels.push_back(static_cast<std::uint32_t>(c - 1));
    return fmt::format(fmt::runtime(INPUT_IS_RETURN_TEXT), channel_labels(labels));
  }

  bool stereo = false;
  // Without a pair the switch ends up off, and only an explicit request for stereo is refused.
  // That covers an empty choice with stereo on as well, which therefore fails before the return
  // channels are cleared.
  if (holds_aligned_pair(mask)) {
    stereo = choice.stereo.value_or(ctx.input_stereo.load(std::memory_order_relaxed));
  } else if (choice.stereo == true) {
    return std::string(STEREO_NEEDS_PAIR_TEXT);
  }

  // Nothing above failed: from here on the choice is stored.
  if (wanted.empty()) ctx.echo_mask.store(0, std::memory_order_relaxed);
  if (mask == 0) ctx.detect_generation.fetch_add(1, std::memory_order_relaxed);
  ctx.input_mask.store(mask, std::memory_order_release);
  ctx.input_stereo.store(stereo, std::memory_order_release);
  return std::nullopt;
}

// Starting from an array makes the reply [] when there are no devices, where a default value would
// be null.
nlohmann::json devices_reply(const std::vector<DeviceInfo>& devices) {
  nlohmann::json list = nlohmann::json::array();
  for (const DeviceInfo& d : devices) {
    list.push_back({{"backend", d.backend}, {"inputs", d.inputs}, {"name", d.name}, {"outputs", d.outputs}});
  }
  return list;
}

CommandResult input_set_command(const CommandCall& call, const CommandArgs& args) {
  auto choice = command_args<InputChoice>(args);
  if (!choice) return tl::unexpected(std::move(choice.error()));
  EngineContext& ctx = call.context;
  // Read before the call, because an empty choice clears this mask inside it.
  const std::uint64_t returns_before = ctx.echo_mask.load(std::memory_order_relaxed);
  if (std::optional<std::string> refused = select_input_channels(ctx, *choice)) {
    return tl::unexpected(CommandError::failed(std::move(*refused)));
  }
  if (returns_before != 0 && ctx.echo_mask.load(std::memory_order_relaxed) == 0) {
    ctx.echo_recheck.store(true, std::memory_order_relaxed);
  }
  // A pause the supervisor sets at this moment is either ended here or left for
  // the next choice, never half-read.
  if (ctx.echo_pause_mask.exchange(0, std::memory_order_acq_rel) != 0) announce_state(ctx);
  return empty_reply();
}

CommandResult input_restore_command(const CommandCall& call, const CommandArgs&) {
  EngineContext& ctx = call.context;
  input_restore(ctx, [&ctx] { announce_state(ctx); });
  return empty_reply();
}

CommandResult input_mute_command(const CommandCall& call, const CommandArgs& args) {
  auto on = command_args<AudioOn>(args);
  if (!on) return tl::unexpected(std::move(on.error()));
  EngineContext& ctx = call.context;
  const std::shared_ptr<Session> session = ctx.session.load();
  // The exchange returns the old value, so the state is announced only when the mute really
  // changes. Without a session nothing is stored and the command still succeeds.
  if (session != nullptr && session->muted.exchange(on->on, std::memory_order_acq_rel) != on->on) {
    announce_state(ctx);
  }
  return empty_reply();
}

CommandResult audio_capture_command(const CommandCall& call, const CommandArgs& args) {
  auto on = command_args<AudioOn>(args);
  if (!on) return tl::unexpected(std::move(on.error()));
  call.context.capture_requested.store(on->on, std::memory_order_relaxed);
  return empty_reply();
}

CommandResult output_set_command(const CommandCall& call, const CommandArgs& args) {
  auto out = command_args<OutputArgs>(args);
  if (!out) return tl::unexpected(std::move(out.error()));
  if (std::optional<std::string> refused = parse_output_channels(out->channels, call.context)) {
    return tl::unexpected(CommandError::failed(std::move(*refused)));
  }
  return empty_reply();
}

CommandResult device_set_command(const CommandCall& call, const CommandArgs& args) {
  auto choice = command_args<DeviceChoice>(args);
  if (!choice) return tl::unexpected(std::move(choice.error()));
  // Trimming serves only the blank test; the name is stored below exactly as it was sent.
  if (trim_white_space(choice->input).empty()) {
    return tl::unexpected(CommandError::make("bad_command", std::string(DEVICE_NEEDS_INPUT_TEXT)));
  }
  EngineContext& ctx = call.context;
  // Two locks, one after the other, never together: the supervisor takes the
  // request under the same lock and clears the text after the switch.
  ctx.switching_to.set(choice->input);
  // The moves come last because the line above still needs the input name.
  ctx.device_request.set(DeviceRequest{std::move(choice->input), std::move(choice->output), choice->backend});
  return empty_reply();
}

CommandResult devices_list_command(const CommandCall& call, const CommandArgs&) {
  const bool null_audio = call.context.audio_prefs.get().null_audio;
  // A fresh backend of the configured kind, no lock held while the system
  // enumerates its devices.
  std::unique_ptr<AudioBackend> backend = new_audio_backend(null_audio ? BackendKind::null : BackendKind::system);
  Result<std::vector<DeviceInfo>> devices = backend->devices();
  if (!devices) return tl::unexpected(CommandError::failed(devices.error().message));
  return devices_reply(*devices);
}

}  // namespace tova
