#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/src/mix/playout_clock.h"
#include "core/src/packet.h"
#include "engine/src/audio/control_ring.h"
#include "engine/src/audio/member_slot.h"
#include "engine/src/session/received_from.h"
#include "engine/src/session/session.h"
#include "engine/src/stats/engine_counters.h"

namespace tova {

// The link statistics the member reports to the relay (pkts, late, lost,
// jitter_sum_us, jitter_count), kept from the audio datagrams the relay sends.
//
// Transit is the call's clock minus the relay clock of the datagram; only its
// changes mean anything, so it is taken relative to the first transit of the
// session. A datagram is late when its transit lies more than 25 ms above the
// lowest transit of the last 30 seconds (per-second minima in a 30-entry ring).
// Losses are counted per source from its frame counters (16 sources tracked,
// replaced round-robin). [audio-thread]
class LinkStats {
 public:
  static constexpr std::size_t SOURCES = 16;
  static constexpr std::size_t SECONDS = 30;
  static constexpr std::int64_t LATE_MARGIN_US = 25'000;

  void reset() noexcept { *this = LinkStats{}; }
  // Datagrams were read and dropped elsewhere (by the session thread while no
  // output call ran): the sources' next counters and the last transit no longer
  // follow the streams, and the frames missed are not the network's to report.
  // The transit baseline and the per-second minima still hold.
  void skip_gap() noexcept {
    sources_ = {};
    cursor_ = 0;
    previous_rel_.reset();
  }

  // One opened audio body; `now_us` on the audio clock.
  void on_audio(Bytes body, std::uint64_t now_us, EngineCounters& counters) noexcept;

  struct Source {
    bool present = false;
    std::uint16_t id = 0;
    std::uint32_t next = 0;  // next expected frame counter
  };
  const std::array<Source, SOURCES>& sources() const noexcept { return sources_; }

 private:
  struct Second {
    bool present = false;
    std::uint64_t second = 0;
    std::int64_t min_rel = 0;
  };
  std::optional<std::int32_t> baseline_;
  std::optional<std::int64_t> previous_rel_;
  std::uint64_t previous_time_ = 0;
  std::array<Second, SECONDS> seconds_{};
  std::array<Source, SOURCES> sources_{};
  std::uint64_t cursor_ = 0;
};

// One datagram read from a session's socket without blocking and opened in place
// with its link, as both of its readers sort it: the output callback each call,
// the session thread while no call runs (see ReceiveTurn).
struct ReadDatagram {
  enum class Kind : std::uint8_t {
    none,     // nothing to hand on: a stranger's, refused by the link, or over-long
              // (counted as rejected where the loop says so)
    raw,      // for the session thread as it came: shorter than a header, failing the
              // quick header test, or a control datagram the link cannot open yet
    control,  // the opened body of a control datagram (at most MAX_CONTROL_BODY)
    audio,    // the opened body of an audio datagram: relay clock, member frames
  };
  Kind kind = Kind::none;
  Bytes bytes;  // into the reader's buffer
  std::optional<std::int64_t> arrived_unix_ns;  // the system's arrival stamp (ReceivedFrom)
};

// [audio-thread, control-thread] Reads and sorts one datagram into `buffer`;
// nothing when the socket would block (or fails), or the sender's address is of
// neither family. Every datagram must come from the session's relay (address and
// port, compared after normalisation). Counts what it rejects; allocates nothing.
// The caller holds the session's receive turn.
[[nodiscard]] std::optional<ReadDatagram> read_datagram(Session& session,
                                                        std::span<std::uint8_t, RECEIVE_BUFFER_BYTES> buffer,
                                                        EngineCounters& counters) noexcept;

// [audio-thread, control-thread] Sorts one datagram already read into `buffer`
// (`got` says from whom, how long, when), as read_datagram does; nothing when the
// sender's address is of neither family.
[[nodiscard]] std::optional<ReadDatagram> sort_datagram(Session& session, const ReceivedFrom& got,
                                                        std::span<std::uint8_t, RECEIVE_BUFFER_BYTES> buffer,
                                                        EngineCounters& counters) noexcept;

// The receive half of the output callback: notices a new session and drains the
// session's socket each call, while it holds the socket's receive turn; a call
// that finds the session thread reading skips receiving.
//
// Every datagram must come from the session's relay (address and port, compared
// after normalisation): anything else is counted as rejected and dropped, so a
// stranger can neither feed the session thread a cookie nor fill the control ring.
// Control bodies and the datagrams the callback does not handle itself go to the
// session thread through the ControlRing; audio bodies update the link statistics
// and feed the member slots. [audio-thread]; allocates nothing.
//
// A call's work is bounded: at most max(64, 2 x the call's room frames)
// datagrams, and member frames within the slots' decoding budget. What stays
// queued is read by the next call, a period later; a stranger flooding the port
// or a member's crafted datagram can no longer hold the callback past its period.
//
// The socket is read in batches (one recvmmsg for everything waiting, up to a
// batch): a period whose one datagram is waiting costs one system call, and a
// batch that comes back short says the socket is empty without another call.
// Datagrams read but beyond the call's budget wait in the batch for the next
// call. Audio arrivals are timed on the output device's playout clock from their
// arrival stamps (see PlayoutClock).
//
// A call that leaves datagrams queued says so (backlog()): a burst it spreads
// over several calls is still one burst to the jitter buffers, which start a
// stream, or end its gap, only once the whole burst is in.
class Receiver {
 public:
  // Datagrams one call reads at least: a 64-frame call normally meets one relay
  // audio datagram and now and then a control one.
  static constexpr std::size_t MIN_DATAGRAMS_PER_CALL = 64;

  explicit Receiver(ControlRingProducer producer) noexcept : ring_(std::move(producer)) {}

  // Step 3 of the output call: on a session other than the last one seen, clears
  // the link statistics and their totals and frees every slot. True when new.
  bool check_session(const Session& session, MemberSlots& slots, EngineCounters& counters) noexcept;

  struct CallClock {
    std::uint64_t now_us = 0;        // audio clock
    std::uint32_t received_us = 0;   // process clock, truncated: the ring entries' stamp
    std::size_t engine_frames = ROOM_FRAME;  // the call's engine frames: what its bounds are sized for
    // The output device's playout clock, begun for this call, and the real-time
    // clock (Unix nanoseconds) when the call began, against which the arrival
    // stamps are read. Without a playout clock arrivals are timed at now_us.
    const PlayoutClock* playout = nullptr;
    std::int64_t unix_ns = 0;
  };
  // Step 4: reads until the socket would block, or until the call's bounds are
  // reached (see above): then counts a deferral when datagrams are still queued.
  void drain(Session& session, CallClock clock, bool hear_self, MemberSlots& slots, EngineCounters& counters,
             std::optional<std::uint64_t> test_glitch_us) noexcept;

  // Whether the last drain stopped at its bounds with a backlog still queued
  // for the next calls: more than one datagram, or a socket not found empty.
  bool backlog() const noexcept { return backlog_; }

  // Ring entries dropped because the ring was full (not a counter the snapshot
  // shows; for tests and the benchmark).
  std::uint64_t ring_full_drops() const noexcept { return ring_full_drops_; }
  const LinkStats& link_stats() const noexcept { return stats_; }

 private:
  void forward(const Session& session, CallClock clock, Bytes bytes, std::uint8_t opened) noexcept;
  void handle(Session& session, const ReadDatagram& got, CallClock clock, bool hear_self, MemberSlots& slots,
              EngineCounters& counters, std::optional<std::uint64_t> test_glitch_us) noexcept;
  void drop_batch() noexcept { batch_next_ = batch_count_ = 0; }

  ControlRingProducer ring_;
  bool seen_any_ = false;
  std::uint64_t seen_generation_ = 0;
  std::uint64_t seen_identity_ = 0;
  std::uint64_t seen_session_reads_ = 0;  // the turn's count at this receiver's last look
  LinkStats stats_;
  std::uint64_t ring_full_drops_ = 0;
  ReceiveBatch batch_;
  std::size_t batch_count_ = 0;  // datagrams in the batch
  std::size_t batch_next_ = 0;   // the first not yet handled
  bool backlog_ = false;
};

}  // namespace tova
