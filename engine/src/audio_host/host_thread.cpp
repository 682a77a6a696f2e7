/*
 * Drives the audio devices from one thread: until the context closes, a pass either looks for a
 * reason to open them for a signed-in member or steps the host that runs them. A failed opening
 * sets waiting_ and leaves the inputs it listed in known_inputs_; from then on a posted device
 * request, or a scan that finds an input outside that list, leads to the next try. Every tenth
 * pass turns the context's counters into a log text and the shared summary, resetting the extremes
 * it reads.
 */
#include "engine/src/audio_host/host_thread.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/src/rt/thread.h"
#include "engine/src/start/engine_log.h"

namespace tova {
namespace {

// Reset value of the minimum counters: finding it on a take means that nothing was recorded since
// the last one.
constexpr std::uint64_t ALL_ONES = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr double SAMPLES_PER_MS = 48.0;

// One exchange both reads and resets, so an update arriving between a separate load and store
// cannot be wiped out unread.
std::uint64_t take(std::atomic<std::uint64_t>& a, std::uint64_t reset) noexcept {
  return a.exchange(reset, std::memory_order_relaxed);
}
std::uint64_t read(const std::atomic<std::uint64_t>& a) noexcept { return a.load(std::memory_order_relaxed); }

}  // namespace

// Unusable inputs are left out, so one that becomes usable later counts as new to the scan.
std::vector<std::string> usable_input_names(const std::vector<InputEntry>& entries) {
  std::vector<std::string> out;
  for (const InputEntry& e : entries) {
    if (e.usable) out.push_back(e.name);
  }
  return out;
}

HostLoop::HostLoop(HostThreadArgs args) : args_(std::move(args)) {}

bool HostLoop::pass() {
  EngineContext& ctx = *args_.context;
  if (ctx.closing.load(std::memory_order_acquire)) {
    host_.reset();  // stops the streams
    known_inputs_.clear();
    return false;
  }
  if (!host_) {
    const LoginStatus status = args_.login ? args_.login() : LoginStatus{};
    if (!status.waiting_storage && status.signed_in) {
      // Must come before the first opening: it settles startup.output_only, which open_audio
      // copies into its request.
      if (!first_pass_done_ && args_.env.library_mode) first_sign_in();
      const std::optional<DeviceRequest> posted = ctx.device_request.take();
      // After a failure waiting_ holds back the opening, which would otherwise be tried, and its
      // failure announced, on every pass. A posted request gets through at once; the scan gets its
      // turn every tenth pass.
      bool open = posted.has_value() || !waiting_;
      if (!open && passes_ % 10 == 0) open = scan_for_new_input();
      if (open) open_audio(posted);
      first_pass_done_ = true;
    }
  } else {
    host_->step();
  }
  ++passes_;
  if (passes_ % 10 == 0) {
    diagnose();
    // Something gone wrong can write the log full at disk speed: a second's
    // worth past the limit is what the logs folder may then hold.
    tend_engine_log();
  }
  return true;
}

void HostLoop::first_sign_in() {
  EngineContext& ctx = *args_.context;
  const std::optional<std::string> look = ctx.own_look.get();
  const std::optional<std::string> character = ctx.own_character.get();
  const HostEnv& env = args_.env;
  if (!env.settings_file) {
    env.line("設定檔建不了:沒有設定檔資料夾(不是函式庫模式)");
    args_.startup.output_only = false;
    return;
  }
  const std::filesystem::path& path = *env.settings_file;
  // Any other status leaves the file alone, so defaults are written only where no file was found.
  if (read_settings(path).status == SettingsReadStatus::missing) {
    Settings s = Settings::defaults();
    s.look = look;
    s.character = character;
    // Made only when still missing: a file another thread wrote meanwhile stays.
    auto made = create_settings(path, s);
    if (!made) {
      env.line(fmt::format("設定檔建不了:{}", made.error().full()));
    } else if (*made) {
      env.line("第一次登入:建好設定檔");
    }
  }
  // Loaded back instead of using `s`, as the file may predate this sign-in or come from another
  // thread. When it cannot be loaded, output_only becomes false and the input is tried.
  const auto settings = load_settings(path);
  // A member who has never opened the microphone starts with the output alone.
  args_.startup.output_only = settings.has_value() && !settings->mic_opened;
}

bool HostLoop::scan_for_new_input() {
  auto backend = args_.env.make_backend(args_.startup.backend);
  const std::vector<InputEntry> list = backend->inputs(args_.startup.audio_system);
  std::optional<std::string> found;
  for (const InputEntry& e : list) {
    if (!e.usable) continue;
    if (known_inputs_.empty() || std::find(known_inputs_.begin(), known_inputs_.end(), e.name) == known_inputs_.end()) {
      found = e.name;
      break;
    }
  }
  // Replaced even when nothing is new, which is how a replugged input is noticed: with A known, a
  // scan without A stores an empty list, and the next one that sees A reports it.
  known_inputs_ = usable_input_names(list);
  if (!found) return false;
  args_.env.line(fmt::format("接上了「{}」,再開一次音訊", *found));
  args_.context->switching_to.set(*found);
  return true;
}

void HostLoop::open_audio(const std::optional<DeviceRequest>& posted) {
  EngineContext& ctx = *args_.context;
  const HostEnv& env = args_.env;
  // A copy, so a posted change shapes this opening alone; should it fail, a later scan opens
  // args_.startup again.
  OpenRequest request = args_.startup;
  if (posted) {
    request.input_channel.reset();
    request.input_device = posted->input_device;
    request.output_device = posted->output_device;
    request.audio_system = posted->audio_system;
    request.output_only = false;
  }
  // What this open's backend lists is what a failure leaves known: a listing
  // made after it may already see a server that answered only meanwhile (a
  // JACK server just started, or too busy to take a client in time), which the
  // scan would then never take for new.
  auto backend = env.make_backend(args_.startup.backend);
  // Has to be read before the next statement moves the backend into the host.
  std::vector<std::string> listed = usable_input_names(backend->inputs(request.audio_system));
  auto made = AudioHost::create(args_.context, std::move(backend), request, args_.jitter, env);
  if (!made && !request.output_only) {
    env.line(fmt::format("輸入開不起來:{};改只開輸出", made.error().full()));
    OpenRequest output_only = request;
    output_only.output_only = true;
    output_only.input_channel.reset();
    // An output-only opening forgets the page's wish to capture (a member who
    // never opened the microphone is asked first); this one waits for the
    // input the member did open, which must then capture as the page asked.
    const bool capture = ctx.capture_requested.load(std::memory_order_relaxed);
    // The failed attempt consumed its backend, so this one needs another.
    auto retry =
        AudioHost::create(args_.context, env.make_backend(args_.startup.backend), output_only, args_.jitter, env);
    if (retry) {
      (*retry)->wait_for_input();
      if (capture) ctx.capture_requested.store(true, std::memory_order_relaxed);
      made = std::move(retry);
    }
    // Else the input's error stays the one reported: it is the cause.
  }
  if (made) {
    env.line(fmt::format("裝置 {}", ctx.device_label.get()));
    host_ = std::move(*made);
    waiting_ = false;
  } else {
    const std::string text =
        fmt::format("音訊開不起來:{}{}", made.error().full(), tried_devices_text(ctx.audio_info.get()));
    env.line(text);
    ctx.audio_status.set(text);
    if (env.fatal) env.fatal(text);
    known_inputs_ = std::move(listed);
    waiting_ = true;
  }
  ctx.switching_to.set(std::nullopt);
}

// Counters read with `take` start afresh for the next diagnosis, while those read with `read` are
// left as they are, so the text mixes extremes of the last ten passes with running values. Without
// a host the extremes are still reset and the summary still updated; only the log line is not
// written.
void HostLoop::diagnose() {
  EngineContext& ctx = *args_.context;
  EngineCounters& c = *ctx.counters;

  std::vector<MemberSummary> members;
  for (SlotStats& slot : c.slots) {
    if (read(slot[SlotWord::present]) == 0) continue;
    MemberSummary m;
    // Taken before the idle state is looked at, so levels recorded ahead of a pause do not turn up
    // in the range shown after it.
    const std::uint64_t qmin = take(slot[SlotWord::level_min], ALL_ONES);
    const std::uint64_t qmax = take(slot[SlotWord::level_max], 0);
    m.idle = read(slot[SlotWord::idle]) != 0;
    m.has_range = !m.idle && qmin != ALL_ONES;
    if (m.has_range) {
      m.queue_min_ms = static_cast<double>(qmin) / SAMPLES_PER_MS;
      m.queue_max_ms = static_cast<double>(qmax) / SAMPLES_PER_MS;
    }
    m.target_ms = static_cast<double>(read(slot[SlotWord::target])) / SAMPLES_PER_MS;
    m.opus_frame_ms = std::round(static_cast<double>(read(slot[SlotWord::codec_frame])) / SAMPLES_PER_MS * 100.0) / 100.0;
    // 1'000'000 is normal speed, so 1'000'500 gives +0.050%. The conversion comes before the
    // subtraction because an unsigned value below a million would wrap instead of going negative.
    m.speed_percent =
        (static_cast<double>(read(slot[SlotWord::rate_ppm])) - 1'000'000.0) / 10'000.0;
    m.gaps = read(slot[SlotWord::gaps]);
    m.skipped = read(slot[SlotWord::skipped]);
    m.lost = read(slot[SlotWord::lost]);
    m.late = read(slot[SlotWord::late]);
    m.source_id = static_cast<std::int16_t>(read(slot[SlotWord::source_id]));
    m.own_stream = read(slot[SlotWord::own_stream]) != 0;
    members.push_back(m);
  }

  const std::uint64_t sent = read(c.sent);
  const std::uint64_t received = read(c.received);
  const std::uint64_t lost = read(c.lost);
  const std::uint64_t late = read(c.late);
  std::string text =
      fmt::format("聽 {} 位 | 送 {:>7} 收 {:>7} 掉 {:>4} 亂序 {:>4}", members.size(), sent, received, lost, late);
  for (const MemberSummary& m : members) {
    const std::string queue = m.has_range ? fmt::format("{:5.2f}–{:5.2f} ms", m.queue_min_ms, m.queue_max_ms)
                                          : std::string("   (暫停中)   ");
    text += fmt::format("\n  樂手 {:>3}{} | 目標 {:5.2f} ms 佇列 {} 速度 {:+.3f}% | 斷 {:>4} 次 跳過 {:>6} 樣本 | 掉 {:>4} 亂序 {:>3}",
                        m.source_id, m.own_stream ? "(自己)" : "      ", m.target_ms, queue, m.speed_percent, m.gaps,
                        m.skipped, m.lost, m.late);
  }

  const std::uint64_t rtt_min = take(c.rtt_min_us, ALL_ONES);
  const std::uint64_t rtt_max = take(c.rtt_max_us, 0);
  const std::uint64_t rtt_sum = take(c.rtt_sum_us, 0);
  const std::uint64_t rtt_count = take(c.rtt_count, 0);
  std::string rtt_text = "來回 —";
  std::optional<double> rtt_avg_ms;
  // Guards the division, and keeps an untouched minimum of ALL_ONES out of the text.
  if (rtt_count != 0) {
    const std::uint64_t avg_us = rtt_sum / rtt_count;
    rtt_avg_ms = static_cast<double>(avg_us) / 1000.0;
    rtt_text = fmt::format("來回 {:.2f}/{:.2f}/{:.2f} ms", static_cast<double>(rtt_min) / 1000.0, *rtt_avg_ms,
                           static_cast<double>(rtt_max) / 1000.0);
  }

  const std::uint64_t in_interval = take(c.input_interval_max_us, 0);
  const std::uint64_t out_interval = take(c.output_interval_max_us, 0);
  const std::uint64_t in_frames = take(c.input_frames_max, 0);
  c.last_input_frames_max.store(in_frames, std::memory_order_relaxed);
  const std::uint64_t out_frames = take(c.output_frames_max, 0);
  const std::uint64_t device_frames = take(c.device_frames_max, 0);
  c.last_device_frames_max.store(device_frames, std::memory_order_relaxed);
  const std::uint64_t queue_min = take(c.queue_min, ALL_ONES);
  const std::uint64_t peak = take(c.output_peak, 0);
  const std::string queue_text = queue_min == ALL_ONES ? std::string("—") : std::to_string(queue_min);
  // A peak of 1'000'000 is 0 dB and 500'000 gives -6.0 dB. Zero is worded apart, since its
  // logarithm would be minus infinity.
  const std::string peak_text =
      peak == 0 ? std::string("無聲")
                : fmt::format("{:.1f} dB", 20.0 * std::log10(static_cast<double>(peak) / 1'000'000.0));
  text += fmt::format(
      "\n    {}(最小/平均/最大)| 回呼間隔最長 輸入 {:.2f} 輸出 {:.2f} ms | 單次 frames 最多 輸入 {} 輸出 {} | 佇列最低 {} | 播出最大 {}",
      rtt_text, static_cast<double>(in_interval) / 1000.0, static_cast<double>(out_interval) / 1000.0, in_frames,
      out_frames, queue_text, peak_text);

  {
    const std::lock_guard lock(c.previous_link_mutex);
    PreviousLink now;
    // Clamped, not cut: a total of 4'294'967'296 narrowed directly would read 0 and pass for a
    // reset.
    now.packets = static_cast<std::uint32_t>(std::min(read(c.link_packets), U32_MAX));
    now.late = static_cast<std::uint32_t>(std::min(read(c.link_late), U32_MAX));
    now.lost = static_cast<std::uint32_t>(std::min(read(c.link_lost), U32_MAX));
    now.jitter_count = static_cast<std::uint32_t>(std::min(read(c.link_jitter_count), U32_MAX));
    now.jitter_sum_us = read(c.link_jitter_sum_us);
    const PreviousLink& p = c.previous_link;
    // From 900 to 950 packets `d` becomes 50; after a fall from 900 to 30 it keeps the 30 it
    // starts with. One falling counter is enough to treat all five as reset.
    PreviousLink d = now;
    // Totals below the previous ones were reset by a new connection: this
    // second's deltas are the totals themselves.
    if (now.packets >= p.packets && now.late >= p.late && now.lost >= p.lost && now.jitter_count >= p.jitter_count &&
        now.jitter_sum_us >= p.jitter_sum_us) {
      d.packets = now.packets - p.packets;
      d.late = now.late - p.late;
      d.lost = now.lost - p.lost;
      d.jitter_count = now.jitter_count - p.jitter_count;
      d.jitter_sum_us = now.jitter_sum_us - p.jitter_sum_us;
    }
    // Only now, because `p` refers to this record and the differences above needed its old values.
    c.previous_link = now;
    if (d.packets != 0 || d.lost != 0) {
      const std::string jitter =
          d.jitter_count == 0 ? std::string("—")
                              : fmt::format("{:.2f} ms", static_cast<double>(d.jitter_sum_us) /
                                                             static_cast<double>(d.jitter_count) / 1000.0);
      text += fmt::format("\n    下載 jitter {} | 量到 {} 份 晚到 {} 掉 {}", jitter, d.packets, d.late, d.lost);
    }
  }

  {
    const std::lock_guard lock(c.summary_mutex);
    AudioSummary& s = c.summary;
    // Without a round trip since the last diagnosis the summary keeps its earlier average.
    if (rtt_avg_ms) {
      s.rtt_present = 1;
      s.rtt_avg_ms = *rtt_avg_ms;
    }
    s.member_count = members.size();
    s.members = std::move(members);
    s.sent = sent;
    s.received = received;
    s.lost = lost;
    s.late = late;
    s.rejected = read(c.rejected);
  }

  if (passes_ % 100 == 0) {
    text += '\n';  // (not "\n" + line: GCC 12 at -O3 takes that for an overlapping copy)
    text += histogram_line();
  }
  if (host_) args_.env.line(text);
}

std::string HostLoop::histogram_line() {
  EngineCounters& c = *args_.context->counters;
  std::array<std::uint64_t, 500> buckets{};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    // Copied first, so that the total and the percentiles count the same trips even if the
    // counters move on meanwhile.
    buckets[i] = read(c.rtt_histogram[i]);
    total += buckets[i];
  }
  // With no trips each percentile would ask for 0 of them and answer 0.1 ms from the first bucket.
  if (total == 0) return "    累計 0 包";
  // ⌈total × q⌉ in integers, q = num / den.
  const auto percentile = [&](std::uint64_t num, std::uint64_t den) {
    // Rounding up matters at small totals: p99 of 10 trips asks for (990 + 99) / 100 = 10, the
    // slowest one, where plain division would settle for 9.
    const std::uint64_t want = (total * num + den - 1) / den;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      running += buckets[i];
      if (running >= want) {
        // The last bucket holds every round trip from 49.9 ms up: it has no
        // upper edge to show.
        if (i == buckets.size() - 1) break;
        return static_cast<double>(i + 1) * 0.1;
      }
    }
    return std::numeric_limits<double>::infinity();
  };
  const auto sum_from = [&](std::size_t first) {
    std::uint64_t s = 0;
    for (std::size_t i = first; i < buckets.size(); ++i) s += buckets[i];
    return s;
  };
  // Buckets are 0.1 ms wide, so 5 ms starts at index 50, 10 ms at 100 and 20 ms at 200. The
  // maximum has its own counter and can show values past the last bucket's edge, where a
  // percentile prints as infinity.
  return fmt::format(
      "    累計 {} 包 | p50 {:.1f} p95 {:.1f} p99 {:.1f} p99.9 {:.1f} 最大 {:.1f} ms | >5 ms {} 次 >10 ms {} 次 >20 ms {} 次",
      total, percentile(1, 2), percentile(19, 20), percentile(99, 100), percentile(999, 1000),
      static_cast<double>(read(c.rtt_peak_us)) / 1000.0, sum_from(50), sum_from(100), sum_from(200));
}

void run_host(HostThreadArgs args) {
  // Fetched before `args` is moved into the loop. The pointer does not own the sleeper, which must
  // outlive the thread's run.
  Sleeper* sleeper = args.env.sleeper;
  HostLoop loop(std::move(args));
  while (loop.pass()) sleeper->sleep_for(HostLoop::PASS_PERIOD);
}

Result<EngineThread> start_audio_thread(HostThreadArgs args) {
  return start_engine_thread("audio", [args = std::move(args)]() mutable { run_host(std::move(args)); });
}

}  // namespace tova
