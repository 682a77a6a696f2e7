/*
 * Keeps a pair of device streams open for the engine. create() gets a plan from the backend and
 * builds the host; open() turns a plan into input and output callbacks, starts them and publishes
 * the result in the shared EngineContext, whose atomics and cells other threads can read. The
 * steps that can fail come before the old streams are replaced, so a failed open leaves those in
 * place. Channel choices come from the plan, the settings file or the values in force, and output
 * choices from settings or the member pass the same check.
 */
#include "engine/src/audio_host/audio_host.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/src/text/log_escape.h"
#include "engine/src/audio/input_callback.h"
#include "engine/src/audio/output_callback.h"
#include "engine/src/record/wav.h"
#include "engine/src/state/channel_list.h"

namespace tova {
namespace {

constexpr std::uint64_t DEFAULT_MARGIN = 480;  // 10 ms at 48 kHz without a fixed buffer
constexpr const char* DAW_DEVICE = "DAW(Tova Lune 外掛)";

// Milliseconds of an option as 48 kHz samples, truncated; negative gives 0.
std::uint64_t ms_to_samples(double ms) noexcept {
  const double samples = ms * 48000.0 / 1000.0;
  // Written as a negated comparison so that NaN gives 0 too. As an example, 20 ms becomes 960
  // samples.
  if (!(samples > 0.0)) return 0;
  // As a double this constant is 2^64, the first value that does not fit; converting it or
  // anything larger would be undefined behaviour.
  if (samples >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(samples);
}

// The bits below 32 of a mask, as channel_list reads them.
std::uint64_t low_bits(std::uint64_t mask) noexcept {
  std::uint64_t out = 0;
  for (std::uint32_t c : channel_list(mask)) out |= std::uint64_t{1} << c;
  return out;
}

Result<PcmClip> read_test_clip(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(Error(fmt::format("讀不到 {}", path.string()), {std::strerror(errno)}));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return tl::unexpected(Error(fmt::format("讀不到 {}", path.string()), {std::strerror(errno)}));
  auto clip = parse_wav_pcm16_any_rate(bytes);
  if (!clip) return clip;
  // The input callback plays the clip at the engine's rate.
  if (clip->sample_rate != 48000) {
    return fail(fmt::format("{} 的取樣率是 {} Hz,測試輸入要 48 kHz", path.string(), clip->sample_rate));
  }
  return clip;
}

}  // namespace

JitterConfig jitter_config_from(const JitterArgs& args, std::uint64_t frame_size) noexcept {
  JitterConfig c;
  c.frame_samples = frame_size;
  // A starting value: open() sets the margin again for each plan.
  c.margin = DEFAULT_MARGIN;
  c.initial = ms_to_samples(args.initial_ms);
  c.quantile = args.quantile;
  c.maximum = ms_to_samples(args.max_ms);
  c.maximum_rate = 0.0005;
  c.conceal = args.conceal;
  c.adaptive = !args.fixed;
  return c;
}

std::optional<std::uint64_t> test_glitch_interval_us(const JitterArgs& args) noexcept {
  // Unset gives no interval at all, while zero, a negative number or NaN gives an interval of 0;
  // 2.5 s gives 2500000.
  if (!args.test_glitch_s) return std::nullopt;
  // The option has no range limit ("inf" parses): an interval beyond 64 bits of
  // microseconds is the longest one, never a conversion out of range.
  const double us = *args.test_glitch_s * 1'000'000.0;
  if (!(us > 0.0)) return 0;
  if (us >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(us);
}

// Several initializers read env.clock and context->counters, while the last ones move env and
// context away. Members are initialized in declaration order, so those that read must stay
// declared before those that take ownership.
AudioHost::AudioHost(std::shared_ptr<EngineContext> context, std::unique_ptr<AudioBackend> backend,
                     OpenRequest request, JitterArgs args, HostEnv env)
    : request_(std::move(request)),
      jitter_args_(std::move(args)),
      audio_clock_origin_(env.clock->now()),
      counters_(context->counters),
      opened_at_(env.clock->now()),
      callback_seen_at_(env.clock->now()),
      last_failure_at_(env.clock->now()),
      context_(std::move(context)),
      backend_(std::move(backend)),
      env_(std::move(env)) {}

AudioHost::~AudioHost() {
  // The streams stop (and their threads end) before the backend they came from.
  stream_.reset();
  context_->audio_open.store(false, std::memory_order_relaxed);
}

Result<std::unique_ptr<AudioHost>> AudioHost::create(std::shared_ptr<EngineContext> context,
                                                     std::unique_ptr<AudioBackend> backend, OpenRequest request,
                                                     JitterArgs args, HostEnv env) {
  // The plan comes before the host exists, so a refused request returns its error without touching
  // the context.
  auto plan = backend->open(request);
  if (!plan) return tl::unexpected(std::move(plan.error()));
  if (plan->requested_buffer_frames > MAX_BLOCK_FRAMES) return fail(fmt::format("buffer 最大 {}", MAX_BLOCK_FRAMES));

  std::unique_ptr<AudioHost> host(
      new AudioHost(context, std::move(backend), std::move(request), std::move(args), std::move(env)));
  EngineContext& ctx = *host->context_;
  host->hotplug_enabled_ = host->env_.library_mode;
  host->persist_choices_ = host->env_.library_mode;
  // The mask goes in before the streams start, so the first input callback already finds it.
  host->apply_input_mask(host->saved_input_mask(*plan));

  host->frame_size_ = plan->requested_buffer_frames;
  host->jitter_config_ = jitter_config_from(host->jitter_args_, host->frame_size_);
  // The low 16 bits hold the first output's index and the high 16 bits the second's index plus
  // one, with 0 for none: 0x00020000 is first 0 and second 1, the pair shown as 1/2.
  const std::uint32_t pair = ctx.output_channels.load(std::memory_order_relaxed);
  host->output_first_ = pair & 0xFFFF;
  host->output_has_second_ = (pair >> 16) != 0;
  host->output_second_ = host->output_has_second_ ? (pair >> 16) - 1 : 0;
  // Filled from the same plan that open() is about to receive, so the first open sees no change of
  // input and does not restore the mask a second time.
  host->input_name_ = plan->input_device_name;
  host->display_name_ = plan->display_name;
  host->input_channels_ = plan->input_channels;
  host->last_callback_count_ = ctx.output_callbacks.load(std::memory_order_relaxed);
  host->saved_mask_ = ctx.input_mask.load(std::memory_order_relaxed);
  host->saved_stereo_ = ctx.input_stereo.load(std::memory_order_relaxed);

  if (host->env_.library_mode) {
    const auto settings = host->env_.settings_file ? load_settings(*host->env_.settings_file) : std::nullopt;
    // Settings that cannot be read count as "already opened", so open() has nothing to save.
    host->mic_opened_ = settings ? settings->mic_opened : true;
  }
  if (host->request_.output_only) ctx.capture_requested.store(false, std::memory_order_relaxed);

  if (auto e = host->open(*plan, host->request_.output_only ? OutputOnly::yes : OutputOnly::no)) {
    return tl::unexpected(std::move(*e));
  }
  return host;
}

void AudioHost::apply_input_mask(SavedMask saved) {
  EngineContext& ctx = *context_;
  const std::uint64_t mask = low_bits(saved.mask);
  // No channel: the input callback goes back to detecting the instrument's.
  if (mask == 0) ctx.detect_generation.fetch_add(1, std::memory_order_relaxed);
  ctx.input_mask.store(mask, std::memory_order_relaxed);
  ctx.input_stereo.store(saved.stereo, std::memory_order_relaxed);
}

// Returns nothing on success. Until stream_ is replaced near the end, an error return leaves the
// previous streams running, though the context values stored before that point already describe
// the new plan.
std::optional<Error> AudioHost::open(const OpenPlan& plan, OutputOnly output_only) {
  EngineContext& ctx = *context_;
  // True only when the microphone was left out on request, not when output-only was forced; the
  // tracked input state below tells "not_yet" from "no_device" by it.
  ctx.input_deferred.store(output_only == OutputOnly::yes && plan.input_channels == 0 && !forced_output_only_,
                           std::memory_order_relaxed);
  // Has to precede the output setup, which copies jitter_config_. A fixed buffer of 128 frames
  // gives a margin of 128 samples, the device default 480.
  jitter_config_.margin = plan.fixed_buffer ? *plan.fixed_buffer : DEFAULT_MARGIN;
  ctx.input_time_us.store(0, std::memory_order_relaxed);
  ctx.output_time_us.store(0, std::memory_order_relaxed);
  ctx.audio_info.set(AudioInfo::from_plan(plan));
  ctx.daw_block_cell.set(plan.daw_block_cell);

  ControlRing ring = make_control_ring();

  // Stays null for a plan without input channels, and the stream opener is handed that null.
  std::unique_ptr<InputCallback> input;
  if (plan.input_channels > 0) {
    InputSetup setup;
    setup.device_rate = plan.input_rate;
    setup.device_channels = plan.input_channels;
    setup.frame_size = frame_size_;
    setup.codec = jitter_args_.codec;
    setup.clock = env_.clock;
    setup.audio_clock_origin = audio_clock_origin_;
    if (jitter_args_.input_file) {
      // The clip is read again at each open, so a file that has since gone or changed format makes
      // a later open fail.
      auto clip = read_test_clip(*jitter_args_.input_file);
      if (!clip) return std::move(clip.error());
      env_.line(fmt::format("測試輸入:用 {}({} 聲道)取代收音,一直重播", escape_for_log(jitter_args_.input_file->string()),
                            clip->channels));
      setup.test_clip = std::move(*clip);
      setup.test_clip_name = jitter_args_.input_file->string();
    }
    auto made = InputCallback::create(context_, std::move(setup));
    if (!made) return std::move(made.error());
    input = std::move(*made);
  }

  OutputSetup out;
  out.device_rate = plan.output_rate;
  out.device_channels = plan.output_channels;
  out.jitter = jitter_config_;
  out.others_db = jitter_args_.others_db;
  out.test_glitch_us = test_glitch_interval_us(jitter_args_);
  out.clock = env_.clock;
  out.audio_clock_origin = audio_clock_origin_;
  out.process_clock_origin = process_clock_origin();
  out.frame_size = frame_size_;
  out.codec = jitter_args_.codec;
  auto output = OutputCallback::create(context_, std::move(ring.producer), out);
  if (!output) return std::move(output.error());

  auto started = plan.stream_opener(plan, std::move(input), std::move(*output));
  // On failure the ring's consumer end goes with `ring` here; its producer went
  // with the output callback.
  if (!started) return std::move(started.error());

  ctx.input_is_interface.store(plan.interface, std::memory_order_relaxed);
  {
    // The consumer end is handed over only after the streams have started, so a failed start
    // leaves the handoff as it was.
    const std::lock_guard lock(ctx.control_ring_mutex);
    ctx.control_ring_handoff.emplace(std::move(ring.consumer));
  }

  // Compared with the plan of the last successful open. Reopening the same device keeps the
  // member's current channels; another name, or an input appearing or going away, drops the echo
  // state and restores the saved mask.
  const bool input_changed = plan.display_name != display_name_ || ((plan.input_channels == 0) != (input_channels_ == 0));
  if (input_changed) {
    ctx.echo_mask.store(0, std::memory_order_relaxed);
    ctx.echo_recheck.store(true, std::memory_order_relaxed);
    // The exchange reads and clears in one step, so the announcement is made only when some
    // channel was really paused.
    if (ctx.echo_pause_mask.exchange(0, std::memory_order_acq_rel) != 0 && env_.announce_state) env_.announce_state();
    apply_input_mask(saved_input_mask(plan));
  }

  choose_output_pair(plan);

  ctx.device_label.set(plan.display_name);
  opened_at_ = now();
  shared_mode_host_ = plan.shared_mode_host;
  ctx.input_device_channels.store(plan.input_channels, std::memory_order_relaxed);
  ctx.audio_status.set(std::nullopt);
  if (plan.input_device_name.find(DAW_DEVICE) != std::string::npos) ctx.daw_offer.store(false, std::memory_order_relaxed);
  input_name_ = plan.input_device_name;
  display_name_ = plan.display_name;
  input_channels_ = plan.input_channels;
  saved_mask_ = ctx.input_mask.load(std::memory_order_relaxed);
  saved_stereo_ = ctx.input_stereo.load(std::memory_order_relaxed);

  // The previous streams stop here, after the new ones started: the devices are
  // never both silent and unowned.
  stream_ = std::move(*started);
  ctx.audio_open.store(true, std::memory_order_relaxed);

  // The lost input's name survives an output-only open, so it is still known until a plan with an
  // input succeeds.
  if (plan.input_channels > 0) lost_input_name_.reset();
  input_active_ = plan.input_channels > 0;
  // Taken after the old streams have stopped, so that their last callbacks are not counted as
  // progress of the new ones.
  last_callback_count_ = ctx.output_callbacks.load(std::memory_order_relaxed);
  callback_seen_at_ = now();
  flowing_since_.reset();
  capture_error_.clear();

  if (env_.track) {
    const char* input_state = plan.input_channels > 0                               ? "on"
                              : ctx.input_deferred.load(std::memory_order_relaxed) ? "not_yet"
                                                                                    : "no_device";
    env_.track("audio_open", {{"backend", plan.backend_name}, {"input", input_state}});
  }

  // Saved only after a microphone stream has really started, and not again once mic_opened_ is
  // set.
  if (plan.input_channels > 0 && persist_choices_ && !mic_opened_) save_mic_opened();
  return std::nullopt;
}

// Keeps the pair in force when the output device is the one it was chosen for; for another device
// it takes the saved pair, in library mode, or the default. A choice that does not fit the
// device's channels is dropped without an error.
void AudioHost::choose_output_pair(const OpenPlan& plan) {
  EngineContext& ctx = *context_;
  std::uint64_t first = 0;
  std::optional<std::uint64_t> second = 1;  // the default pair 1/2
  if (!output_choice_device_ || *output_choice_device_ != plan.output_device_name) {
    if (env_.library_mode) {
      if (const auto saved = saved_output_channels(plan.output_device_name)) {
        std::vector<std::uint64_t> list(saved->begin(), saved->end());
        // Saved channels count from 1 and the checked pair from 0: a saved 3/4 arrives here as 2
        // and 3.
        if (auto pair = check_output_channel(list, plan.output_channels)) {
          first = pair->first;
          second = pair->second;
        }
      }
    }
    // Only a pair other than the default is worth a line, shown with the member's numbering.
    if (first != 0 || second != std::optional<std::uint64_t>(1)) {
      env_.line(second ? fmt::format("沿用上次的輸出聲道:{}/{}", first + 1, *second + 1)
                       : fmt::format("沿用上次的輸出聲道:{}", first + 1));
    }
  } else {
    const std::uint32_t pair = ctx.output_channels.load(std::memory_order_relaxed);
    const std::uint64_t f = pair & 0xFFFF;
    const std::optional<std::uint64_t> s =
        (pair >> 16) != 0 ? std::optional<std::uint64_t>((pair >> 16) - 1) : std::nullopt;
    // Both halves must exist on the device: with indices 2 and 3 on a device that now has two
    // outputs, the default pair stands.
    if (f < plan.output_channels && (!s || *s < plan.output_channels)) {
      first = f;
      second = s;
    }
  }
  ctx.output_channels.store(
      output_channel_pair(static_cast<std::uint32_t>(first),
                          second ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*second)) : std::nullopt),
      std::memory_order_relaxed);
  ctx.output_device_channels.store(plan.output_channels, std::memory_order_relaxed);
  output_first_ = first;
  output_has_second_ = second.has_value();
  output_second_ = second.value_or(0);
  // Remembering the device is what lets the next open keep a pair the member has changed
  // meanwhile.
  output_choice_device_ = plan.output_device_name;
}

// The plan's own channel comes first, then its stereo pair, then the settings. An empty mask makes
// apply_input_mask() start channel detection.
AudioHost::SavedMask AudioHost::saved_input_mask(const OpenPlan& plan) const {
  if (plan.input_channels == 0) return {};
  if (plan.input_channel_index) {
    const std::uint64_t i = *plan.input_channel_index;
    // Index 5 gives mask 32. The test also keeps the shift within the 64-bit width; an index of 32
    // or more gives no channel.
    return {i < 32 ? std::uint64_t{1} << i : 0, false};
  }
  if (plan.stereo_pair) return {3, true};
  if (!env_.library_mode || !env_.settings_file) return {};
  const auto settings = load_settings(*env_.settings_file);
  // Inputs are remembered under the display name, outputs under the output device's name, so a
  // saved input is ignored once the display name differs.
  if (!settings || !settings->input || settings->input->device != plan.display_name) return {};
  const SavedInput& saved = *settings->input;
  std::uint64_t mask = 0;
  std::vector<std::string> labels;
  for (std::uint32_t c : saved.channels) {
    // Saved channels count from 1, and those the device lacks are dropped: 1, 2 and 5 on a
    // two-channel input give mask 3.
    if (c == 0 || c - 1 >= plan.input_channels) continue;
    if (c - 1 < 32) mask |= std::uint64_t{1} << (c - 1);
    labels.push_back(fmt::format("Input {}", c));
  }
  // With no saved channel left the mask is empty but the stereo flag is kept, and nothing is
  // logged as restored.
  if (labels.empty()) return {0, saved.stereo};
  env_.line(fmt::format("沿用上次的輸入軌:{}{}", fmt::join(labels, " + "), saved.stereo ? "(立體聲)" : ""));
  return {mask, saved.stereo};
}

std::optional<std::vector<std::uint32_t>> AudioHost::saved_output_channels(const std::string& output_device) const {
  if (!env_.settings_file) return std::nullopt;
  const auto settings = load_settings(*env_.settings_file);
  // The list is returned as saved, counted from 1 and unchecked; choose_output_pair() validates
  // it.
  if (!settings || !settings->output || settings->output->device != output_device) return std::nullopt;
  return settings->output->channels;
}

void AudioHost::save_choice(std::string_view what, const std::function<bool(const Settings&)>& wants,
                            const std::function<void(Settings&)>& change) {
  if (!env_.settings_file) return;
  const auto settings = load_settings(*env_.settings_file);
  // The file is updated only if it can be read and `wants` finds something to change. A failed
  // write is logged and goes no further.
  if (!settings || !wants(*settings)) return;
  if (auto e = update_settings(*env_.settings_file, change)) env_.line(fmt::format("{}存不了:{}", what, e->full()));
}

void AudioHost::save_mic_opened() {
  save_choice(
      "開過麥克風", [](const Settings& s) { return !s.mic_opened; }, [](Settings& s) { s.mic_opened = true; });
  // Set even when the write failed, so this host tries once and does not repeat the attempt at
  // each open.
  mic_opened_ = true;
}

Result<std::pair<std::uint64_t, std::optional<std::uint64_t>>> check_output_channel(
    const std::vector<std::uint64_t>& channels, std::uint64_t output_channels) {
  for (std::uint64_t c : channels) {
    // c = 0 wraps around to the largest value and is refused with the rest.
    if (c - 1 >= output_channels) return fail(fmt::format("輸出要在 1–{} 之間", output_channels));
  }
  // Results count from 0. Channel 3 alone gives 2 with no second; 3 and 4 give 2 and 3; 2 and 3
  // are refused because a pair must start on an odd number.
  if (channels.size() == 1) return std::pair{channels[0] - 1, std::optional<std::uint64_t>()};
  if (channels.size() == 2 && channels[0] % 2 == 1 && channels[1] == channels[0] + 1) {
    return std::pair{channels[0] - 1, std::optional<std::uint64_t>(channels[1] - 1)};
  }
  // An empty list passes the range loop untouched and is refused here.
  return fail("輸出要選一對相鄰的聲道(1/2、3/4…)或單一聲道");
}

std::optional<std::string> parse_output_channels(const std::vector<std::uint64_t>& channels,
                                                 EngineContext& context) {
  // Checked against the channel count that choose_output_pair() published for the open device. A
  // refused choice returns its message and leaves the pair in force; success returns nothing.
  auto pair = check_output_channel(channels, context.output_device_channels.load(std::memory_order_relaxed));
  if (!pair) return pair.error().message;
  context.output_channels.store(
      output_channel_pair(static_cast<std::uint32_t>(pair->first),
                          pair->second ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*pair->second))
                                       : std::nullopt),
      std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace tova
