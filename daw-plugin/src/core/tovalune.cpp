#include "daw-plugin/src/core/tovalune.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "daw-link/src/lib/link_file.h"
#include "daw-plugin/src/core/log.h"

namespace tova::plugin {

namespace {

// The prefix of the one line a failed open logs; the library's error follows.
constexpr std::string_view OPEN_FAILED = "Tova Lune:共享檔案打不開:";
constexpr std::string_view TICKER_FAILED = "Tova Lune:背景執行緒開不起來:{}";

}  // namespace

Tovalune::Tovalune(TovaluneSeams seams)
    : seams_(std::move(seams)),
      clock_(seams_.clock ? seams_.clock : std::make_shared<SystemClock>()),
      ticker_wait_(seams_.ticker_wait ? seams_.ticker_wait : std::make_shared<SteadyTickerWait>()),
      params_(std::make_shared<TovaluneParams>()),
      state_(std::make_shared<EditorState>()) {}

Tovalune::~Tovalune() {
  // The Ticker borrows the link's end: joined first, then the end released.
  ticker_.reset();
  link_.reset();
}

bool Tovalune::initialize(std::optional<std::uint32_t> main_input_channels, double sample_rate,
                          std::uint32_t max_block_frames) {
  input_channels_ = main_input_channels.value_or(2);
  state_->sample_rate.store(sample_rate_hz(sample_rate), std::memory_order_release);
  interleaved_.assign(2 * std::size_t{max_block_frames}, 0.0f);
  interleaved_.shrink_to_fit();
  // Already linked (initialized again without deactivate, or re-initialized
  // after a state restore): the link, its claim and the Ticker carry on, and the
  // Ticker publishes the new rate at its next cycle.
  if (link_) return true;

  auto end = open_link();
  if (!end) {
    log_info(fmt::format("{}{}", OPEN_FAILED, end.error().full()));
    state_->set_status(LinkStatus::file_unavailable);
    return true;
  }
  link_ = std::move(*end);
  auto ticker = std::make_unique<Ticker>(*link_, state_, *clock_, *ticker_wait_);
  if (auto started = ticker->start(); !started) {
    // The link stays open and unclaimed: process never exchanges, the status
    // keeps its last value.
    log_error(fmt::format(fmt::runtime(TICKER_FAILED), started.error().full()));
  }
  ticker_ = std::move(ticker);
  return true;
}

Result<std::unique_ptr<daw::PluginEnd>> Tovalune::open_link() const {
  auto path = seams_.link_path ? seams_.link_path() : daw::link_path();
  if (!path) return tl::unexpected(path.error());
  return daw::PluginEnd::open(*path);
}

ProcessStatus Tovalune::process(std::span<float* const> channels, std::uint32_t frames) noexcept {
  state_->block_frames.store(frames, std::memory_order_release);
  const std::size_t samples = 2 * std::size_t{frames};
  // A block longer than announced, or no channels: the buffer cannot hold it,
  // so it passes untouched (before the mono copy, which would change it).
  if (channels.empty() || samples > interleaved_.size()) return ProcessStatus::normal;

  float* left = channels[0];
  float* right = channels.size() > 1 ? channels[1] : nullptr;
  // Mono in, stereo out: both outputs carry the one input, link or no link.
  if (right != nullptr && input_channels_ == 1) std::copy_n(left, frames, right);
  if (!link_) return ProcessStatus::normal;

  float* block = interleaved_.data();
  const float* second = right != nullptr ? right : left;
  for (std::uint32_t i = 0; i < frames; ++i) {
    block[2 * i] = left[i];
    block[2 * i + 1] = second[i];
  }
  if (link_->process(std::span<float>(block, samples), daw::wall_ms(clock_->wall_now()))) {
    if (right == nullptr) {
      for (std::uint32_t i = 0; i < frames; ++i) left[i] = (block[2 * i] + block[2 * i + 1]) * 0.5f;
    } else {
      for (std::uint32_t i = 0; i < frames; ++i) {
        left[i] = block[2 * i];
        right[i] = block[2 * i + 1];
      }
    }
  }
  return ProcessStatus::keep_alive;
}

void Tovalune::deactivate() {
  ticker_.reset();  // stops and joins the thread, which lets go of the end
  link_.reset();    // gives the plug-in side back when still ours, unmaps
  state_->set_status(LinkStatus::app_not_open);
}

}  // namespace tova::plugin
