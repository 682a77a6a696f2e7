/*
 * Passes entries by copy from a producer to a consumer over shared slots; neither end waits, so a
 * full ring refuses and an empty one yields nothing.
 */
#include "engine/src/audio/control_ring.h"

#include <algorithm>
#include <cstring>

namespace tova {

bool ControlRingProducer::push(std::uint64_t generation, std::uint32_t received,
                               std::span<const std::uint8_t> bytes, std::uint8_t opened) noexcept {
  rt::SpscIndex& index = storage_->index;
  if (index.writable() == 0) return false;
  ControlRingEntry& slot = storage_->slots[index.write_pos()];
  // Longer input is cut to the slot, and length records the cut size.
  const std::size_t n = std::min(bytes.size(), slot.data.size());
  slot.generation = generation;
  slot.length = n;
  slot.received = received;
  std::memcpy(slot.data.data(), bytes.data(), n);
  // Slots are reused: 10 bytes written over 30 would otherwise leave 20 old ones.
  std::memset(slot.data.data() + n, 0, slot.data.size() - n);
  slot.opened = opened;
  index.commit_write(1);
  return true;
}

std::optional<ControlRingEntry> ControlRingConsumer::pop() noexcept {
  rt::SpscIndex& index = storage_->index;
  if (index.readable() == 0) return std::nullopt;
  ControlRingEntry out = storage_->slots[index.read_pos()];
  // Only after the copy, since this frees the slot for overwriting.
  index.commit_read(1);
  return out;
}

ControlRing make_control_ring() {
  auto storage = std::make_shared<ControlRingStorage>();
  return ControlRing{ControlRingProducer(storage), ControlRingConsumer(storage)};
}

}  // namespace tova
