#include "engine/bench/hear_self/click_probe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <ctime>

namespace tova::bench {
namespace {

constexpr std::uint32_t TONE_PERIOD = 256;  // PROBE_RATE / TONE_HZ
// Blocks are matched against what was played at the best lag within this many
// frames of the nearest click's lag. Half the tone's period each way covers
// every phase of the tone, so a block is judged by whether it carries the tone
// whole, not by where the playout put it: a jitter buffer that concealed or
// skipped since the last click has moved the lag by up to its whole target.
constexpr int BLOCK_SLACK = 128;
// A found click correlates with the template at least this well (1 = exact).
constexpr double FOUND_CORRELATION = 0.5;
// A block is silent below this share of the tone's level (-26 dB under it), and
// concealed when what came back differs from what was played by more than this
// share of its energy (-10 dB): a codec at 96 kbit/s stays far below it, a
// decaying hold or a fade is far above it.
constexpr double SILENT_SHARE = 0.05;
constexpr double CONCEALED_ERROR = 0.1;
// The codec spends its few bits on a click and takes a few frames to get the tone
// under it right again, and its transform spreads the click into the frame
// before (errors up to the tone's own energy from 64 frames before a click comes
// back to 448 after, measured through the codec alone): blocks from 128 frames
// before to 512 after, 5 % of all, are judged for silence only.
constexpr std::uint64_t CLICK_LEAD_FRAMES = 128;
constexpr std::uint64_t CLICK_SETTLE_FRAMES = 512;

std::array<float, TONE_PERIOD> make_tone() {
  std::array<float, TONE_PERIOD> t{};
  for (std::uint32_t i = 0; i < TONE_PERIOD; ++i) {
    t[i] = TONE_LEVEL * static_cast<float>(std::sin(2.0 * M_PI * i / TONE_PERIOD));
  }
  return t;
}

// A Hann-windowed burst of fixed pseudo-random noise: broadband, so its
// cross-correlation has one sharp peak and hardly sees the low tone under it.
std::array<float, CLICK_FRAMES> make_click() {
  std::array<float, CLICK_FRAMES> c{};
  std::uint32_t state = 0x1234567u;
  for (std::uint32_t i = 0; i < CLICK_FRAMES; ++i) {
    state = state * 1664525u + 1013904223u;
    const double noise = ((state >> 8) & 0xFFFF) / 32767.5 - 1.0;
    const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 0.5) / CLICK_FRAMES);
    c[i] = static_cast<float>(CLICK_LEVEL * window * (noise >= 0 ? 0.6 + 0.4 * noise : -0.6 + 0.4 * noise));
  }
  return c;
}

const std::array<float, TONE_PERIOD> TONE = make_tone();
const std::array<float, CLICK_FRAMES> CLICK = make_click();

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(at));
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

}  // namespace

float probe_signal(std::uint64_t n, std::optional<std::uint64_t> first_click, std::uint32_t clicks) noexcept {
  float s = TONE[n % TONE_PERIOD];
  if (first_click && n >= *first_click) {
    const std::uint64_t since = n - *first_click;
    if (since / CLICK_SPACING < clicks && since % CLICK_SPACING < CLICK_FRAMES) s += CLICK[since % CLICK_SPACING];
  }
  return s;
}

ClickProbe::ClickProbe(const std::string& name, double seconds) {
  in_.assign(static_cast<std::size_t>(seconds * PROBE_RATE), 0.0f);
  jack_status_t status{};
  client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (client_ == nullptr) {
    why_ = "the probe could not open a JACK client (status " + std::to_string(status) + ")";
    return;
  }
  if (jack_get_sample_rate(client_) != PROBE_RATE || jack_get_buffer_size(client_) != BLOCK_FRAMES) {
    why_ = "the JACK server runs at " + std::to_string(jack_get_sample_rate(client_)) + " Hz with " +
           std::to_string(jack_get_buffer_size(client_)) + " frames, not 48000 Hz with 64";
    return;
  }
  out_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  in_port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  if (out_ == nullptr || in_port_ == nullptr || jack_set_process_callback(client_, on_process, this) != 0) {
    why_ = "the probe's ports or callback could not be set";
  }
}

ClickProbe::~ClickProbe() {
  stop();
  if (client_ != nullptr) jack_client_close(client_);
}

std::string ClickProbe::out_port() const { return jack_port_name(out_); }
std::string ClickProbe::in_port() const { return jack_port_name(in_port_); }

bool ClickProbe::start() {
  if (!why_.empty()) return false;
  if (jack_activate(client_) != 0) {
    why_ = "the probe could not be activated";
    return false;
  }
  started_ = true;
  return true;
}

void ClickProbe::arm(std::uint32_t clicks, std::uint64_t delay_frames) {
  clicks_ = clicks;
  first_click_.store(frames() + delay_frames, std::memory_order_release);
}

std::optional<std::uint64_t> ClickProbe::first_click() const {
  const std::uint64_t f = first_click_.load(std::memory_order_acquire);
  if (f == UINT64_MAX) return std::nullopt;
  return f;
}

void ClickProbe::stop() {
  if (started_) jack_deactivate(client_);
  started_ = false;
}

int ClickProbe::on_process(jack_nframes_t frames, void* arg) noexcept {
  static_cast<ClickProbe*>(arg)->process(frames);
  return 0;
}

void ClickProbe::process(jack_nframes_t frames) noexcept {
  // Frames are counted by the periods this client ran: the dummy driver's frame
  // times follow its timer loosely, so they only serve to count periods whose
  // spacing was not one period (a late server, not a fault of the probe).
  timespec wall{};
  clock_gettime(CLOCK_MONOTONIC, &wall);
  const std::uint64_t call_us = static_cast<std::uint64_t>(wall.tv_sec) * 1000000u + wall.tv_nsec / 1000;
  if (last_call_us_ != 0) {
    const std::uint64_t gap = call_us - last_call_us_;
    if (gap > longest_gap_us_.load(std::memory_order_relaxed)) longest_gap_us_.store(gap, std::memory_order_relaxed);
    if (gap * PROBE_RATE > 2ull * frames * 1000000u) late_periods_.fetch_add(1, std::memory_order_relaxed);
  }
  last_call_us_ = call_us;
  const jack_nframes_t now = jack_last_frame_time(client_);
  if (have_origin_ && now - last_time_ != frames) skipped_.fetch_add(1, std::memory_order_relaxed);
  have_origin_ = true;
  last_time_ = now;
  const std::uint64_t base = frames_.load(std::memory_order_relaxed);
  // The input first: wired to our own output, it may share that port's buffer.
  const auto* in = static_cast<const float*>(jack_port_get_buffer(in_port_, frames));
  for (jack_nframes_t i = 0; i < frames; ++i) {
    if (base + i < in_.size()) in_[base + i] = in[i];
  }
  const std::uint64_t first = first_click_.load(std::memory_order_acquire);
  const std::optional<std::uint64_t> click = first == UINT64_MAX ? std::nullopt : std::optional(first);
  auto* out = static_cast<float*>(jack_port_get_buffer(out_, frames));
  const bool playing = playing_.load(std::memory_order_acquire);
  for (jack_nframes_t i = 0; i < frames; ++i) out[i] = playing ? probe_signal(base + i, click, clicks_) : 0.0f;
  frames_.store(base + frames, std::memory_order_release);
}

namespace {

ClickFound find_click(const std::vector<float>& rec, std::uint64_t start, std::uint32_t index) {
  ClickFound f;
  f.index = index;
  double click_energy = 0.0;
  for (const float c : CLICK) click_energy += static_cast<double>(c) * c;
  std::vector<double> r(SEARCH_FRAMES, 0.0);
  double best = 0.0;
  std::uint32_t at = 0;
  for (std::uint32_t l = 0; l < SEARCH_FRAMES; ++l) {
    double sum = 0.0, energy = 0.0;
    for (std::uint32_t j = 0; j < CLICK_FRAMES; ++j) {
      const double x = rec[start + l + j];
      sum += CLICK[j] * x;
      energy += x * x;
    }
    r[l] = sum;
    const double norm = energy > 0.0 ? sum / std::sqrt(click_energy * energy) : 0.0;
    if (norm > best) {
      best = norm;
      at = l;
    }
  }
  f.correlation = best;
  f.found = best >= FOUND_CORRELATION;
  // The parabola through the peak and its neighbours places it between samples.
  double offset = 0.0;
  if (at > 0 && at + 1 < SEARCH_FRAMES) {
    const double a = r[at - 1], b = r[at], c = r[at + 1];
    const double d = a - 2.0 * b + c;
    if (d < 0.0) offset = std::clamp(0.5 * (a - c) / d, -0.5, 0.5);
  }
  f.lag_frames = at + offset;
  return f;
}

struct BlockFit {
  double gain = 0.0;
  int lag = 0;
};

// The integer lag near `lag` at which the block best matches what was played,
// and the gain of that match.
BlockFit fit_block(const std::vector<float>& rec, std::uint64_t s, int lag, std::uint64_t first, std::uint32_t clicks) {
  BlockFit best;
  double best_norm = -2.0;
  for (int l = lag - BLOCK_SLACK; l <= lag + BLOCK_SLACK; ++l) {
    if (l < 0 || static_cast<std::uint64_t>(l) > s) continue;
    double xy = 0.0, yy = 0.0, xx = 0.0;
    for (std::uint32_t j = 0; j < BLOCK_FRAMES; ++j) {
      const double x = rec[s + j];
      const double y = probe_signal(s + j - l, first, clicks);
      xy += x * y;
      yy += y * y;
      xx += x * x;
    }
    const double norm = xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : -1.0;
    if (norm > best_norm) {
      best_norm = norm;
      best.lag = l;
      best.gain = yy > 0.0 ? xy / yy : 0.0;
    }
  }
  return best;
}

// Error energy of the block against what was played, with the run's gain, at
// the best lag near `lag`, as a share of the expected energy.
double block_error(const std::vector<float>& rec, std::uint64_t s, int lag, double gain, std::uint64_t first,
                   std::uint32_t clicks) {
  double least = 1e30;
  for (int l = lag - BLOCK_SLACK; l <= lag + BLOCK_SLACK; ++l) {
    if (l < 0 || static_cast<std::uint64_t>(l) > s) continue;
    double err = 0.0, yy = 0.0;
    for (std::uint32_t j = 0; j < BLOCK_FRAMES; ++j) {
      const double y = gain * probe_signal(s + j - l, first, clicks);
      const double e = rec[s + j] - y;
      err += e * e;
      yy += y * y;
    }
    least = std::min(least, yy > 0.0 ? err / yy : 1e30);
  }
  return least;
}

}  // namespace

RoundTrip analyse(const std::vector<float>& rec, std::uint64_t recorded_frames, std::uint64_t first,
                  std::uint32_t clicks) {
  RoundTrip rt;
  const std::uint64_t usable = std::min<std::uint64_t>(recorded_frames, rec.size());
  std::vector<double> lags_ms;
  for (std::uint32_t k = 0; k < clicks; ++k) {
    const std::uint64_t c = first + static_cast<std::uint64_t>(k) * CLICK_SPACING;
    if (c + SEARCH_FRAMES + CLICK_FRAMES > usable) break;
    ClickFound f = find_click(rec, c, k);
    if (f.found) {
      ++rt.found;
      lags_ms.push_back(f.lag_frames * 1000.0 / PROBE_RATE);
    }
    rt.clicks.push_back(f);
  }
  if (lags_ms.empty()) return rt;
  rt.median_ms = quantile(lags_ms, 0.5);
  rt.p5_ms = quantile(lags_ms, 0.05);
  rt.p95_ms = quantile(lags_ms, 0.95);
  rt.min_ms = *std::min_element(lags_ms.begin(), lags_ms.end());
  rt.max_ms = *std::max_element(lags_ms.begin(), lags_ms.end());

  // The blocks from the first click's return to the last one's.
  std::vector<std::pair<double, int>> returns;  // (return frame, lag) of each found click
  for (const auto& f : rt.clicks) {
    if (f.found) {
      returns.emplace_back(static_cast<double>(first + static_cast<std::uint64_t>(f.index) * CLICK_SPACING) + f.lag_frames,
                           static_cast<int>(std::lround(f.lag_frames)));
    }
  }
  const auto lag_near = [&](std::uint64_t s) {
    auto it = std::lower_bound(returns.begin(), returns.end(), std::pair<double, int>(static_cast<double>(s), 0));
    if (it == returns.end()) return returns.back().second;
    if (it == returns.begin()) return it->second;
    const auto before = std::prev(it);
    return static_cast<double>(s) - before->first < it->first - static_cast<double>(s) ? before->second : it->second;
  };
  const std::uint64_t from = (static_cast<std::uint64_t>(returns.front().first) / BLOCK_FRAMES + 1) * BLOCK_FRAMES;
  const std::uint64_t to = static_cast<std::uint64_t>(returns.back().first);
  std::vector<double> gains;
  for (std::uint64_t s = from; s + BLOCK_FRAMES <= to; s += BLOCK_FRAMES) {
    gains.push_back(fit_block(rec, s, lag_near(s), first, clicks).gain);
  }
  rt.gain = quantile(gains, 0.5);
  const double tone_energy = 0.5 * TONE_LEVEL * TONE_LEVEL * BLOCK_FRAMES * rt.gain * rt.gain;
  for (std::uint64_t s = from; s + BLOCK_FRAMES <= to; s += BLOCK_FRAMES) {
    ++rt.verdicts.blocks;
    double energy = 0.0;
    for (std::uint32_t j = 0; j < BLOCK_FRAMES; ++j) energy += static_cast<double>(rec[s + j]) * rec[s + j];
    if (energy < SILENT_SHARE * SILENT_SHARE * tone_energy) {
      ++rt.verdicts.silent;
      continue;
    }
    const int lag = lag_near(s);
    const std::uint64_t phase = (s + CLICK_SPACING - static_cast<std::uint64_t>(lag) - first) % CLICK_SPACING;
    if (phase + CLICK_LEAD_FRAMES > CLICK_SPACING || phase < CLICK_SETTLE_FRAMES) continue;
    ++rt.verdicts.tone_blocks;
    if (block_error(rec, s, lag, rt.gain, first, clicks) > CONCEALED_ERROR) ++rt.verdicts.concealed;
  }
  return rt;
}

}  // namespace tova::bench
