/*
 * Turns blocks of audio from the tap ring into numbered media segments, in a loop that sleeps 20
 * ms between passes. A pass takes a new cast list, applies the waiting commands, mixes every whole
 * block, then slices the samples into frames, encodes them and cuts a segment once enough frames
 * are held. The Packager carries the unfinished frame, the payload and the slot records from one
 * pass to the next. Positions are counted in samples from segment_start, not read from a clock, so
 * levels and casts stay aligned with the audio even when a pass runs late.
 */
#include "engine/src/push/packager.h"

#include <algorithm>
#include <array>
#include <variant>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "engine/src/live/live_mix_change.h"
#include "engine/src/push/live_push.h"

namespace tova {

namespace {

class RealPushWaits final : public PushWaits {
 public:
  void sleep(std::chrono::milliseconds d) override {
    // sleep_until resumes after signals until the whole wait has passed.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + d);
  }
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

constexpr std::size_t kFrameFloats = 2 * kLiveFrameSamples;  // 1920
// A delay that moved by no more than this keeps its line: 5 ms of drift is not
// worth the click of a rebuilt line.
constexpr std::uint64_t kDelaySlack = 240;
constexpr std::uint8_t kTocOnly = 0xFC;  // the code of a stereo 20 ms CELT frame

// A float of the tap's header as an integer: truncated, negative and NaN as 0,
// at most `top`.
std::size_t header_value(float v, std::size_t top) {
  // Written as a negation because every comparison with NaN is false, so NaN ends here too. The
  // upper bound is tested before the cast, since converting a float the integer type cannot hold
  // is undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(top)) return top;
  return static_cast<std::size_t>(v);
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

void apply_command(PushMixer& m, PushCommand& command) {
  if (auto* state = std::get_if<LiveMixState>(&command)) {
    (void)m.bus.set_mix_state(live_mix::from_state(state->reverb, state->faders, state->master_db));
    return;
  }
  const ExtraSource& extra = std::get<ExtraSource>(command);
  if (!extra.id.has_value()) {
    // The delay goes back to 0 before the source is let go, so the bus does not keep delaying an
    // id that is no longer the extra one.
    if (m.extra.has_value()) m.bus.set_delay(*m.extra, 0);
    m.extra.reset();
    return;
  }
  if (m.extra.has_value() && *m.extra != *extra.id) m.bus.set_delay(*m.extra, 0);
  m.extra = extra.id;
  const std::uint64_t d = std::min<std::uint64_t>(extra.delay_frames, LiveBus::kMaxDelayFrames);
  const std::uint64_t l = m.bus.delay_frames(*extra.id);
  const std::uint64_t gap = d > l ? d - l : l - d;
  // With a line of 1000, a request for 1240 is ignored and 1241 is applied. A change to or from 0
  // is applied however small, so a delay of 100 can still be switched off completely.
  if (gap > kDelaySlack || ((d == 0) != (l == 0))) m.bus.set_delay(*extra.id, d);
}

PendingSegment cut_segment(Packager& p) {
  const std::uint64_t s = p.segment_start;
  const std::uint64_t d = std::uint64_t{kLiveFrameSamples} * p.sizes.size();
  // A slot belongs to the segment in which it starts, hence the rounding up at both ends. With
  // 4800-sample slots and 3 frames (2880 samples) per segment, the first segment owns slot 0, the
  // second, from 2880 to 5760, owns slot 1, and the third, up to 8640, owns none. Neighbouring
  // segments share the same rounded boundary, so no slot is owned twice or skipped.
  const std::uint64_t first = ceil_div(s, kLiveSlotSamples);
  const std::uint64_t end = ceil_div(s + d, kLiveSlotSamples);
  const std::uint64_t k = end - first;

  // The level table from the bus's completed periods below the end slot.
  std::optional<LevelTable> table;
  std::vector<MeterPeriod>& done = p.levels.completed;
  // Mixing runs ahead of framing, so periods from slot `end` on may already be complete; they stay
  // in the log, in order, for a later cut.
  const auto taken_end = std::stable_partition(done.begin(), done.end(),
                                               [&](const MeterPeriod& m) { return m.sequence < end; });
  if (taken_end != done.begin()) {
    std::map<std::uint16_t, std::vector<std::uint8_t>> rows;
    for (auto it = done.begin(); it != taken_end; ++it) {
      for (const SourcePeak& peak : it->peaks) {
        // A source's row starts as 255 in all k slots and only slots with a peak are overwritten:
        // with first = 40, sequence 42 fills row[2]. A period older than `first` still creates the
        // row but has no place in it, so the index never goes below zero.
        auto& row = rows.try_emplace(peak.id, k, std::uint8_t{255}).first->second;
        if (it->sequence >= first) row[it->sequence - first] = level_byte(peak.peak);
      }
    }
    table.emplace();
    for (auto& [id, levels] : rows) table->push_back(LevelRow{id, std::move(levels)});
    done.erase(done.begin(), taken_end);
  }

  // The cast of each slot, from the queue entries below the end slot.
  std::vector<SlotCast> slots(k);
  while (!p.slots.empty() && p.slots.front().first < end) {
    const auto& [slot, cast] = p.slots.front();
    if (slot >= first && cast) slots[slot - first] = *cast;
    p.slots.pop_front();
  }
  const std::optional<ByteList> tag = timed_metadata_id3(p.any_metadata, slots, s, d, table);

  // The name, the start and the mark describe the segment being closed, so they are built before
  // segment_start and index advance. Clearing the vectors afterwards keeps their capacity for the
  // next segment.
  PendingSegment out{media_segment_name(p.epoch, p.index),
                     build_media_segment(p.payload, p.sizes, s, p.index, table, tag),
                     SegmentMark{p.epoch, p.index}};
  p.segment_start += d;
  ++p.index;
  p.payload.clear();
  p.sizes.clear();
  return out;
}

int encode_frame(Packager& p, std::span<const float> frame, std::span<std::uint8_t> out) {
  if (p.encode) return p.encode(frame, out);
  return p.encoder.encode(frame, out, kMaxLiveFrameBytes);
}

// Encodes straight into the payload's tail: grow by the maximum, encode, then shrink to the real
// length, so 1000 bytes become 1320 and, after a 130-byte packet, 1130. Every frame adds exactly
// one entry to sizes, even a refused one, because positions in time are computed from that count.
void encode_and_append(Packager& p) {
  const std::size_t at = p.payload.size();
  p.payload.resize(at + kMaxLiveFrameBytes);  // within the capacity reserved at the start
  const std::span<std::uint8_t> out(p.payload.data() + at, kMaxLiveFrameBytes);
  int n = encode_frame(p, p.frame, out);
  // A refused frame is tried once more as silence. A packet reported as too long skips this and
  // goes straight to the one-byte fallback.
  if (n <= 0) {
    static constexpr std::array<float, kFrameFloats> kSilence{};
    n = encode_frame(p, kSilence, out);
  }
  if (n <= 0 || n > static_cast<int>(kMaxLiveFrameBytes)) {
    // A 0-byte sample stops some players at its segment; the bare table-of-contents
    // byte keeps the frame's 20 ms and decodes as a lost frame.
    out[0] = kTocOnly;
    n = 1;
    ++p.dropped_frames;
  }
  p.payload.resize(at + static_cast<std::size_t>(n));
  p.sizes.push_back(static_cast<std::uint32_t>(n));
  p.frame.clear();
}

}  // namespace

std::shared_ptr<PushWaits> real_push_waits() { return std::make_shared<RealPushWaits>(); }

void PushWaits::after(std::chrono::milliseconds d, asio::io_context& io, std::function<void()> then) {
  // The timer lives in its own handler; an io_context that stops drops both.
  auto timer = std::make_shared<asio::steady_timer>(io, d);
  timer->async_wait([timer, then = std::move(then)](asio::error_code ec) {
    // A cancelled wait reports an error, and `then` is not called for it.
    if (!ec) then();
  });
}

PushMixer::PushMixer(PushCommandChannel::Receiver commands_in, std::shared_ptr<rt::SpscRing<float>> ring_in)
    : commands(std::move(commands_in)), ring(std::move(ring_in)) {
  block.reserve(PushTap::kMaxPacket);
  out.reserve(8192);
  sources.reserve(PushTap::kMaxBlocks);
}

Packager::Packager(OpusEncoder encoder_in, std::uint32_t epoch_in, std::uint32_t first_index,
                   std::uint32_t frames_per_segment_in)
    : encoder(std::move(encoder_in)),
      frames_per_segment(std::max<std::uint32_t>(frames_per_segment_in, 1)),
      epoch(epoch_in),
      index(first_index) {
  // The reservations below use the clamped member, not the argument, so even a request for 0
  // frames leaves room for one.
  frame.reserve(kFrameFloats);
  payload.reserve(std::size_t{frames_per_segment} * kMaxLiveFrameBytes);
  sizes.reserve(frames_per_segment);
}

void mix_live_input(PushMixer& m, std::vector<float>& samples, MeterLog& levels) {
  for (;;) {
    // Commands are drained before any audio, so every block of this pass is mixed with the latest
    // settings.
    std::optional<PushCommand> command;
    if (m.commands.try_receive(command) != PushCommandChannel::Wait::value) break;
    apply_command(m, *command);
  }

  rt::SpscRing<float>& ring = *m.ring;
  while (ring.readable() >= 2) {
    // The header is only peeked at, so a block that is still incomplete stays in the ring
    // untouched.
    const auto head = ring.peek(2);
    const std::size_t n = header_value(head[0], PushTap::kMaxFrames);
    const std::size_t count = header_value(head[1], PushTap::kMaxBlocks);
    // Two header floats, then for each source its id, its flags and n stereo samples: n = 4 with 3
    // sources gives 2 + 3 * (2 + 8) = 32 floats.
    const std::size_t size = 2 + count * (2 + 2 * n);
    if (ring.readable() < size) break;  // the rest of the block comes with the next pass
    m.block.resize(size);
    (void)ring.pop(std::span<float>(m.block));

    m.sources.clear();
    for (std::size_t b = 0; b < count; ++b) {
      const float* at = m.block.data() + 2 + b * (2 + 2 * n);
      const auto id = static_cast<std::uint16_t>(header_value(at[0], 0xFFFF));
      const auto flags = static_cast<std::uint8_t>(header_value(at[1], 0xFF));
      // A source flagged as own is mixed only while it is the selected extra source. The spans
      // collected here point into m.block, which must stay unchanged until the mix is done.
      if ((flags & PushTap::kFlagOwn) != 0 && m.extra != std::optional<std::uint16_t>(id)) continue;
      m.sources.push_back(MixSource{std::span<const float>(at + 2, 2 * n), 2, id,
                                    (flags & PushTap::kFlagMetronome) != 0, (flags & PushTap::kFlagDry) != 0});
    }
    m.out.resize(2 * n);
    (void)m.bus.mix(m.sources, m.out, &levels);
    samples.insert(samples.end(), m.out.begin(), m.out.end());
  }
}

void take_metadata(Packager& p, Guarded<std::optional<std::vector<MetadataEntry>>>& cell) {
  std::optional<std::optional<std::vector<MetadataEntry>>> taken = cell.try_take();
  if (!taken.has_value() || !taken->has_value()) return;  // busy, or nothing new
  if (p.current && *p.current == **taken) return;
  p.current = std::make_shared<const std::vector<MetadataEntry>>(std::move(**taken));
  p.any_metadata = true;
  // The position of the next sample to be framed: a start of 192000, 3 full frames and 960 floats
  // of a partial one give 192000 + 2880 + 480 = 195360, which lies in slot 40.
  const std::uint64_t now = p.segment_start + std::uint64_t{kLiveFrameSamples} * p.sizes.size() + p.frame.size() / 2;
  // On a boundary the framing records it for the slot that starts there.
  if (now % kLiveSlotSamples == 0) return;
  const std::uint64_t slot = now / kLiveSlotSamples;
  if (p.slots.empty() || p.slots.back().first != slot) p.slots.emplace_back(slot, p.current);
}

void package_samples(Packager& p, std::span<const float> samples, std::vector<PendingSegment>& finished) {
  while (!samples.empty()) {
    // A slot is five frames long, so a slot can only start where a frame does, and an empty frame
    // is the only moment to check. Position 9600 opens slot 2.
    if (p.frame.empty()) {
      const std::uint64_t at = p.segment_start + std::uint64_t{kLiveFrameSamples} * p.sizes.size();
      if (at % kLiveSlotSamples == 0 && p.current) {
        const std::uint64_t slot = at / kLiveSlotSamples;
        if (p.slots.empty() || p.slots.back().first != slot) p.slots.emplace_back(slot, p.current);
      }
    }
    const std::size_t take = std::min(kFrameFloats - p.frame.size(), samples.size());
    p.frame.insert(p.frame.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    // The samples ran out first; the partial frame waits in p.frame for the next pass.
    if (p.frame.size() < kFrameFloats) break;
    encode_and_append(p);
    if (p.sizes.size() >= p.frames_per_segment) finished.push_back(cut_segment(p));
  }
}

bool queue_segment(const UploadQueue::Sender& queue, std::atomic<std::size_t>& queued, PendingSegment segment) {
  // `queued` counts what waits in the queue (the uploader lowers it as it takes),
  // and this thread is the only sender, so it bounds the queue exactly.
  if (queued.fetch_add(1) >= kUploadQueueRoom) {
    queued.fetch_sub(1);
    std::fprintf(stderr, "直播的上傳佇列滿了,丟掉 %s\n", segment.name.c_str());
    return false;
  }
  if (queue.send(std::move(segment)).has_value()) {
    queued.fetch_sub(1);  // the uploader has ended
    return false;
  }
  return true;
}

void run_packager(PackagerRun run) {
  Packager& p = *run.packager;
  (void)queue_segment(run.queue, *run.queued, PendingSegment{init_segment_name(p.epoch), build_init_segment(), {}});
  std::vector<float> samples;
  samples.reserve(48000);
  std::vector<PendingSegment> finished;
  if (run.stop->load()) return;
  for (;;) {
    run.waits->sleep(std::chrono::milliseconds(20));
    // The cast is taken before mixing, so a change is placed ahead of the samples this pass adds.
    take_metadata(p, *run.metadata);
    samples.clear();
    mix_live_input(*run.mixer, samples, p.levels);
    package_samples(p, samples, finished);
    for (PendingSegment& s : finished) (void)queue_segment(run.queue, *run.queued, std::move(s));
    finished.clear();
    // The index has also moved past segments the queue refused, so a dropped segment leaves a gap
    // and its number is not used again.
    run.next_index->store(p.index);
    if (run.stop->load()) return;
  }
}

}  // namespace tova
