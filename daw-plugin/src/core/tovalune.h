#pragma once

// The plug-in object, free of any plug-in framework: the CLAP and VST3 faces
// wrap it and the editor reads its shared state.
//
// The track's audio passes through unchanged; while this instance owns the DAW
// link and the app is running, every block also goes into the link's send ring
// (the app's input) and the room mix from the return ring is added to the
// output. Of all instances on the machine exactly one exchanges; the others pass
// their audio through untouched (see ticker.h for how ownership moves).
//
// Threads: the framework calls initialize, deactivate and the destructor on the
// host's main thread and process on its audio thread, giving each exclusive
// access to the object, process only between initialize and deactivate.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/src/error.h"
#include "core/src/rt/clock.h"
#include "daw-link/src/lib/plugin_end.h"
#include "daw-plugin/src/core/editor_state.h"
#include "daw-plugin/src/core/params.h"
#include "daw-plugin/src/core/ticker.h"

namespace tova::plugin {

// What process asks of the host.
enum class ProcessStatus : std::uint8_t {
  // The host may stop calling process while the input is silent (no link).
  normal,
  // Keep calling process even in silence: the room comes back through it.
  keep_alive,
};

// The outside world, given at construction. The faces use the defaults; tests
// give a temporary home, a manual clock and a stepped wait.
struct TovaluneSeams {
  // The link file's path, asked anew at each initialize that opens the link.
  // Empty: daw::link_path(), the current user's.
  std::function<Result<std::filesystem::path>()> link_path;
  // Wall time of heartbeats and freshness, through daw::wall_ms. Null: the
  // system clock.
  std::shared_ptr<const Clock> clock;
  // The Ticker's pause between cycles. Null: SteadyTickerWait.
  std::shared_ptr<TickerWait> ticker_wait;
};

class Tovalune {
 public:
  // [main-thread] Editor size 340 × 150, EditorState all zero, no link, 2 input
  // channels. Opens nothing.
  explicit Tovalune(TovaluneSeams seams = {});
  Tovalune(const Tovalune&) = delete;
  Tovalune& operator=(const Tovalune&) = delete;
  // [main-thread] Stops the Ticker, then releases the link (ownership given back
  // when still ours), deactivated first or not.
  ~Tovalune();

  // [main-thread] Activation. `main_input_channels`: the activated layout's main
  // input channel count, none when it has no main input (taken as 2).
  // `sample_rate`: the host's, in hertz. `max_block_frames`: the largest block
  // the host will pass. Sizes the block buffer, then, unless the link is already
  // open (a second initialize changes only buffer, channels and rate), opens the
  // link and starts the Ticker. A failed open leaves status 3 and pure
  // pass-through. Always true: the host keeps the plug-in whatever happens.
  bool initialize(std::optional<std::uint32_t> main_input_channels, double sample_rate,
                  std::uint32_t max_block_frames);

  // [audio-thread] One block, in place: `channels` are the output channels
  // holding the input already, each `frames` samples long. Allocates nothing,
  // takes no lock; the only system call is the link's wake of the app.
  // keep_alive while the link is open, normal otherwise.
  ProcessStatus process(std::span<float* const> channels, std::uint32_t frames) noexcept;

  // [main-thread] Stops the Ticker (at once, not after its pause), releases the
  // link, and leaves status 0.
  void deactivate();

  // [any-thread] The shared state, for the editor and the persistence hooks.
  const std::shared_ptr<TovaluneParams>& params() const noexcept { return params_; }
  const std::shared_ptr<EditorState>& state() const noexcept { return state_; }

  // [main-thread] This instance's owner token while the link is open, else 0.
  std::uint64_t link_token() const noexcept { return link_ ? link_->token() : 0; }

 private:
  Result<std::unique_ptr<daw::PluginEnd>> open_link() const;

  // Members in the order they are created; the destructor drops them in the
  // order the threads need (Ticker before link).
  TovaluneSeams seams_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<TickerWait> ticker_wait_;
  std::vector<float> interleaved_;  // 2 × largest block, sized at initialize
  std::shared_ptr<TovaluneParams> params_;
  std::shared_ptr<EditorState> state_;
  std::unique_ptr<daw::PluginEnd> link_;
  std::unique_ptr<Ticker> ticker_;
  std::uint32_t input_channels_ = 2;
};

}  // namespace tova::plugin
