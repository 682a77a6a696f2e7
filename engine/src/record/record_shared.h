#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/context/guarded.h"

namespace tova {

// Fourteen track slots of a recording, each fed by its own ring.
inline constexpr std::size_t kRecordSlots = 14;
inline constexpr std::size_t kRecordMemberSlots = 10;  // slots 0-9: other members
inline constexpr std::size_t kRecordOwnSlot = 10;      // the member's own signal
inline constexpr std::size_t kRecordPgmSlot = 11;      // the room's backing track
inline constexpr std::size_t kRecordMetronomeSlot = 12;
inline constexpr std::size_t kRecordMixSlot = 13;      // what the member hears

// One file the writer must open. Never withdrawn once handed over: a member who
// leaves keeps the file, which goes on with silence.
struct TrackRequest {
  std::string name;  // the track name; the file is named after it
  std::uint8_t slot = 0;  // the ring that feeds the file, 0-13
  // Fixed for slots 10-13; absent for member slots, whose count the audio path
  // learns from the stream (the channels table).
  std::optional<std::uint16_t> channels;
  bool operator==(const TrackRequest&) const = default;
};

// Why the writer gave up. The values are those the recording's log line and
// usage event name ("disk_full", "write_error").
enum class RecordFailureKind : std::uint8_t { disk_full = 1, write_error = 2 };

struct RecordFailure {
  RecordFailureKind kind = RecordFailureKind::write_error;
  std::string message;  // user-facing, shown by the page
  bool operator==(const RecordFailure&) const = default;
};

// The reason text of a finished recording: "ok", "disk_full" or "write_error".
inline const char* record_stop_reason(const std::optional<RecordFailure>& failure) noexcept {
  if (!failure.has_value()) return "ok";
  return failure->kind == RecordFailureKind::disk_full ? "disk_full" : "write_error";
}

// What the engine side, the writer thread ("record") and the audio callbacks share
// of one recording, reached through a shared pointer. Counters and flags are
// atomics, each written by one side; the request list and the failure sit under
// locks of their own, which nobody holds while taking another lock (the recorder's
// state lock may be held around the pending lock, never the other way round).
struct RecordShared {
  // Set by the writer when it first sees a request for the slot; the audio path
  // routes member audio into a member slot only then.
  std::array<std::atomic<std::uint8_t>, kRecordSlots> claimed{};
  // Channel count (1 or 2) the audio path saw on the stream feeding the slot;
  // 0 = not known yet.
  std::array<std::atomic<std::uint8_t>, kRecordSlots> channels{};
  // Set by the writer as soon as it fails; the audio path stops feeding.
  std::atomic<bool> failed{false};
  // Set by stop: the writer finishes after one more pass.
  std::atomic<bool> stop_requested{false};
  // Written by the writer: every byte put into the files (headers, silence and
  // samples), and the number of files opened.
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint32_t> files{0};

  // Requests the writer has not taken yet, in the order they were made.
  Guarded<std::vector<TrackRequest>> pending;
  // The first failure: written by the writer (or by stop for a crashed writer),
  // read by the session thread, stop and the snapshot.
  Guarded<std::optional<RecordFailure>> failure;

  // [control-thread] Appends requests to the pending list and wakes the writer.
  void add_requests(std::vector<TrackRequest> requests) {
    if (requests.empty()) return;
    pending.with([&](std::vector<TrackRequest>& list) {
      list.insert(list.end(), std::make_move_iterator(requests.begin()), std::make_move_iterator(requests.end()));
    });
    wake();
  }
  // [record-thread] Takes every pending request, oldest first.
  std::vector<TrackRequest> take_requests() { return pending.take(); }

  // [control-thread] Records `f` unless a failure is recorded already; true when
  // it was stored.
  bool record_failure(RecordFailure f) {
    return failure.with([&](std::optional<RecordFailure>& slot) {
      if (slot.has_value()) return false;
      slot = std::move(f);
      return true;
    });
  }

  // [any-thread] Wakes the writer from its wait at once (new requests, stop).
  void wake() {
    {
      const std::lock_guard lock(wake_mutex_);
      woken_ = true;
    }
    wake_cv_.notify_all();
  }
  // [record-thread] Waits until woken or `limit` has passed; consumes the wake-up.
  // True when woken.
  bool wait_for_wake(std::chrono::nanoseconds limit) {
    std::unique_lock lock(wake_mutex_);
    const bool woken = wake_cv_.wait_for(lock, limit, [&] { return woken_; });
    woken_ = false;
    return woken;
  }

 private:
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
};

}  // namespace tova
