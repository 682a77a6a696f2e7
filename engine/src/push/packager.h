#pragma once

// The "push" thread: mixes the room's sources from the tap ring through the
// push's own live mix, encodes the mix as 20 ms Opus frames and cuts a media
// segment every 200 frames with the cast and levels of its 100 ms slots. Finished
// segments go on the bounded upload queue; nothing here waits on another thread
// (the cast cell is only try-locked, the ring is lock-free, queueing never waits).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/opus.h"
#include "core/src/rt/clock.h"
#include "core/src/rt/spsc_ring.h"
#include "engine/src/context/channel.h"
#include "engine/src/live/live_bus.h"
#include "engine/src/push/push_control.h"
#include "engine/src/push/segment_format.h"

namespace asio {
class io_context;
}  // namespace asio

namespace tova {

// One element of the upload queue.
struct PendingSegment {
  std::string name;                     // "s/EPOCH-init.mp4", "s/EPOCH-INDEX.m4s"
  ByteList bytes;                       // the whole file
  std::optional<SegmentMark> position;  // media segments only
};
using UploadQueue = Channel<PendingSegment>;
// Segments waiting for the uploader; a ninth is dropped. With 4-s segments this
// is half a minute of stalled storage held in memory, about 0.6 MB.
inline constexpr std::size_t kUploadQueueRoom = 8;

// How the push's threads wait and tell the time (real sleeps and the steady
// clock in the engine; tests run them faster or on a manual clock), and the two
// things a start may be refused (a thread, the encoder), which tests refuse.
// Shared by the detached threads, so never a reference into the engine context.
class PushWaits {
 public:
  virtual ~PushWaits() = default;
  // [push threads] Waits `d` in full.
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // [push threads] Monotonic now.
  virtual Instant now() const = 0;
  // [api-thread] The gap before the next chunk of a paced segment post: returns
  // at once and calls `then` (from any thread) once `d` has passed. The engine's
  // is a timer on `io`, the runtime the post runs on; tests hold it on a manual
  // clock.
  virtual void after(std::chrono::milliseconds d, asio::io_context& io, std::function<void()> then);
  // [session-thread, in a start] Given a thread's name ("push", "push-upload"),
  // the error text of a start the system refuses, or none to start it. The
  // engine's tries every start; tests refuse one.
  virtual std::optional<std::string> refuse_thread(std::string_view /*name*/) const { return std::nullopt; }
  // [session-thread, in a start] Opens the frame encoder: Opus Custom, 960
  // frames, stereo in the engine; tests make it fail.
  virtual Result<OpusEncoder> open_encoder() const { return OpusEncoder::create(kLiveFrameSamples, 2); }
};
[[nodiscard]] std::shared_ptr<PushWaits> real_push_waits();

// The mixing half of the "push" thread.
struct PushMixer {
  PushMixer(PushCommandChannel::Receiver commands, std::shared_ptr<rt::SpscRing<float>> ring);

  PushCommandChannel::Receiver commands;
  std::shared_ptr<rt::SpscRing<float>> ring;  // the tap ring's consumer side
  LiveBus bus;
  std::optional<std::uint16_t> extra;  // the extra source selected
  std::vector<float> block;            // one block copied out of the ring
  std::vector<float> out;              // one block's mix
  std::vector<MixSource> sources;
};

// The encoding and cutting half of the "push" thread.
struct Packager {
  Packager(OpusEncoder encoder, std::uint32_t epoch, std::uint32_t first_index, std::uint32_t frames_per_segment);

  std::vector<float> frame;          // interleaved stereo of the frame being filled, 1920 floats at most
  std::vector<std::uint8_t> payload;  // the segment's frames back to back
  std::vector<std::uint32_t> sizes;   // one per frame; its length is the frame count
  MeterLog levels;                    // the bus's 100 ms periods: sequence = slot
  // (slot, cast in force from that slot); at most one entry per slot.
  std::deque<std::pair<std::uint64_t, std::shared_ptr<const std::vector<MetadataEntry>>>> slots;
  std::shared_ptr<const std::vector<MetadataEntry>> current;  // the cast in force
  bool any_metadata = false;                                   // a cast came in this session
  OpusEncoder encoder;
  FrameEncode encode;  // empty: the Opus encoder
  std::uint64_t segment_start = 0;  // samples since the session started
  std::uint32_t frames_per_segment;
  std::uint32_t epoch;
  std::uint32_t index;  // of the segment being built
  std::size_t dropped_frames = 0;  // frames the encoder refused twice
};

// The most bytes a frame may take: 128 kbit/s at 20 ms, ample for a stereo mix
// and a bound on a segment's payload (200 x 320 = 64,000 bytes).
inline constexpr unsigned kMaxLiveFrameBytes = 320;

// [push thread] One draining pass: every command, then every whole block of the
// tap ring, mixed and appended to `samples` (interleaved stereo); the bus
// appends a completed period to `levels` per 4800 frames.
void mix_live_input(PushMixer& mixer, std::vector<float>& samples, MeterLog& levels);

// [push thread] Takes the cast list out of `cell` when it is free and different
// from the one in force; a change inside a slot is recorded for that slot at once.
void take_metadata(Packager& p, Guarded<std::optional<std::vector<MetadataEntry>>>& cell);

// [push thread] Frames `samples` into Opus frames and cuts a segment every
// frames_per_segment frames; the finished segments are appended to `finished`.
void package_samples(Packager& p, std::span<const float> samples, std::vector<PendingSegment>& finished);

// [push thread] Offers a segment to the queue without waiting: a full queue drops
// it with the log line "直播的上傳佇列滿了,丟掉 {}", a closed one silently.
// True when queued.
bool queue_segment(const UploadQueue::Sender& queue, std::atomic<std::size_t>& queued, PendingSegment segment);

// Everything the "push" thread owns or shares.
struct PackagerRun {
  UploadQueue::Sender queue;
  std::unique_ptr<Packager> packager;
  std::unique_ptr<PushMixer> mixer;
  std::shared_ptr<Guarded<std::optional<std::vector<MetadataEntry>>>> metadata;
  std::shared_ptr<std::atomic<std::size_t>> queued;
  std::shared_ptr<std::atomic<std::uint32_t>> next_index;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<PushWaits> waits;
};

// [push thread] Queues the init segment, then a pass every 20 ms until the stop
// flag is seen; the segment in progress is dropped at the stop.
void run_packager(PackagerRun run);

}  // namespace tova
