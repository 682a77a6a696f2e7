#pragma once

// Starting and stopping the listen to a room's live broadcast: one call on every
// pass of the session thread, which does nothing while the wish is unchanged, and
// the point a paused stream resumes from.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/src/error.h"
#include "engine/src/api_thread/api_thread.h"
#include "engine/src/listen/listen_state.h"
#include "engine/src/listen/listener.h"

namespace tova {

// Which broadcast to hear, for which connection.
struct ListenRequest {
  std::uint64_t session_key = 0;  // the connection generation; only compared
  std::string stream;
};

// Where a stopped listen may continue.
struct ResumePoint {
  std::string stream;
  std::uint64_t sequence = 0;  // the last media segment handled
  bool operator==(const ResumePoint&) const = default;
};

// What one "listen" thread is given.
struct ListenerArgs {
  std::string playlist_url;  // "{api base}/v1/live/{stream}/index.m3u8"
  std::string segment_base;  // "{listen base}/live/{stream}"
  std::optional<std::uint64_t> position;  // the resume point's sequence for the same stream
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::int64_t>> played;  // -1 until a segment is handled
  ApiThread api;
  std::shared_ptr<rt::SpscRing<float>> audio;
  std::shared_ptr<rt::SpscRing<MeterSpan>> meters;
  std::weak_ptr<const void> consumer;  // expires when the output callback's tap is dropped
  std::shared_ptr<ListenHooks> hooks;  // waits, log, client settings, decoder
};

// The running listen.
struct CurrentListen {
  std::string stream;
  std::shared_ptr<std::atomic<bool>> stop;
  ApiThread api;
  std::shared_ptr<std::atomic<std::int64_t>> played;
  std::uint64_t session_key = 0;
};

// The listen's control record beside the ListenState's rings and meters. Lock
// order: `listen_mutex`, then `resume_mutex`, then the tap lock.
struct ListenControl {
  std::mutex listen_mutex;
  std::optional<CurrentListen> current;
  std::mutex resume_mutex;
  std::optional<ResumePoint> resume;
  // Seams tests replace: the listen's own API task list, and the start of its
  // "listen" thread (the system's error when it cannot start).
  std::function<Result<ApiThread>()> spawn_api = [] { return spawn_api_thread(); };
  std::function<Result<std::thread>(ListenerArgs)> start_listener;
  // What each new listener waits with, logs to and builds its client and decoder
  // with; shared with the detached thread, which may outlive this record.
  std::shared_ptr<ListenHooks> hooks = real_listen_hooks();
  // The missing listen server was reported: it is said once, not every pass.
  bool told_no_listen_server = false;
};

// [session-thread, release] Starts, keeps or stops listening: the same request
// does nothing; another or none stops the running listen ("停止收聽直播 {}"),
// keeping where it got to when `remember` is set; a new request for a valid stream
// starts a listen ("開始收聽直播 {}") from the resume point of the same stream.
// Without a listen server (an empty listen base) nothing is started: that is said
// once, and listening stays off.
void listen_live(ListenState& state, ListenControl& control, std::optional<ListenRequest> request, bool remember);

}  // namespace tova
