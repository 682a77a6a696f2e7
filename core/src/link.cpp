#include "core/src/link.h"

#include <algorithm>
#include <memory>

namespace tova {

// ---------------------------------------------------------------------------------
// ReplayWindow

bool ReplayWindow::check(std::uint32_t seq) const noexcept {
  if (seq >= next_) return true;
  const std::uint64_t d = next_ - 1 - seq;
  return d <= MAX_DISTANCE && !bit(d);
}

void ReplayWindow::mark(std::uint32_t seq) noexcept {
  if (seq < next_) {
    set_bit(next_ - 1 - seq);
    return;
  }
  const std::uint64_t shift = seq - next_ + 1;
  if (shift >= BITS) {
    bits_.fill(0);
  } else {
    // Move every bit k to k + shift, highest word first; bits passing 1087 drop out.
    const std::size_t words = static_cast<std::size_t>(shift / 64);
    const unsigned within = static_cast<unsigned>(shift % 64);
    for (std::size_t i = WORDS; i-- > 0;) {
      std::uint64_t v = 0;
      if (i >= words) {
        v = bits_[i - words] << within;
        if (within != 0 && i >= words + 1) v |= bits_[i - words - 1] >> (64 - within);
      }
      bits_[i] = v;
    }
  }
  set_bit(0);
  next_ = std::uint64_t{seq} + 1;
}

// ---------------------------------------------------------------------------------
// Link

namespace {
// last_recv counts from 60 s before creation so that 0 can mean "never" while an
// install right after creation still gives a non-zero value.
Instant make_base(const Clock& clock) noexcept {
  const Instant now = clock.now();
  constexpr auto lead = std::chrono::seconds(60);
  if (now.time_since_epoch() < lead) return now;  // earlier instants are not representable here
  return now - lead;
}
}  // namespace

Link::Link(const Clock& clock) : clock_(&clock), base_(make_base(clock)) {}

Link::~Link() {
  {
    auto recv = recv_.lock();
    crypto::wipe(recv->key);
  }
  std::lock_guard copy(copy_lock_);
  crypto::wipe(copy_.key);
}

std::uint64_t Link::micros_since_base_plus_one() const noexcept {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_->now() - base_).count();
  return us < 0 ? 1 : static_cast<std::uint64_t>(us) + 1;
}

// Takes the send key out of every sealer's reach and waits until no sealer still
// holds it. From then on the counter is final for that key: it can be remembered,
// and restarted, without a late sealer drawing a number under the old key after the
// restart (which would repeat a nonce of the old key). Sealers hold the key for one
// seal, microseconds, so the wait is short.
void Link::retire_send_key() {
  send_key_.store(nullptr);
  send_key_.quiesce();
  if (current_fingerprint_) {
    remembered_ = Remembered{*current_fingerprint_, send_seq_.load(std::memory_order_acquire), ReplayWindow{}};
    current_fingerprint_.reset();
  }
}

// Called under the receive lock, after retire_send_key: the window leaving with the
// key goes with the remembered key, so a datagram the key opened once never opens
// again when that key returns.
void Link::retire_receive_window(RecvState& state) noexcept {
  if (state.installed && remembered_) remembered_->window = state.window;
}

void Link::install_key(std::uint16_t key_id, const Key& key) {
  std::lock_guard rekey(rekey_lock_);
  retire_send_key();

  const Fingerprint fp = crypto::fingerprint(key);
  const bool same_key = remembered_ && crypto::equal(remembered_->fingerprint, fp);
  const std::uint64_t first_seq = same_key ? std::max<std::uint64_t>(remembered_->next_seq, 1) : 1;
  send_seq_.store(first_seq, std::memory_order_release);
  {
    auto recv = recv_.lock();
    retire_receive_window(*recv);
    ReplayWindow window;
    if (same_key) {
      window = remembered_->window;  // it holds sequence 0 already, or is past it
    } else {
      window.mark(0);  // sequence 0 is never accepted under a new key
    }
    // Under the receive lock, where open raises it too: an open still under way
    // with the previous key cannot raise it after this reset.
    highest_seq_.store(0, std::memory_order_release);
    crypto::wipe(recv->key);
    recv->installed = true;
    recv->key = key;
    recv->window = window;
    recv->key_id = key_id;
  }
  send_key_.store(std::make_shared<const SendKey>(key, key_id));
  {
    std::lock_guard copy(copy_lock_);
    copy_.present = true;
    copy_.key = key;
  }
  current_fingerprint_ = fp;
  installs_.fetch_add(1, std::memory_order_acq_rel);
  last_recv_.store(micros_since_base_plus_one(), std::memory_order_release);
}

void Link::clear_keys() {
  std::lock_guard rekey(rekey_lock_);
  retire_send_key();
  {
    auto recv = recv_.lock();
    retire_receive_window(*recv);
    crypto::wipe(recv->key);
    recv->installed = false;
    recv->window.clear();
    recv->key_id = 0;
  }
  std::lock_guard copy(copy_lock_);
  crypto::wipe(copy_.key);
  copy_.present = false;
}

bool Link::has_key() const noexcept { return static_cast<bool>(send_key_.read()); }

std::optional<std::uint16_t> Link::send_key_id() const noexcept {
  auto k = send_key_.read();
  if (!k) return std::nullopt;
  return k->key_id;
}

std::optional<Instant> Link::last_receive() const noexcept {
  const std::uint64_t v = last_recv_.load(std::memory_order_acquire);
  if (v == 0) return std::nullopt;
  return base_ + std::chrono::microseconds(v - 1);
}

std::optional<Key> Link::key_copy() const {
  std::lock_guard copy(copy_lock_);
  if (!copy_.present) return std::nullopt;
  return copy_.key;
}

std::optional<OpenedDatagram> Link::open(MutableBytes buffer, std::size_t length) noexcept {
  if (length > buffer.size()) return std::nullopt;
  const auto header = DatagramHeader::read(buffer.first(length));  // length and magic
  if (!header || !header->is_current()) return std::nullopt;
  auto recv = recv_.try_lock();  // never wait for an install on the audio thread
  if (!recv) return std::nullopt;
  return open_locked(**recv, buffer, length, *header);
}

std::optional<OpenedDatagram> Link::open_waiting(MutableBytes buffer, std::size_t length) {
  if (length > buffer.size()) return std::nullopt;
  const auto header = DatagramHeader::read(buffer.first(length));
  if (!header || !header->is_current()) return std::nullopt;
  auto recv = recv_.lock();
  return open_locked(*recv, buffer, length, *header);
}

std::optional<OpenedDatagram> Link::open_locked(RecvState& state, MutableBytes buffer, std::size_t length,
                                                const DatagramHeader& header) noexcept {
  const Bytes datagram = buffer.first(length);
  const std::uint32_t seq = header.sequence;
  if (!state.installed || state.key_id != header.key_id) return std::nullopt;
  if (!state.window.check(seq)) return std::nullopt;
  if (length < MIN_SEALED_DATAGRAM) return std::nullopt;

  const MutableBytes body = buffer.subspan(HEADER_BYTES, length - MIN_SEALED_DATAGRAM);
  const auto tag = buffer.subspan(length - TAG_BYTES).first<TAG_BYTES>();
  if (!crypto::aead_open(state.key, datagram_nonce(Direction::Relay, seq), datagram.first(HEADER_BYTES), body, tag)) {
    return std::nullopt;
  }
  // Only an authentic datagram may move the window.
  state.window.mark(seq);
  // Still under the receive lock: an install resets highest_seq under it, so this
  // datagram's key is the current one here.
  std::uint64_t highest = highest_seq_.load(std::memory_order_relaxed);
  while (seq > highest &&
         !highest_seq_.compare_exchange_weak(highest, seq, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  last_recv_.store(micros_since_base_plus_one(), std::memory_order_release);
  return OpenedDatagram{static_cast<PacketKind>(header.kind), body};
}

}  // namespace tova
