#pragma once

// A JACK client that measures a round trip through whatever its ports are wired
// to: it plays a quiet steady tone with a short click on top every 250 ms, records
// everything that comes back, and afterwards finds each click in the recording by
// cross-correlation. The steady tone is what lets the analysis tell a good 64-frame
// block from a concealed or silent one, and keeps an input detector that waits
// for a signal satisfied.
//
// Recording and playing happen in the JACK process callback into memory allocated
// up front; the analysis runs on the caller's thread after stop().

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tova::bench {

inline constexpr std::uint32_t PROBE_RATE = 48000;
inline constexpr std::uint32_t BLOCK_FRAMES = 64;        // the engine's frame, one JACK period here
inline constexpr std::uint32_t CLICK_SPACING = 12000;    // 250 ms at 48 kHz
inline constexpr std::uint32_t CLICK_FRAMES = 48;        // 1 ms: short against the spacing, long enough to find
inline constexpr std::uint32_t SEARCH_FRAMES = 4800;     // a click is looked for up to 100 ms after it left
// The tone: 187.5 Hz is a whole 256-sample period, so a block's expected content
// is exact at any integer lag, and a low pitch forgives the few samples a
// resampling playout drifts between two clicks.
inline constexpr double TONE_HZ = 187.5;
inline constexpr float TONE_LEVEL = 0.05f;   // -26 dBFS
inline constexpr float CLICK_LEVEL = 0.6f;

// What the probe played at absolute frame n (frames since the probe's first
// period), given the frame of the first click (none: no clicks yet).
float probe_signal(std::uint64_t n, std::optional<std::uint64_t> first_click, std::uint32_t clicks) noexcept;

class ClickProbe {
 public:
  // Opens the client `name` on the running server (JACK_DEFAULT_SERVER) with the
  // ports "out" and "in", and room for `seconds` of recording. why_not() says
  // what failed.
  ClickProbe(const std::string& name, double seconds);
  ~ClickProbe();
  ClickProbe(const ClickProbe&) = delete;
  ClickProbe& operator=(const ClickProbe&) = delete;

  const std::string& why_not() const { return why_; }
  std::string out_port() const;
  std::string in_port() const;
  jack_client_t* client() const { return client_; }

  // Starts the client: recording, and silence until play().
  bool start();
  // Starts the tone. An input detector that heard the probe's silence first
  // takes the tone for an instrument that began to play (one that heard the
  // tone from its first moment would take it for the channel's floor).
  void play() { playing_.store(true, std::memory_order_release); }
  // Frames played so far.
  std::uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
  // Plays `clicks` clicks, the first one `delay_frames` from now.
  void arm(std::uint32_t clicks, std::uint64_t delay_frames = BLOCK_FRAMES * 8);
  std::optional<std::uint64_t> first_click() const;
  std::uint32_t clicks() const { return clicks_; }
  // Stops the client; the recording is then read with recorded().
  void stop();
  const std::vector<float>& recorded() const { return in_; }
  // Periods whose server frame time was not one period after the last one's.
  std::uint64_t uneven_periods() const { return skipped_.load(); }
  // The device clock as the probe saw it: the longest wall-clock gap between two
  // periods (µs), and the periods that came more than two periods after the one
  // before (a stalled driver that then catches up in a burst).
  std::uint64_t longest_gap_us() const { return longest_gap_us_.load(); }
  std::uint64_t late_periods() const { return late_periods_.load(); }

 private:
  static int on_process(jack_nframes_t frames, void* arg) noexcept;
  void process(jack_nframes_t frames) noexcept;

  jack_client_t* client_ = nullptr;
  jack_port_t* out_ = nullptr;
  jack_port_t* in_port_ = nullptr;
  std::vector<float> in_;  // recording by frame since the first period
  bool started_ = false;
  bool have_origin_ = false;
  jack_nframes_t last_time_ = 0;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<bool> playing_{false};
  std::uint64_t last_call_us_ = 0;
  std::atomic<std::uint64_t> longest_gap_us_{0};
  std::atomic<std::uint64_t> late_periods_{0};
  std::atomic<std::uint64_t> first_click_{UINT64_MAX};
  std::uint32_t clicks_ = 0;
  std::atomic<std::uint64_t> skipped_{0};
  std::string why_;
};

// One click found in the recording.
struct ClickFound {
  std::uint32_t index = 0;
  bool found = false;
  double lag_frames = 0.0;   // sub-sample peak of the cross-correlation
  double correlation = 0.0;  // normalised, 1 for an exact copy
};

// Every 64-frame block between the first and the last click's return is judged
// for silence; the tone blocks among them (all but the few around each click,
// where the codec itself is busy with the click) also for concealment.
struct BlockVerdicts {
  std::uint64_t blocks = 0;       // 64-frame blocks while clicks were expected back
  std::uint64_t silent = 0;       // next to nothing where the tone should be
  std::uint64_t tone_blocks = 0;  // blocks of tone alone, not silent
  std::uint64_t concealed = 0;    // of those, not what was played (error above -10 dB of the tone)

  // Silent share of all blocks plus concealed share of the tone blocks, in percent.
  double silent_pct() const { return blocks > 0 ? 100.0 * static_cast<double>(silent) / static_cast<double>(blocks) : 0.0; }
  double concealed_pct() const {
    return tone_blocks > 0 ? 100.0 * static_cast<double>(concealed) / static_cast<double>(tone_blocks) : 0.0;
  }
  double damaged_pct() const { return silent_pct() + concealed_pct(); }
};

struct RoundTrip {
  std::vector<ClickFound> clicks;
  std::uint32_t found = 0;
  double median_ms = 0.0, p5_ms = 0.0, p95_ms = 0.0, min_ms = 0.0, max_ms = 0.0;
  double gain = 0.0;  // of the way back, fitted on the tone
  BlockVerdicts verdicts;
};

// Finds every click of the run and judges the blocks between the first and the
// last click's return.
RoundTrip analyse(const std::vector<float>& recorded, std::uint64_t recorded_frames, std::uint64_t first_click,
                  std::uint32_t clicks);

}  // namespace tova::bench
