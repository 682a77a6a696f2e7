/*
 * Switches live listening from one stream to another, or off. A call stops the current listener,
 * if any, notes how far it played, then builds the new listener's arguments and starts it on its
 * own thread. The two sides share the stop flag, the played counter and the audio and meter rings,
 * and the tap and the current entry are set only once that thread has started.
 */
#include "engine/src/listen/listen_control.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/src/rt/thread.h"
#include "engine/src/push/push_control.h"

namespace tova {

namespace {

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

Result<std::thread> start_listen_thread(ListenerArgs args) {
  try {
    return std::thread([args = std::move(args)]() mutable {
      const rt::ThreadSetUp thread_set_up("listen");
      run_listener(std::move(args));
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

}  // namespace

void listen_live(ListenState& state, ListenControl& control, std::optional<ListenRequest> request, bool remember) {
  // Both locks are held to the end, so concurrent calls cannot interleave a stop with a start.
  const std::lock_guard listen_lock(control.listen_mutex);
  const std::lock_guard resume_lock(control.resume_mutex);
  if (!control.current.has_value()) {
    if (!request.has_value()) {
      if (!remember) control.resume.reset();
      return;
    }
  } else {
    // The same stream under a different session key still restarts.
    if (request.has_value() && request->session_key == control.current->session_key &&
        request->stream == control.current->stream) {
      return;
    }
    CurrentListen stopped = std::move(*control.current);
    control.current.reset();
    // The flag goes up before the aborts, so it is already set when an aborted request returns.
    stopped.stop->store(true);
    stopped.api.abort_all();
    log_line(fmt::format("停止收聽直播 {}", stopped.stream));
    // The counter starts at -1; while it is negative, an earlier resume point is left as it was.
    const std::int64_t played = stopped.played->load();
    if (!remember) {
      control.resume.reset();
    } else if (played >= 0) {
      control.resume = ResumePoint{stopped.stream, static_cast<std::uint64_t>(played)};
    }
    // The thread is not waited for: it sees its stop flag by itself.
  }
  state.drop_tap();
  if (!request.has_value()) return;
  if (!valid_stream_id(request->stream)) return;
  std::string listen_base = state.listen_base.get();
  if (listen_base.empty()) {
    // No deployment names a listen server: segments would be asked of no host.
    if (!std::exchange(control.told_no_listen_server, true)) log_line("收聽直播:沒有設定收聽伺服器,不能收聽");
    return;
  }

  Result<ApiThread> api = control.spawn_api();
  if (!api.has_value()) {
    log_line(fmt::format("收聽直播:開不了 API 執行緒:{}", api.error().full()));
    return;
  }
  std::optional<std::uint64_t> position;
  // Any new start uses up the resume point, matching or not: with stream A saved at 42, starting A
  // passes 42, while starting B passes no position and forgets A's.
  if (std::optional<ResumePoint> resume = std::exchange(control.resume, std::nullopt);
      resume.has_value() && resume->stream == request->stream) {
    position = resume->sequence;
  }
  ListenerArgs args{fmt::format("{}/v1/live/{}/index.m3u8", state.api_base.get(), request->stream),
                    fmt::format("{}/live/{}", listen_base, request->stream),
                    position,
                    std::make_shared<std::atomic<bool>>(false),
                    std::make_shared<std::atomic<std::int64_t>>(-1),
                    *api,
                    std::make_shared<rt::SpscRing<float>>(ListenTap::kAudioCapacity),
                    std::make_shared<rt::SpscRing<MeterSpan>>(ListenTap::kMeterCapacity),
                    {},
                    control.hooks};
  // Takes its shares of the flag and counter before args is moved away below.
  CurrentListen current{request->stream, args.stop, *api, args.played, request->session_key};
  ListenTap tap{args.audio, args.meters, 0, std::make_shared<const int>(0)};
  args.consumer = tap.consumer;
  Result<std::thread> thread =
      control.start_listener ? control.start_listener(std::move(args)) : start_listen_thread(std::move(args));
  if (!thread.has_value()) {
    log_line(fmt::format("收聽直播:開不了收聽執行緒:{}", thread.error().full()));
    current.api.abort_all();
    return;
  }
  log_line(fmt::format("開始收聽直播 {}", request->stream));
  state.install_tap(std::move(tap));
  control.current = std::move(current);
  // Destroying a joinable std::thread would terminate the process; from here the listener is
  // stopped through its flag.
  if (thread->joinable()) thread->detach();
}

}  // namespace tova
