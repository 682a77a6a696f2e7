#pragma once

// Starting and stopping the live broadcast as the room wishes it: the target the
// session thread passes on every pass, the running push's shared cells, where a
// stopped push ended, and the start failure logged once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/src/room_records.h"
#include "engine/src/api_thread/api_thread.h"
#include "engine/src/context/channel.h"
#include "engine/src/context/guarded.h"
#include "engine/src/push/live_mix.h"

namespace tova {

class Api;
class LivePush;
class PushTap;
class PushWaits;

// The broadcast the room wants from this member.
struct PushTarget {
  std::optional<std::int64_t> room_id;  // none: the segments go to the live folder
  std::string stream_id;                // 1..32 of [A-Za-z0-9_-]
  std::uint32_t epoch = 0;
  std::uint32_t first_segment = 0;
  std::shared_ptr<Api> api;  // issues the upload credentials
};

// Where the last stopped push ended: a restart of the same stream and epoch never
// reuses a segment number.
struct StoppedPush {
  std::string stream_id;
  std::uint32_t epoch = 0;
  std::uint32_t next_segment = 0;
  bool operator==(const StoppedPush&) const = default;
};

// One member as the broadcast shows it.
struct MetadataEntry {
  std::string name;
  std::optional<std::string> look;
  std::uint16_t id = 0;
  bool audience = false;
  std::optional<Spot> spot;  // none while the room has not placed the character
  bool operator==(const MetadataEntry&) const = default;
};

// The broadcast's extra source: the member's own stream, delayed to line up with
// the other players; no id while the member is not a player.
struct ExtraSource {
  std::optional<std::uint16_t> id;
  std::uint64_t delay_frames = 0;
  bool operator==(const ExtraSource&) const = default;
};

// A media segment by epoch and index.
struct SegmentMark {
  std::uint32_t epoch = 0;
  std::uint32_t seq = 0;
  bool operator==(const SegmentMark&) const = default;
};

// What the "push" thread takes on its command channel.
using PushCommand = std::variant<LiveMixState, ExtraSource>;
using PushCommandChannel = Channel<PushCommand>;

// [any-thread] Queues `command` for the push's mixer; dropped when the mixer is
// gone. Every command goes through here, out of line: where a caller builds one
// alternative and the channel moves it, GCC 12 with the sanitizers follows the
// variant's move into the alternative that was never built and warns of
// uninitialised faders. Here the command is whole whichever it holds.
void send_push_command(const PushCommandChannel::Sender& commands, PushCommand command);

// One running push, as the start hands it over. The cells are shared with the
// push's threads.
struct RunningPush {
  std::string stream_id;
  std::uint32_t epoch = 0;
  std::uint32_t first_segment = 0;  // as the target asked
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The index of the next media segment; read at stop for StoppedPush.
  std::shared_ptr<std::atomic<std::uint32_t>> next_index = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::optional<ApiThread> tasks;  // the push's own API task list, when it uploads
  std::optional<PushCommandChannel::Sender> commands;
  // The cast list the session thread replaces whole; "push" takes it out.
  std::shared_ptr<Guarded<std::optional<std::vector<MetadataEntry>>>> metadata =
      std::make_shared<Guarded<std::optional<std::vector<MetadataEntry>>>>();
  // The last media segment delivered.
  std::shared_ptr<Guarded<std::optional<SegmentMark>>> last_uploaded =
      std::make_shared<Guarded<std::optional<SegmentMark>>>();
  // The tap the output callback feeds this push through (its own track's id is
  // the session's to set).
  std::shared_ptr<PushTap> tap;
};

// One frame's encoding into `out`: the packet length, 0 or less when refused.
using FrameEncode = std::function<int(std::span<const float> frame, std::span<std::uint8_t> out)>;

// What tests change in a push start: how its threads wait (none: real time), its
// encoder (empty: Opus) and the gap between the chunks of a paced upload.
struct PushSeams {
  std::shared_ptr<PushWaits> waits;
  FrameEncode encode;
  std::chrono::milliseconds pace_gap{100};
};

// Builds and starts a push for a target; the failure's text otherwise.
using StartPush = std::function<tl::expected<RunningPush, std::string>(LivePush&, const PushTarget&)>;

// [session-thread, under the running lock] Builds a push session for `target`:
// its destination (the live folder when set, else the service's storage for a
// target with an API and a room), first index, encoder, rings and channels, then
// starts its detached threads "push-upload" and "push" and publishes its tap last.
// The failure's text otherwise; a failed start leaves the tap cell alone.
[[nodiscard]] tl::expected<RunningPush, std::string> start_push_session(LivePush& push, const PushTarget& target);

// [any-thread] 1 to 32 bytes, each an ASCII letter, a digit, "-" or "_".
[[nodiscard]] bool valid_stream_id(std::string_view id) noexcept;

// [session-thread, release] Starts, keeps or stops the push: an unchanged target
// does nothing; another target or none stops the running one ("停止推流 {}(紀元
// {})", StoppedPush kept, its tasks aborted, its tap parked); an invalid stream id
// is ignored; a start failure is logged once per distinct text ("推不了直播:{}");
// a start logs "開始推流 {}(紀元 {}、從第 {} 段)". Holds the running lock
// throughout.
void set_live_push(LivePush& push, std::optional<PushTarget> target);

// The log lines of the push's starts and stops.
inline constexpr std::string_view PUSH_STOPPED = "停止推流 {}(紀元 {})";
inline constexpr std::string_view PUSH_START_FAILED = "推不了直播:{}";
inline constexpr std::string_view PUSH_STARTED = "開始推流 {}(紀元 {}、從第 {} 段)";

}  // namespace tova
