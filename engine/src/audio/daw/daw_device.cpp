#include "engine/src/audio/daw/daw_device.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/src/rt/realtime_scope.h"
#include "core/src/rt/spsc_ring.h"
#include "core/src/rt/thread.h"
#include "daw-link/src/sys/unix/os_sync.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The app side's heartbeat; five missed passes make it stale for the plug-in.
constexpr auto HEARTBEAT_PASS = 100ms;
constexpr auto REPORT_EVERY = 10s;
// A silence schedule this far behind is restarted from now rather than caught up.
constexpr auto SILENCE_SLACK = 50ms;
// A larger DAW block no longer fits the engine's buffer: reopen after ten passes
// (about a second) that agree. A smaller one only costs latency: reopen only once
// it held for 300 passes (about 30 s), so a DAW that varies its blocks does not
// make the audio restart again and again.
constexpr std::uint32_t GROW_PASSES = 10;
constexpr std::uint32_t SHRINK_PASSES = 300;
// SCHED_FIFO priority of "daw-audio": above ordinary real-time helpers (50 is the
// kernel's default for threaded interrupts), below the watchdogs at 99.
constexpr int DAW_RT_PRIORITY = 70;
constexpr std::size_t BUFFER_SAMPLES = 2 * DAW_MAX_FRAMES;

nanoseconds frames_to_ns(std::uint64_t frames, std::uint32_t rate) noexcept {
  return nanoseconds(frames * 1'000'000'000ull / rate);
}

PlaybackDelay as_delay(nanoseconds d) noexcept {
  return PlaybackDelay{static_cast<std::uint64_t>(d.count() / 1'000'000'000),
                       static_cast<std::uint32_t>(d.count() % 1'000'000'000)};
}

class SystemDawWaiter final : public DawWaiter {
 public:
  void wait(daw::DawLinkHeader& h, std::uint32_t seen_wake, nanoseconds timeout) noexcept override {
    daw::wait_for_send(h, seen_wake, timeout);
  }
};

class EngineDawCallbacks final : public DawCallbacks {
 public:
  EngineDawCallbacks(std::unique_ptr<InputCallback> input, std::unique_ptr<OutputCallback> output)
      : input_(std::move(input)), output_(std::move(output)) {}
  void input(std::span<const float> samples) noexcept override {
    if (input_) input_->call(samples, std::nullopt);
  }
  void output(std::span<float> samples, std::optional<PlaybackDelay> delay) noexcept override {
    if (output_) output_->call(samples, delay);
  }

 private:
  std::unique_ptr<InputCallback> input_;
  std::unique_ptr<OutputCallback> output_;
};

// The stream's event slot: "daw-audio" fills it on its way out, the supervisor
// empties it. An event already waiting is kept and a newer one dropped.
class EventSlot {
 public:
  void post(std::string text) {
    const std::lock_guard lock(mutex_);
    if (!event_) event_ = StreamEvent{StreamEvent::Kind::reopen, std::move(text)};
  }
  std::optional<StreamEvent> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(event_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<StreamEvent> event_;
};

// A log line "daw-audio" leaves as bare figures: formatting and writing would
// allocate and may block on the log, so the control thread does both
// (take_log_line, on the supervisor's pass).
struct DawNote {
  enum class Kind : std::uint8_t { priority, report, resynced } kind = Kind::report;
  int error = 0;           // priority: pthread_setschedparam's error, 0 when set
  std::int64_t ns = 0;     // priority: the block period; report: the slowest block
  std::uint64_t count = 0;  // report: blocks handed back late; resynced: repairs
};
using DawNotes = rt::SpscRing<DawNote>;
// The priority note and at least 35 s of period notes (two per 10 s at most): the
// supervisor takes them every 100 ms, so a full ring only means nobody reads, and
// a note that finds it full is dropped.
constexpr std::size_t NOTE_SLOTS = 8;

std::string note_line(const DawNote& n) {
  switch (n.kind) {
    case DawNote::Kind::priority:
      return daw_priority_line(n.error == 0 ? std::nullopt : std::optional<int>(n.error), nanoseconds(n.ns));
    case DawNote::Kind::report:
      return fmt::format("DAW 外掛:晚交 {} 次 / 最慢 {:.1f} ms\n", n.count,
                         std::chrono::duration<double, std::milli>(nanoseconds(n.ns)).count());
    case DawNote::Kind::resynced:
      return fmt::format("DAW 外掛:送來的音訊索引不對,重新對齊 {} 次\n", n.count);
  }
  return {};
}

// [audio-thread] Asks for SCHED_FIFO; the note says how it went.
DawNote raise_priority(nanoseconds period) noexcept {
  sched_param param{};
  param.sched_priority =
      std::clamp(DAW_RT_PRIORITY, ::sched_get_priority_min(SCHED_FIFO), ::sched_get_priority_max(SCHED_FIFO));
  const int rc = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
  return DawNote{DawNote::Kind::priority, rc, period.count(), 0};
}

// Why the loop ended; formatted only after it, off the real-time path.
struct Ending {
  enum class Why : std::uint8_t { stopped, lost, rate, grew, shrank } why = Why::stopped;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

std::optional<std::string> ending_text(const Ending& e) {
  switch (e.why) {
    case Ending::Why::stopped: return std::nullopt;
    case Ending::Why::lost: return std::string(DAW_LOST_TEXT);
    case Ending::Why::rate:
      return fmt::format("DAW 的取樣率從 {:.1f} kHz 換成 {:.1f} kHz", static_cast<float>(e.from) / 1000.0f,
                         static_cast<float>(e.to) / 1000.0f);
    case Ending::Why::grew: return fmt::format("DAW 的緩衝從 {} 格{}成 {} 格", e.from, "換大", e.to);
    case Ending::Why::shrank: return fmt::format("DAW 的緩衝從 {} 格{}成 {} 格", e.from, "穩定換小", e.to);
  }
  return std::nullopt;
}

// DawAudioState: everything "daw-audio" owns. Dropping it, run or not, is the
// device's exit: the app side released, the token out of OWN_TOKENS, the
// callbacks dropped.
struct DawAudioState {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> input_active;
  std::shared_ptr<EventSlot> slot;
  std::shared_ptr<DawNotes> notes;
  std::shared_ptr<std::atomic<std::uint32_t>> block_cell;
  std::unique_ptr<DawCallbacks> callbacks;
  std::unique_ptr<AppEnd> end;
  std::uint64_t token = 0;
  std::uint32_t frames = DAW_DEFAULT_FRAMES;  // N, the engine's fixed buffer
  std::uint32_t rate = 48000;                 // R
  DawDeps deps;

  DawAudioState() = default;
  DawAudioState(const DawAudioState&) = delete;
  DawAudioState& operator=(const DawAudioState&) = delete;
  ~DawAudioState() { exit(); }

  void exit() {
    if (end) {
      end.reset();  // release, then unmap
      deps.tokens->remove(token);
    }
    callbacks.reset();
  }

  // [audio-thread] The heartbeat pass, every 100 ms: renew the claim, check the
  // plug-in, the rate and the block size. Returns why to end, if so.
  std::optional<Ending> heartbeat_pass(std::uint32_t& seen_block, std::uint32_t& seen_count) noexcept {
    daw::DawLinkHeader& h = end->header();
    const std::uint64_t now_ms = link_now_ms(*deps.clock);
    if (end->claim(now_ms) == daw::AppClaim::refused) return Ending{Ending::Why::lost};
    if (h.plugin_token.load(std::memory_order_acquire) == 0 ||
        !daw::is_fresh(h.plugin_heartbeat_ms.load(std::memory_order_acquire), now_ms)) {
      return Ending{Ending::Why::lost};
    }
    const std::uint32_t daw_rate = h.sample_rate.load(std::memory_order_acquire);
    if (daw_rate != 0 && daw_rate != rate) return Ending{Ending::Why::rate, rate, daw_rate};
    const std::uint32_t b = h.block_frames.load(std::memory_order_acquire);
    std::uint32_t l;
    if (b != 0) {
      l = std::min(b, DAW_MAX_FRAMES);
      seen_count = l == seen_block ? seen_count + 1 : 1;
    } else {
      l = frames;
      seen_count = 0;
    }
    seen_block = l;
    if (l > frames && seen_count >= GROW_PASSES) return Ending{Ending::Why::grew, frames, l};
    if (l < frames && seen_count >= SHRINK_PASSES) return Ending{Ending::Why::shrank, frames, l};
    return std::nullopt;
  }

  // [audio-thread] The body of "daw-audio".
  void run() {
    const rt::ThreadSetUp thread_set_up("daw-audio");
    const Clock& clock = *deps.clock;
    daw::DawLinkFile& f = end->file();
    daw::DawLinkHeader& h = f.header;
    const std::uint32_t n_frames = frames;
    (void)notes->push(raise_priority(frames_to_ns(n_frames == 0 ? DAW_DEFAULT_FRAMES : n_frames, rate)));

    std::vector<float> in(BUFFER_SAMPLES, 0.0f);
    std::vector<float> out(BUFFER_SAMPLES, 0.0f);
    const std::vector<float> silence(BUFFER_SAMPLES, 0.0f);
    Instant heartbeat_at = clock.now();
    Instant deadline = heartbeat_at;
    Instant report_start = heartbeat_at;
    std::uint64_t late = 0;
    std::uint64_t blocks = 0;
    std::uint64_t resyncs = 0;  // send ring indices the plug-in left impossible
    nanoseconds slowest{0};
    std::uint32_t seen_block = n_frames;
    std::uint32_t seen_count = 0;
    Ending ending;

    while (!stop->load(std::memory_order_acquire)) {
      nanoseconds timeout{0};
      nanoseconds block_time{0};  // D
      nanoseconds silence_period{0};  // W
      std::uint32_t b = 0;
      std::uint32_t silence_frames = 0;  // L
      {
        const rt::RealtimeScope rt;
        if (clock.now() - heartbeat_at >= HEARTBEAT_PASS) {
          heartbeat_at = clock.now();
          if (auto e = heartbeat_pass(seen_block, seen_count)) {
            ending = *e;
            break;
          }
        }
        b = h.block_frames.load(std::memory_order_acquire);
        block_cell->store(b, std::memory_order_relaxed);
        block_time = frames_to_ns(b == 0 ? DAW_DEFAULT_FRAMES : b, rate);
        silence_frames = b == 0 ? DAW_DEFAULT_FRAMES : std::min(b, DAW_MAX_FRAMES);
        silence_period = frames_to_ns(silence_frames, rate);
        const Instant now = clock.now();
        timeout = std::min<nanoseconds>(silence_period, deadline > now ? deadline - now : nanoseconds(0));
      }

      // Before the emptiness check: garbage far ahead would never look empty and
      // the loop would run the callbacks back to back.
      if (daw::ring_resync_read(daw::send_ring(f))) ++resyncs;
      const std::uint32_t seen_wake = h.wake.load(std::memory_order_acquire);
      if (daw::ring_pending(h.send_write.load(std::memory_order_acquire),
                            h.send_read.load(std::memory_order_acquire)) == 0) {
        deps.waiter->wait(h, seen_wake, timeout);
      }
      const Instant woken = clock.now();

      {
        const rt::RealtimeScope rt;
        const rt::FlushDenormalsScope denormals;
        const bool active = input_active->load(std::memory_order_acquire);
        const std::uint64_t n = daw::ring_read(daw::send_ring(f), in);
        if (n > 0) {
          const std::span<float> block(out.data(), 2 * n);
          deadline = clock.now() + 2 * block_time;
          if (active) callbacks->input(std::span<const float>(in.data(), 2 * n));
          std::fill(block.begin(), block.end(), 0.0f);
          callbacks->output(block, as_delay(block_time));
          // A full return ring drops the block's newest frames, uncounted.
          (void)daw::ring_write(daw::return_ring(f), block);
          const nanoseconds extra = b != 0 && n > b ? frames_to_ns(n - b, rate) : nanoseconds(0);
          const nanoseconds took = clock.now() - woken;
          ++blocks;
          slowest = std::max(slowest, took + extra);
          if (extra.count() != 0 || took > block_time) ++late;
        } else if (clock.now() >= deadline) {
          // The DAW is stopped: keep the engine's clocks going at its block pace.
          // What the output callback writes goes nowhere.
          if (active) callbacks->input(std::span<const float>(silence.data(), 2 * std::size_t{silence_frames}));
          callbacks->output(std::span<float>(out.data(), 2 * std::size_t{silence_frames}), std::nullopt);
          deadline += silence_period;
          const Instant now = clock.now();
          if (now - deadline > SILENCE_SLACK) deadline = now;
        }
      }

      const Instant now = clock.now();
      if (now - report_start >= REPORT_EVERY) {
        if (blocks > 0) (void)notes->push(DawNote{DawNote::Kind::report, 0, slowest.count(), late});
        if (resyncs > 0) (void)notes->push(DawNote{DawNote::Kind::resynced, 0, 0, resyncs});
        report_start = now;
        late = 0;
        blocks = 0;
        resyncs = 0;
        slowest = nanoseconds(0);
      }
    }

    // Out first, event last: once the supervisor sees the event the link is free
    // for the device it opens next.
    exit();
    if (auto text = ending_text(ending)) slot->post(std::move(*text));
  }
};

class DawStream final : public StreamHandle {
 public:
  DawStream(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> input_active,
            std::shared_ptr<EventSlot> slot, std::shared_ptr<DawNotes> notes, std::thread thread)
      : stop_(std::move(stop)), input_active_(std::move(input_active)), slot_(std::move(slot)),
        notes_(std::move(notes)), thread_(std::move(thread)) {}
  ~DawStream() override {
    stop_->store(true, std::memory_order_release);
    thread_.join();  // noticed within one wait (at most one DAW block)
  }
  std::optional<Error> set_input_active(InputActivity activity) override {
    input_active_->store(activity == InputActivity::active, std::memory_order_release);
    return std::nullopt;
  }
  std::optional<StreamEvent> take_event() override { return slot_->take(); }
  std::optional<std::string> take_log_line() override {
    if (next_taken_ == taken_count_) {
      taken_count_ = notes_->pop(taken_);
      next_taken_ = 0;
      if (taken_count_ == 0) return std::nullopt;
    }
    return note_line(taken_[next_taken_++]);
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> input_active_;
  std::shared_ptr<EventSlot> slot_;
  std::shared_ptr<DawNotes> notes_;
  // Notes taken out of the ring and not yet handed out as lines.
  std::array<DawNote, NOTE_SLOTS> taken_{};
  std::size_t taken_count_ = 0;
  std::size_t next_taken_ = 0;
  std::thread thread_;
};

}  // namespace

DawWaiter& system_daw_waiter() noexcept {
  static SystemDawWaiter waiter;
  return waiter;
}

std::string daw_priority_line(std::optional<int> error, std::chrono::nanoseconds period) {
  if (!error) {
    const double ms = std::chrono::duration<double, std::milli>(period).count();
    return fmt::format("DAW 外掛:音訊優先權已設定({})\n", fmt::format("即時執行緒,週期 {:.2f} ms", ms));
  }
  return fmt::format("DAW 外掛:音訊優先權沒設成,照一般優先權跑:{}\n",
                     fmt::format("pthread_setschedparam(SCHED_FIFO) 失敗:{} (os error {})",
                                 std::generic_category().message(*error), *error));
}

std::uint64_t link_now_ms(const Clock& clock) noexcept { return daw::wall_ms(clock.wall_now()); }

std::unique_ptr<DawCallbacks> daw_engine_callbacks(std::unique_ptr<InputCallback> input,
                                                   std::unique_ptr<OutputCallback> output) {
  return std::make_unique<EngineDawCallbacks>(std::move(input), std::move(output));
}

Result<std::unique_ptr<StreamHandle>> open_daw_device(const DawDriver& driver, const OpenPlan& plan,
                                                      std::unique_ptr<DawCallbacks> callbacks) {
  auto link = daw::daw_link_open(driver.path);
  if (!link) return tl::unexpected(link.error());
  auto state = std::make_unique<DawAudioState>();
  state->deps = driver.deps;
  state->callbacks = std::move(callbacks);
  state->end = std::make_unique<AppEnd>(std::move(*link));
  state->token = state->end->token();
  state->deps.tokens->add(state->token);
  if (state->end->claim(link_now_ms(*driver.deps.clock)) == daw::AppClaim::refused) {
    state->exit();
    return fail(std::string(DAW_TAKEN_TEXT));
  }
  state->frames = plan.fixed_buffer.value_or(DAW_DEFAULT_FRAMES);
  state->rate = driver.rate;
  state->stop = std::make_shared<std::atomic<bool>>(false);
  state->input_active = std::make_shared<std::atomic<bool>>(true);
  state->slot = std::make_shared<EventSlot>();
  state->notes = std::make_shared<DawNotes>(NOTE_SLOTS);
  state->block_cell = plan.daw_block_cell ? plan.daw_block_cell : std::make_shared<std::atomic<std::uint32_t>>(0);
  auto stop = state->stop;
  auto active = state->input_active;
  auto slot = state->slot;
  auto notes = state->notes;
  try {
    // A thread that cannot start destroys the state with it: that is the exit.
    std::thread thread([s = std::move(state)] { s->run(); });
    return std::make_unique<DawStream>(std::move(stop), std::move(active), std::move(slot), std::move(notes),
                                       std::move(thread));
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

}  // namespace tova
