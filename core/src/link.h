#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/src/crypto.h"
#include "core/src/packet.h"
#include "core/src/rt/clock.h"
#include "core/src/rt/swap_cell.h"
#include "core/src/rt/try_mutex.h"

namespace tova {

// Owners register again for a new key, and clear the old one, once `send_seq` or
// `highest_seq` passes this: half the u32 sequence space, which leaves the other
// half for the time a new registration takes.
inline constexpr std::uint64_t REKEY_THRESHOLD = 0x80000000;
// The last sequence number a sealer may use. 0xFFFFFFFF is never sent so that a
// u32 sequence cannot wrap onto a nonce already used with the same key.
inline constexpr std::uint64_t LAST_SEQUENCE = 0xFFFFFFFE;

// The receive direction's replay window: which of the last 1025 sequence numbers up
// to the highest accepted have been seen.
//
// Bit k (word k / 64, bit k % 64) stands for sequence next - 1 - k, so bit 0 is the
// highest accepted. Only distances 0 to 1024 are consulted; the bitmap is 17 whole
// words (1088 bits), the smallest word count above 1025, so shifting needs no
// special case at the edge.
class ReplayWindow {
 public:
  static constexpr std::size_t WORDS = 17;
  static constexpr std::size_t BITS = WORDS * 64;  // 1088
  static constexpr std::uint64_t MAX_DISTANCE = 1024;

  // [audio-thread] True when `seq` is newer than everything seen, or at most 1024
  // behind the highest and not seen yet.
  [[nodiscard]] bool check(std::uint32_t seq) const noexcept;
  // [audio-thread] Records `seq`; call only after check() accepted it (and the
  // datagram authenticated).
  void mark(std::uint32_t seq) noexcept;
  // [any-thread] Forgets everything.
  void clear() noexcept { *this = ReplayWindow{}; }

  // One more than the highest accepted sequence; 0 when empty.
  std::uint64_t next() const noexcept { return next_; }

 private:
  bool bit(std::uint64_t k) const noexcept { return (bits_[k / 64] >> (k % 64)) & 1u; }
  void set_bit(std::uint64_t k) noexcept { bits_[k / 64] |= std::uint64_t{1} << (k % 64); }

  std::uint64_t next_ = 0;
  std::array<std::uint64_t, WORDS> bits_{};
};

// The key every sealer of a link uses, replaced whole on install. Its bytes are
// wiped when the last holder lets go (on a writer's thread, see SwapCell).
struct SendKey {
  Key key;
  std::uint16_t key_id;

  SendKey(const Key& k, std::uint16_t id) noexcept : key(k), key_id(id) {}
  SendKey(const SendKey&) = delete;
  SendKey& operator=(const SendKey&) = delete;
  ~SendKey() { crypto::wipe(key); }
};

// What Link::open gives back: the kind and the body, now in clear, inside the
// caller's buffer.
struct OpenedDatagram {
  PacketKind kind;
  MutableBytes body;
};

// The key state of one connection to a relay (the main room connection, or a child
// link riding on it): the current key and its id for both directions, the send
// sequence, the receive replay window, and the counters and times the owners read
// to decide when to register again. The Link never re-keys by itself.
//
// Threads: the audio callbacks seal (lock-free) and open (try-lock only); the
// session thread seals, installs and clears. Install and clear take the receive lock
// and the copy lock one after the other, never both at once.
class Link {
 public:
  // [control-thread] A link without keys, send_seq 1. `clock` must outlive it.
  explicit Link(const Clock& clock = system_clock());
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // [control-thread] Installs `key` under `key_id` (never 0) for both directions: a
  // fresh replay window that already holds sequence 0, highest_seq 0, the send key,
  // the copy for child keys, installs + 1, last_recv = now. send_seq restarts at 1
  // and the window starts fresh, except for the key this link held last: that one
  // continues where it stopped in both directions (whatever the key id), so a key
  // handed out again never seals two datagrams under one nonce and never opens a
  // datagram it opened before.
  //
  // Sealers running during the install either finish with the previous key (its
  // datagram goes out under the previous key id) or find no key for that moment and
  // send nothing; a datagram arriving during the install is dropped. Waits (briefly)
  // for sealers still holding the previous key, so never call it while holding a
  // send_key() guard.
  void install_key(std::uint16_t key_id, const Key& key);

  // [control-thread] Drops the keys (bytes wiped); send_seq, highest_seq, last_recv
  // and installs stay as they are. The link remembers a keyed fingerprint of the key
  // (never the key), its send counter and its replay window, for install_key. Waits
  // like install_key.
  void clear_keys();

  // [any-thread] True while the link holds a send key.
  [[nodiscard]] bool has_key() const noexcept;
  // [any-thread] The instant of the last accepted datagram or key install; nothing
  // before the first.
  [[nodiscard]] std::optional<Instant> last_receive() const noexcept;
  // [control-thread] The current key, to derive child keys from; the caller wipes
  // its copy when done.
  [[nodiscard]] std::optional<Key> key_copy() const;

  // [audio-thread] Checks and decrypts one received datagram in place:
  // buffer[0, length) holds it. Accepts only datagrams the relay sealed with the
  // current key. On success the replay window, highest_seq and last_recv advance;
  // on any failure (format, no key, other key id, replay, too old, too short, bad
  // tag, or the receive lock busy with an install) nothing changes.
  [[nodiscard]] std::optional<OpenedDatagram> open(MutableBytes buffer, std::size_t length) noexcept;
  // [control-thread] The same, waiting for the receive lock instead of giving up:
  // for a datagram the audio thread could not open and handed on as it arrived
  // (its key was being installed, or the lock was busy). Never from a callback.
  [[nodiscard]] std::optional<OpenedDatagram> open_waiting(MutableBytes buffer, std::size_t length);

  // [any-thread] Counters the owners read.
  std::uint64_t send_seq() const noexcept { return send_seq_.load(std::memory_order_acquire); }
  std::uint64_t highest_seq() const noexcept { return highest_seq_.load(std::memory_order_acquire); }
  std::uint64_t installs() const noexcept { return installs_.load(std::memory_order_acquire); }
  // [any-thread] The key id of the current send key (to compare with a key
  // acknowledgement), or nothing.
  [[nodiscard]] std::optional<std::uint16_t> send_key_id() const noexcept;

  // [any-thread] For the sealers: pins the current send key (possibly none) for the
  // lifetime of the guard, and takes the next sequence number.
  rt::SwapCell<const SendKey>::Read send_key() const noexcept { return send_key_.read(); }
  std::uint64_t take_sequence() noexcept { return send_seq_.fetch_add(1, std::memory_order_acq_rel); }

  // [control-thread] Moves send_seq by hand: for tests and tools that need the end
  // of the sequence space without sealing four billion datagrams.
  void force_send_seq(std::uint64_t next) noexcept { send_seq_.store(next, std::memory_order_release); }

 private:
  struct RecvState {
    bool installed = false;
    Key key{};
    ReplayWindow window;
    std::uint16_t key_id = 0;
  };
  struct KeyCopy {
    bool present = false;
    Key key{};
  };
  // The key this link held last, the next sequence number it would have used, and
  // its receive window as it was when the key left.
  struct Remembered {
    Fingerprint fingerprint;
    std::uint64_t next_seq;
    ReplayWindow window;
  };

  void retire_send_key();
  void retire_receive_window(RecvState& state) noexcept;
  std::uint64_t micros_since_base_plus_one() const noexcept;
  // open and open_waiting under the receive lock the caller took.
  std::optional<OpenedDatagram> open_locked(RecvState& state, MutableBytes buffer, std::size_t length,
                                            const DatagramHeader& header) noexcept;

  const Clock* clock_;
  Instant base_;

  rt::TryMutex<RecvState> recv_;
  mutable std::mutex copy_lock_;
  KeyCopy copy_;
  rt::SwapCell<const SendKey> send_key_;

  std::atomic<std::uint64_t> send_seq_{1};
  std::atomic<std::uint64_t> highest_seq_{0};
  std::atomic<std::uint64_t> last_recv_{0};
  std::atomic<std::uint64_t> installs_{0};

  // Serialises install_key and clear_keys; guards the two fields below.
  std::mutex rekey_lock_;
  std::optional<Fingerprint> current_fingerprint_;
  std::optional<Remembered> remembered_;
};

}  // namespace tova
