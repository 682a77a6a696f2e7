// Starting one push session: where its segments go, its first index, its
// encoder, rings and channels, and its two detached threads. The threads own or
// share everything they touch, never the engine context, which may be released
// before they notice the stop flag.

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/src/rt/thread.h"
#include "engine/src/api/api.h"
#include "engine/src/push/folder_target.h"
#include "engine/src/push/live_push.h"
#include "engine/src/push/packager.h"
#include "engine/src/push/push_control.h"
#include "engine/src/push/segment_upload.h"

namespace tova {

namespace {

// A refused start drops `body`, and with it the channel ends it holds, so a
// thread already started on their other ends sees them close.
template <class Body>
Result<void> start_detached(const PushWaits& waits, const char* name, Body body) {
  if (std::optional<std::string> refused = waits.refuse_thread(name)) return fail(std::move(*refused));
  try {
    std::thread([name, body = std::move(body)]() mutable {
      const rt::ThreadSetUp thread_set_up(name);
      body();
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

struct Destination {
  std::unique_ptr<SegmentUploader> uploader;
  std::optional<ApiThread> tasks;
};

tl::expected<Destination, std::string> choose_destination(LivePush& push, const PushTarget& target,
                                                          const std::shared_ptr<std::atomic<bool>>& stop,
                                                          const std::shared_ptr<PushWaits>& waits) {
  if (std::optional<std::string> folder = push.live_folder.get()) {
    return Destination{std::make_unique<FolderTarget>(std::move(*folder)), std::nullopt};
  }
  if (!target.api || !target.room_id.has_value()) {
    return tl::unexpected(std::string("沒有 API Server 也沒有設開發用的資料夾"));
  }
  tl::expected<ApiDestination, std::string> made =
      make_api_uploader(*target.api, *target.room_id, stop, waits, push.seams.pace_gap);
  if (!made) return tl::unexpected(std::move(made.error()));
  return Destination{std::move(made->uploader), made->tasks};
}

}  // namespace

tl::expected<RunningPush, std::string> start_push_session(LivePush& push, const PushTarget& target) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<PushWaits> waits = push.seams.waits ? push.seams.waits : real_push_waits();

  tl::expected<Destination, std::string> destination = choose_destination(push, target, stop, waits);
  if (!destination) return tl::unexpected(std::move(destination.error()));

  std::uint32_t first = target.first_segment;
  if (const std::optional<StoppedPush> stopped = push.stopped.get();
      stopped.has_value() && stopped->stream_id == target.stream_id && stopped->epoch == target.epoch) {
    first = std::max(first, stopped->next_segment);
  }

  Result<OpusEncoder> encoder = waits->open_encoder();
  if (!encoder) return tl::unexpected(fmt::format("開不了編碼器:{}", encoder.error().message));

  RunningPush running;
  running.stream_id = target.stream_id;
  running.epoch = target.epoch;
  running.first_segment = target.first_segment;
  running.stop = stop;
  running.next_index = std::make_shared<std::atomic<std::uint32_t>>(first);
  running.tasks = destination->tasks;

  auto ring = std::make_shared<rt::SpscRing<float>>(PushTap::kRingCapacity);
  running.tap = std::make_shared<PushTap>(ring);
  auto [commands, command_receiver] = PushCommandChannel::make();
  auto packager = std::make_unique<Packager>(std::move(*encoder), target.epoch, first, push.frames_per_segment);
  packager->encode = push.seams.encode;
  auto mixer = std::make_unique<PushMixer>(std::move(command_receiver), ring);
  auto [queue, queue_receiver] = UploadQueue::make();
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);

  auto& first_commands = commands;  // a structured binding is not captured by every compiler we build with
  push.room_mix.with([&first_commands](const std::optional<LiveMixState>& mix) {
    if (mix.has_value()) send_push_command(first_commands, *mix);
  });
  running.commands = std::move(commands);

  UploaderRun upload{std::move(queue_receiver), target.stream_id,        std::move(destination->uploader),
                     running.last_uploaded,     queued,                   stop,
                     waits};
  if (Result<void> started = start_detached(*waits, "push-upload", [run = std::move(upload)]() mutable {
        run_uploader(std::move(run));
      });
      !started) {
    return tl::unexpected(fmt::format("開不了上傳執行緒:{}", started.error().message));
  }

  PackagerRun pack{std::move(queue), std::move(packager), std::move(mixer), running.metadata, queued,
                   running.next_index, stop, waits};
  if (Result<void> started = start_detached(*waits, "push", [run = std::move(pack)]() mutable { run_packager(std::move(run)); });
      !started) {
    stop->store(true);  // "push-upload" ends at its next segment or when the queue closes
    return tl::unexpected(fmt::format("開不了推流執行緒:{}", started.error().message));
  }

  // Last: the output callback feeds only a push whose threads run.
  push.publish_tap(running.tap);
  return running;
}

}  // namespace tova
