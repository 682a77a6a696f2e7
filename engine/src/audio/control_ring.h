#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/src/packet.h"
#include "core/src/rt/spsc_ring.h"

namespace tova {

// The most an entry holds: a control datagram as sealed around the largest body,
// for one the callback could not open and hands on as it arrived.
inline constexpr std::size_t CONTROL_RING_ENTRY_BYTES = MAX_CONTROL_BODY + MIN_SEALED_DATAGRAM;

// One received datagram on its way from the output callback to the session thread,
// written whole before it is published.
struct ControlRingEntry {
  std::uint64_t generation = 0;  // the session whose socket delivered it
  std::uint64_t length = 0;      // valid bytes in data
  std::uint32_t received = 0;    // microseconds since process_clock_origin, truncated to 32 bits
  std::array<std::uint8_t, CONTROL_RING_ENTRY_BYTES> data{};  // bytes past length are zero
  std::uint8_t opened = 0;  // 1: the opened body of a control datagram; 0: a datagram as received

  std::span<const std::uint8_t> bytes() const noexcept { return {data.data(), static_cast<std::size_t>(length)}; }
};

// The ring's storage, shared by its two ends: 16 entries, one index. 16 x 1.3 kB is
// more than the relay sends between two session passes (control traffic is a few
// messages a second); when the session thread stalls, newer entries are dropped.
struct ControlRingStorage {
  static constexpr std::size_t CAPACITY = 16;
  rt::SpscIndex index{CAPACITY};
  std::array<ControlRingEntry, CAPACITY> slots{};
};

class ControlRingConsumer;

// The producer end, owned by the output callback. [audio-thread]
class ControlRingProducer {
 public:
  explicit ControlRingProducer(std::shared_ptr<ControlRingStorage> storage) noexcept
      : storage_(std::move(storage)) {}

  // Copies `bytes` (at most CONTROL_RING_ENTRY_BYTES; callers check) into the next slot
  // and publishes it. False, with nothing written, when the ring is full.
  bool push(std::uint64_t generation, std::uint32_t received, std::span<const std::uint8_t> bytes,
            std::uint8_t opened) noexcept;

 private:
  std::shared_ptr<ControlRingStorage> storage_;
};

// The consumer end, handed to the session thread through the context. [control-thread]
class ControlRingConsumer {
 public:
  explicit ControlRingConsumer(std::shared_ptr<ControlRingStorage> storage) noexcept
      : storage_(std::move(storage)) {}

  // The oldest entry, copied out and freed; nothing when empty.
  [[nodiscard]] std::optional<ControlRingEntry> pop() noexcept;
  std::size_t readable() const noexcept { return storage_->index.readable(); }

 private:
  std::shared_ptr<ControlRingStorage> storage_;
};

struct ControlRing {
  ControlRingProducer producer;
  ControlRingConsumer consumer;
};

// [control-thread] A new ring; allocates its 16 slots.
[[nodiscard]] ControlRing make_control_ring();

}  // namespace tova
