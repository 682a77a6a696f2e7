// The device supervisor: one pass of AudioHost every 100 ms on the "audio"
// thread. It serves posted device changes, reopens failed or stalled streams
// (larger buffer, counted retries, output only, giving up), switches to newly
// plugged recording interfaces, keeps echo channels out of what is sent, saves
// the member's channel choices and follows the page's capture wish.

#include <algorithm>

#include <fmt/format.h>

#include "engine/src/audio/device_names.h"
#include "engine/src/audio_host/audio_host.h"
#include "engine/src/loopback/echo_similarity.h"
#include "engine/src/state/channel_list.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

constexpr const char* DAW_DEVICE = "DAW(Tova Lune 外掛)";
// A Failed event this soon after opening, on a shared-mode host, means the
// buffer was too small for it.
constexpr auto FAILED_SOON = 5s;
constexpr std::uint32_t FAILURE_LIMIT = 3;
// Failures further apart than this are not one failing device.
constexpr auto FAILURE_MEMORY = 120s;
// Streams whose output callbacks have come this long since an opening have
// recovered: the outage is over and its failures are forgotten, so the limit
// counts failures within one outage (a server restarted now and then never
// drives the member to output-only). Several stall-free seconds, well past a
// device that fails right after opening.
constexpr auto RECOVERED_RUN = 5s;
// Output callbacks come every few milliseconds and passes every 100 ms: a pass
// this late after the last movement seen starts the run again.
constexpr auto FLOW_GAP = 1s;
constexpr std::uint32_t LARGER_BUFFER = 256;  // 5.333 ms at 48 kHz
constexpr auto SWITCH_WINDOW = 120s;
constexpr std::uint32_t SWITCH_ATTEMPTS = 2;
constexpr std::uint64_t LEVEL_BUCKET_US = 10'000;
constexpr std::uint64_t ECHO_WINDOW = 300;  // buckets: 3 s
constexpr std::uint64_t ECHO_GUARD = 2;     // the newest buckets may still be filling
// A window whose level changes come this much (in energy) from the sounds made
// here (metronome, tap beep, backing track) is not judged: hits in time with
// them move like them, and an echo of them cannot be told from a player. Below
// it, a channel following only those sounds correlates with the output at
// about sqrt(0.5) = 0.71 at most, well under the 0.9 of an echo.
constexpr float LOCAL_SHARE_LIMIT = 0.5f;

// The energy of the bucket-to-bucket level changes.
float change_energy(const std::vector<float>& levels) {
  float sum = 0.0f;
  for (std::size_t i = 1; i < levels.size(); ++i) sum += (levels[i] - levels[i - 1]) * (levels[i] - levels[i - 1]);
  return sum;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::uint64_t mask_of(const std::vector<std::uint32_t>& channels) {
  std::uint64_t m = 0;
  for (std::uint32_t c : channels) {
    if (c < 32) m |= std::uint64_t{1} << c;
  }
  return m;
}

double ms_between(Instant a, Instant b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

}  // namespace

std::string channel_labels(const std::vector<std::uint32_t>& channels) {
  std::string out;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (i > 0) out += "、";
    out += fmt::format("Input {}", channels[i] + 1);
  }
  return out;
}

std::optional<std::string> choose_interface(const std::optional<std::string>& wanted, const std::string& current,
                                            const std::vector<InputEntry>& entries) {
  if (wanted) {
    if (contains(current, *wanted)) return std::nullopt;
    for (const InputEntry& e : entries) {
      if (e.usable && contains(e.name, *wanted)) return e.name;
    }
    return std::nullopt;
  }
  for (const InputEntry& e : entries) {
    if (e.name == current && e.interface) return std::nullopt;
  }
  for (const InputEntry& e : entries) {
    if (e.interface) return e.name == current ? std::nullopt : std::optional<std::string>(e.name);
  }
  return std::nullopt;
}

std::optional<std::string> choose_input(const std::optional<std::string>& wanted,
                                        const std::vector<InputEntry>& entries) {
  if (wanted) {
    for (const InputEntry& e : entries) {
      if (e.usable && contains(e.name, *wanted)) return e.name;
    }
  }
  const auto plain = [](const InputEntry& e) {
    return e.usable && !is_virtual_device(e.name) && !contains(e.name, DAW_DEVICE);
  };
  for (const InputEntry& e : entries) {
    if (plain(e) && e.interface) return e.name;
  }
  for (const InputEntry& e : entries) {
    if (plain(e)) return e.name;
  }
  return std::nullopt;
}

void AudioHost::release_stream() {
  stream_.reset();
  context_->audio_open.store(false, std::memory_order_relaxed);
  // Callbacks made before the release are no sign of streams playing.
  last_callback_count_ = context_->output_callbacks.load(std::memory_order_relaxed);
  flowing_since_.reset();
}

std::optional<Error> AudioHost::reopen(const OpenRequest& r) {
  release_stream();
  auto plan = backend_->open(r);
  if (!plan) return std::move(plan.error());
  if (auto e = open(*plan, r.output_only ? OutputOnly::yes : OutputOnly::no)) return e;
  request_ = r;
  return std::nullopt;
}

void AudioHost::reopen_logged(const OpenRequest& r) {
  if (auto e = reopen(r)) {
    env_.line(fmt::format("重開音訊失敗:{}", e->full()));
    context_->audio_status.set(fmt::format("音訊開不起來:{}", e->message));
  }
}

void AudioHost::step() {
  ++pass_count_;
  if (auto posted = context_->device_request.take()) {
    serve_device_request(*posted);
    tail();
    return;
  }
  if (!gave_up_) {
    while (auto line = stream_ ? stream_->take_log_line() : std::nullopt) env_.log->write(*line);
    const std::optional<StreamEvent> event = stream_ ? stream_->take_event() : std::nullopt;
    if (event && event->kind == StreamEvent::Kind::failed) {
      failed_soon_ = now() - opened_at_ < FAILED_SOON;
      handle_failure(fmt::format("音訊串流被系統停掉了:{}", event->text));
      tail();
      return;
    }
    if (event && event->kind == StreamEvent::Kind::reopen) {
      env_.line(fmt::format("{},重開音訊", event->text));
      reopen_logged(OpenRequest(request_));
      tail();
      return;
    }
    // The stall watch. A failed reopening leaves no stream, so this also retries
    // it every stall_timeout.
    failed_soon_ = false;
    const std::uint64_t calls = context_->output_callbacks.load(std::memory_order_relaxed);
    if (calls != last_callback_count_) {
      const Instant t = now();
      if (!flowing_since_ || t - callback_seen_at_ > FLOW_GAP) flowing_since_ = t;
      last_callback_count_ = calls;
      callback_seen_at_ = t;
      if (t - *flowing_since_ >= RECOVERED_RUN) input_failures_ = 0;
    } else if (now() - callback_seen_at_ > stall_timeout_) {
      callback_seen_at_ = now();
      handle_failure("音訊停了(裝置拔掉或卡住?)");
      tail();
      return;
    }
  }
  check_recording_interface();
  tail();
}

void AudioHost::handle_failure(const std::string& cause) {
  // The failed (or stalled) streams go first, whatever follows, giving up
  // included. A JACK client whose server died must be closed before this process
  // opens any other JACK client: libjack frees every client of a dead server at
  // the next open (the reopening's, a device listing's), and closing one after
  // that touches freed memory. Kept until later, it would also be closed after
  // the member restarted the server.
  release_stream();
  // 1. A shared-mode host that failed right after opening wants a larger buffer.
  if (failed_soon_ && shared_mode_host_ &&
      (request_.buffer_mode == BUFFER_MODE_BLOCK || request_.buffer_mode == BUFFER_MODE_EXPLICIT)) {
    const std::uint32_t current =
        request_.buffer_mode == BUFFER_MODE_BLOCK ? request_.block_frames : request_.buffer_frames;
    const bool fixed = current < LARGER_BUFFER;
    const std::string label =
        fixed ? fmt::format("{} frames,{:.1f} ms", LARGER_BUFFER, LARGER_BUFFER * 1000.0 / 48000.0) : "系統預設";
    env_.line(fmt::format("{};一開就失效,改用較大的 buffer 重開({})", cause, label));
    OpenRequest larger = request_;
    larger.buffer_mode = fixed ? BUFFER_MODE_EXPLICIT : BUFFER_MODE_DEFAULT;
    if (fixed) larger.buffer_frames = LARGER_BUFFER;
    reopen_logged(larger);
    return;
  }
  // 2.-3. Counted reopenings with the same request.
  if (now() - last_failure_at_ > FAILURE_MEMORY) input_failures_ = 0;
  if (input_failures_ < FAILURE_LIMIT) {
    ++input_failures_;
    last_failure_at_ = now();
    env_.line(fmt::format("{},重開音訊(第 {} 次)", cause, input_failures_));
    const bool had_input = input_channels_ != 0;
    if (auto e = reopen(OpenRequest(request_))) {
      env_.line(fmt::format("重開音訊失敗:{}", e->full()));
      context_->audio_status.set(fmt::format("音訊開不起來:{}", e->message));
    } else if (had_input && input_channels_ == 0) {
      env_.line("輸入裝置不見了:只開輸出,接上能收音的裝置再補上輸入");
      input_failures_ = 0;
    }
    return;
  }
  // 4. The input keeps failing: keep the member hearing the room without it.
  if (!request_.output_only && input_channels_ != 0) {
    env_.line(fmt::format("{};輸入一直失效,改只開輸出", cause));
    forced_output_only_ = true;
    const std::optional<std::string> kept =
        input_name_.empty() ? std::nullopt : std::optional<std::string>(input_name_);
    OpenRequest output_only = request_;
    output_only.input_channel.reset();
    output_only.output_only = true;
    if (auto e = reopen(output_only)) {
      env_.line(fmt::format("只開輸出也開不起來:{}", e->full()));
      give_up(cause);
      return;
    }
    lost_input_name_ = kept;
    env_.line("只開輸出:接上能收音的裝置再補上輸入");
    return;
  }
  give_up(cause);
}

void AudioHost::give_up(const std::string& cause) {
  gave_up_ = true;
  const std::string message =
      fmt::format("{}{},重開 {} 次都沒好。請到錄音介面設定換裝置,或重開 Tova Lune", cause,
                  tried_devices_text(context_->audio_info.get()), FAILURE_LIMIT);
  env_.line(message);
  context_->audio_status.set(message);
  if (env_.fatal) env_.fatal(message);
}

void AudioHost::serve_device_request(const DeviceRequest& posted) {
  env_.line(fmt::format("換錄音介面:{}{}", posted.input_device,
                        posted.output_device ? fmt::format(" → {}", *posted.output_device) : std::string()));
  input_failures_ = 0;
  gave_up_ = false;
  lost_input_name_.reset();
  OpenRequest q = request_;
  q.input_channel.reset();
  q.input_device = posted.input_device;
  q.output_device = posted.output_device;
  q.buffer_mode = BUFFER_MODE_BLOCK;
  q.strict = true;
  q.output_only = false;
  q.audio_system = posted.audio_system;
  static_cast<void>(switch_input(q, posted.input_device));
  context_->switching_to.set(std::nullopt);
}

bool AudioHost::switch_input(const OpenRequest& q, const std::string& label) {
  const OpenRequest previous = request_;
  auto e = reopen(q);
  if (e) {
    env_.line(fmt::format("換錄音介面「{}」失敗:{},{} 秒後再試一次", label, e->full(),
                          std::chrono::duration<float>(spare_delay_).count()));
    env_.sleeper->sleep_for(spare_delay_);
    e = reopen(q);
  }
  if (e) {
    env_.line(fmt::format("換不了錄音介面「{}」:{}", label, e->full()));
    std::string text = fmt::format("開不了「{}」:{}", label, e->message);
    if (auto back = reopen(previous)) {
      env_.line(fmt::format("原本的裝置也開不回來:{}", back->full()));
      text += fmt::format("(原本的裝置也開不回來:{})", back->message);
    } else {
      const auto info = context_->audio_info.get();
      text += fmt::format(",已退回 {} · {}", info ? info->backend_name : std::string(), display_name_);
    }
    context_->audio_status.set(text);
    return false;
  }
  // The device was found once; a later reopening may fall back to another.
  request_.strict = false;
  if (persist_choices_) {
    save_choice(
        "錄音介面", [](const Settings&) { return true; },
        [&](Settings& s) {
          s.device = request_.input_device;
          s.output_device = request_.output_device;
          s.audio_system.reset();
          if (request_.audio_system) s.audio_system = *request_.audio_system == AudioSystem::asio ? "asio" : "wasapi";
        });
  }
  return true;
}

void AudioHost::wait_for_input() {
  forced_output_only_ = true;
  context_->input_deferred.store(false, std::memory_order_relaxed);
}

void AudioHost::check_recording_interface() {
  if (!hotplug_enabled_) return;
  const Instant started = now();
  if (last_hotplug_check_ && started - *last_hotplug_check_ < hotplug_interval_) return;
  const bool first = !last_hotplug_check_;
  last_hotplug_check_ = started;
  EngineContext& ctx = *context_;
  if (contains(input_name_, DAW_DEVICE)) {
    ctx.daw_offer.store(false, std::memory_order_relaxed);
    return;
  }
  const std::vector<InputEntry> list = backend_->inputs(request_.audio_system);
  const double took_ms = ms_between(started, now());
  const bool wants_daw = request_.input_device && contains(*request_.input_device, DAW_DEVICE);
  ctx.daw_offer.store(!wants_daw && std::any_of(list.begin(), list.end(),
                                                [](const InputEntry& e) { return contains(e.name, DAW_DEVICE); }),
                      std::memory_order_relaxed);
  if (first) env_.line(fmt::format("檢查錄音介面:{} 台裝置,花 {:.1f} ms", list.size(), took_ms));
  // The microphone was never opened: no input is wanted yet.
  if (input_channels_ == 0 && request_.output_only && !forced_output_only_) return;
  if (lost_input_name_ && std::none_of(list.begin(), list.end(), [&](const InputEntry& e) {
        return e.name == *lost_input_name_;
      })) {
    lost_input_name_.reset();  // unplugged: it may be chosen again later
  }
  std::optional<std::string> candidate;
  if (input_channels_ != 0) {
    candidate = choose_interface(request_.input_device, input_name_, list);
  } else {
    std::vector<InputEntry> rest;
    for (const InputEntry& e : list) {
      if (!lost_input_name_ || e.name != *lost_input_name_) rest.push_back(e);
    }
    candidate = choose_input(request_.input_device, rest);
  }
  if (!candidate) return;
  const Instant t = now();
  if (switch_target_ && switch_target_->name == *candidate && t - switch_target_->first_attempt < SWITCH_WINDOW) {
    if (switch_target_->attempts >= SWITCH_ATTEMPTS) return;
    ++switch_target_->attempts;
  } else {
    switch_target_ = SwitchTarget{*candidate, t, 1};
  }
  env_.line(fmt::format("錄音介面插上了,切到「{}」(檢查花 {:.1f} ms)", *candidate, ms_between(started, now())));
  ctx.switching_to.set(*candidate);
  OpenRequest q = request_;
  q.input_channel.reset();
  q.input_device = *candidate;
  q.buffer_mode = BUFFER_MODE_BLOCK;
  q.output_only = false;
  if (switch_input(q, *candidate)) {
    input_failures_ = 0;
    gave_up_ = false;
  }
  ctx.switching_to.set(std::nullopt);
}

void AudioHost::tail() {
  EngineContext& ctx = *context_;
  if (ctx.echo_resumed.exchange(false, std::memory_order_acq_rel) && env_.announce_state) env_.announce_state();
  if (pass_count_ % 10 == 0) echo_test();
  if (pass_count_ % 100 == 0) {
    env_.line(fmt::format("裝置延遲(作業系統回報,含驅動):收音 {:.1f} ms、播放 {:.1f} ms",
                          static_cast<double>(ctx.input_time_us.load(std::memory_order_relaxed)) / 1000.0,
                          static_cast<double>(ctx.output_time_us.load(std::memory_order_relaxed)) / 1000.0));
  }
  if (persist_choices_) save_choices();
  follow_capture();
}

void AudioHost::echo_test() {
  EngineContext& ctx = *context_;
  const Instant t = now();
  const std::uint64_t b =
      t < audio_clock_origin_
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(t - audio_clock_origin_).count()) /
                LEVEL_BUCKET_US;
  const std::uint64_t start = b >= ECHO_WINDOW + ECHO_GUARD ? b - ECHO_WINDOW - ECHO_GUARD : 0;
  const std::uint64_t end = b >= ECHO_GUARD ? b - ECHO_GUARD : 0;
  if (ctx.echo_recheck.exchange(false, std::memory_order_acq_rel)) {
    ctx.echo_window_start.store(b, std::memory_order_relaxed);
  }
  // The window must hold only levels of the current input device.
  if (start < ctx.echo_window_start.load(std::memory_order_relaxed)) return;

  // Each entry's bucket is read before its level, and the level used only when
  // the bucket is the one asked for: the callbacks write them meanwhile.
  const auto window = [&](LevelHistory& h, std::vector<float>& out) {
    out.clear();
    for (std::uint64_t k = start; k < end; ++k) {
      const LevelEntry& e = h.entries[k % LevelHistory::ENTRIES];
      if (e.tick.load(std::memory_order_acquire) != k) return false;
      out.push_back(e.level.load(std::memory_order_relaxed));
    }
    return true;
  };
  std::vector<float> output;
  if (!window(ctx.output_level_history(), output)) return;
  // An output that wrote no local levels for the window made no local sound.
  std::vector<float> local;
  const bool local_dominates = window(ctx.local_level_history(), local) &&
                               change_energy(local) > LOCAL_SHARE_LIMIT * change_energy(output);
  std::vector<float> channel;
  const std::uint64_t channels = local_dominates ? 0 : std::min<std::uint64_t>(input_channels_, 32);
  for (std::uint64_t ch = 0; ch < channels; ++ch) {
    const std::uint64_t bit = std::uint64_t{1} << ch;
    if ((ctx.echo_mask.load(std::memory_order_relaxed) & bit) != 0) continue;
    if (!window(ctx.input_level_history(ch), channel)) continue;
    const auto s = echo_similarity(output, channel);
    if (s && *s >= ECHO_THRESHOLD) {
      ctx.echo_mask.fetch_or(bit, std::memory_order_relaxed);
      env_.line(fmt::format("Input {} 是回送軌(你耳機裡的聲音,相似度 {:.2f}):不送、不能選", ch + 1, *s));
    }
  }

  const std::uint64_t input_mask = ctx.input_mask.load(std::memory_order_relaxed);
  const std::uint64_t echo = ctx.echo_mask.load(std::memory_order_relaxed);
  const std::uint64_t sent_echo = input_mask & echo;
  if (sent_echo == 0) return;
  const std::vector<std::uint32_t> rest = channel_list(input_mask & ~echo);
  std::uint64_t new_mask = mask_of(rest);
  if (rest.empty() || new_mask == 0) {
    ctx.detect_generation.fetch_add(1, std::memory_order_relaxed);
    new_mask = 0;
  }
  ctx.input_mask.store(new_mask, std::memory_order_relaxed);
  env_.line(fmt::format("{} 是回送軌,從送出的軌拿掉{}", channel_labels(channel_list(sent_echo)),
                        rest.empty() ? std::string(",改回自動偵測") : fmt::format(",剩 {}", channel_labels(rest))));
  if (!rest.empty()) return;
  // Nothing but echo was sent: pause until the member chooses again.
  ctx.echo_pause_stereo.store(ctx.input_stereo.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ctx.echo_pause_mask.store(mask_of(channel_list(sent_echo)), std::memory_order_release);
  env_.line("送的軌全是回送軌:因為回音暫停送出,等使用者按「恢復」");
  if (env_.track) {
    env_.track("echo_pause",
               {{"interface", ctx.input_is_interface.load(std::memory_order_relaxed) ? "yes" : "no"}});
  }
  if (env_.announce_state) env_.announce_state();
}

void AudioHost::save_choices() {
  EngineContext& ctx = *context_;
  const std::uint64_t mask = ctx.input_mask.load(std::memory_order_relaxed);
  const bool stereo = ctx.input_stereo.load(std::memory_order_relaxed);
  if (mask != saved_mask_ || stereo != saved_stereo_) {
    std::optional<SavedInput> choice;
    const std::vector<std::uint32_t> channels = channel_list(mask);
    if (!channels.empty()) {
      SavedInput in{display_name_, {}, stereo};
      for (std::uint32_t c : channels) in.channels.push_back(c + 1);
      choice = std::move(in);
    }
    save_choice(
        "輸入軌", [&](const Settings& s) { return s.input != choice; }, [&](Settings& s) { s.input = choice; });
    saved_mask_ = mask;
    saved_stereo_ = stereo;
  }
  const std::uint32_t pair = ctx.output_channels.load(std::memory_order_relaxed);
  const std::uint64_t first = pair & 0xFFFF;
  const bool has_second = (pair >> 16) != 0;
  const std::uint64_t second = has_second ? (pair >> 16) - 1 : 0;
  if (first != output_first_ || has_second != output_has_second_ || (has_second && second != output_second_)) {
    if (output_choice_device_) {
      SavedOutput choice{*output_choice_device_, {static_cast<std::uint32_t>(first + 1)}};
      if (has_second) choice.channels.push_back(static_cast<std::uint32_t>(second + 1));
      save_choice(
          "輸出聲道", [&](const Settings& s) { return s.output != std::optional<SavedOutput>(choice); },
          [&](Settings& s) { s.output = choice; });
    }
    output_first_ = first;
    output_has_second_ = has_second;
    output_second_ = second;
  }
}

void AudioHost::follow_capture() {
  if (!stream_) return;
  EngineContext& ctx = *context_;
  const bool wanted = ctx.capture_requested.load(std::memory_order_relaxed);
  if (input_channels_ != 0) {
    if (wanted == input_active_) return;
    if (auto e = stream_->set_input_active(wanted ? InputActivity::active : InputActivity::paused)) {
      // Tried again every pass: a lasting error is written once, and again only
      // when its text changes.
      std::string line = fmt::format("錄音介面{}不了:{}", wanted ? "打開" : "關", e->message);
      if (line != capture_error_) {
        env_.line(line);
        capture_error_ = std::move(line);
      }
      return;
    }
    capture_error_.clear();
    input_active_ = wanted;
    env_.line(wanted ? "錄音介面:開始收音" : "錄音介面:停止收音(不在練團室、沒在設定)");
    return;
  }
  if (ctx.input_deferred.load(std::memory_order_relaxed) && wanted) {
    env_.line("頁面要收音:打開麥克風");
    forced_output_only_ = true;
    OpenRequest q = request_;
    q.input_channel.reset();
    q.buffer_mode = BUFFER_MODE_BLOCK;
    q.output_only = false;
    const std::string label = request_.input_device.value_or("麥克風");
    static_cast<void>(switch_input(q, label));
    ctx.input_deferred.store(false, std::memory_order_relaxed);
  }
}

}  // namespace tova

namespace tova {

void input_restore(EngineContext& ctx, const std::function<void()>& announce_state) {
  ctx.echo_mask.store(0, std::memory_order_relaxed);
  ctx.echo_recheck.store(true, std::memory_order_relaxed);
  const std::uint64_t saved = ctx.echo_pause_mask.exchange(0, std::memory_order_acq_rel);
  if (saved == 0) return;
  const std::uint64_t mask = mask_of(channel_list(saved));
  // A saved choice of channels above the 32 the mask holds leaves nothing to
  // send: detection has to start again, as after an empty choice.
  if (mask == 0) ctx.detect_generation.fetch_add(1, std::memory_order_relaxed);
  ctx.input_mask.store(mask, std::memory_order_relaxed);
  ctx.input_stereo.store(ctx.echo_pause_stereo.load(std::memory_order_relaxed), std::memory_order_relaxed);
  if (announce_state) announce_state();
}

}  // namespace tova
