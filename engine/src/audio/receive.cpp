#include "engine/src/audio/receive.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/src/link.h"
#include "engine/src/session/received_from.h"

namespace tova {

void LinkStats::on_audio(Bytes body, std::uint64_t now_us, EngineCounters& counters) noexcept {
  RelayAudioReader reader(body);
  std::uint64_t accepted = 0;
  while (const auto frame = reader.next()) {
    if (frame->word.own_stream()) continue;
    ++accepted;
    Source* entry = nullptr;
    for (auto& s : sources_) {
      if (s.present && s.id == frame->source_id) {
        entry = &s;
        break;
      }
    }
    if (entry != nullptr) {
      const auto d = static_cast<std::int32_t>(frame->frame_counter - entry->next);
      if (d >= 0) {
        counters.link_lost.fetch_add(static_cast<std::uint64_t>(d), std::memory_order_relaxed);
        entry->next = frame->frame_counter + 1;
      } else if (d < -RESTART_FRAMES) {
        // The source restarted its stream: follow it, counting no loss.
        entry->next = frame->frame_counter + 1;
      }
      continue;
    }
    for (auto& s : sources_) {
      if (!s.present) {
        entry = &s;
        break;
      }
    }
    if (entry == nullptr) {
      cursor_ = (cursor_ + 1) % SOURCES;
      entry = &sources_[cursor_];
    }
    *entry = Source{true, frame->source_id, frame->frame_counter + 1};
  }
  if (accepted == 0) return;

  const auto transit = static_cast<std::int32_t>(static_cast<std::uint32_t>(now_us) - reader.relay_clock());
  if (!baseline_.has_value()) baseline_ = transit;
  const std::int64_t rel = static_cast<std::int64_t>(transit) - *baseline_;

  if (previous_rel_.has_value() && now_us - previous_time_ <= 1'000'000) {
    counters.link_jitter_sum_us.fetch_add(static_cast<std::uint64_t>(std::llabs(rel - *previous_rel_)),
                                          std::memory_order_relaxed);
    counters.link_jitter_count.fetch_add(1, std::memory_order_relaxed);
  }
  previous_rel_ = rel;
  previous_time_ = now_us;

  const std::uint64_t s = now_us / 1'000'000;
  Second& slot = seconds_[s % SECONDS];
  if (slot.present && slot.second == s) {
    slot.min_rel = std::min(slot.min_rel, rel);
  } else {
    slot = Second{true, s, rel};
  }
  std::int64_t floor = std::numeric_limits<std::int64_t>::max();
  for (const auto& e : seconds_) {
    if (e.present && e.second <= s && s - e.second < SECONDS) floor = std::min(floor, e.min_rel);
  }
  if (floor == std::numeric_limits<std::int64_t>::max()) floor = rel;
  if (rel > floor + LATE_MARGIN_US) counters.link_late.fetch_add(accepted, std::memory_order_relaxed);
  counters.link_packets.fetch_add(accepted, std::memory_order_relaxed);
}

bool Receiver::check_session(const Session& session, MemberSlots& slots, EngineCounters& counters) noexcept {
  if (seen_any_ && session.generation == seen_generation_ && session.identity == seen_identity_) return false;
  seen_any_ = true;
  seen_generation_ = session.generation;
  seen_identity_ = session.identity;
  seen_session_reads_ = session.receive_turn.session_reads();
  drop_batch();  // read from the last session's socket
  stats_.reset();
  counters.link_packets.store(0, std::memory_order_relaxed);
  counters.link_late.store(0, std::memory_order_relaxed);
  counters.link_lost.store(0, std::memory_order_relaxed);
  counters.link_jitter_sum_us.store(0, std::memory_order_relaxed);
  counters.link_jitter_count.store(0, std::memory_order_relaxed);
  slots.forget_all();
  return true;
}

void Receiver::forward(const Session& session, CallClock clock, Bytes bytes, std::uint8_t opened) noexcept {
  if (!ring_.push(session.generation, clock.received_us, bytes, opened)) ++ring_full_drops_;
}

std::optional<ReadDatagram> read_datagram(Session& session, std::span<std::uint8_t, RECEIVE_BUFFER_BYTES> buffer,
                                         EngineCounters& counters) noexcept {
  const std::optional<ReceivedFrom> got = receive_from(session.socket(), buffer);
  if (!got.has_value()) return std::nullopt;  // would block, or any error: done for now
  return sort_datagram(session, *got, buffer, counters);
}

std::optional<ReadDatagram> sort_datagram(Session& session, const ReceivedFrom& got,
                                         std::span<std::uint8_t, RECEIVE_BUFFER_BYTES> buffer,
                                         EngineCounters& counters) noexcept {
  const auto sender = SocketAddress::from_raw(reinterpret_cast<const sockaddr*>(&got.from), got.from_length);
  if (!sender.has_value()) return std::nullopt;
  const std::size_t n = std::min(got.length, buffer.size());

  if (!session.relay.has_value() || !sender->same_endpoint(*session.relay)) {
    counters.rejected.fetch_add(1, std::memory_order_relaxed);
    return ReadDatagram{};
  }
  const auto sorted = [&](ReadDatagram::Kind kind, Bytes bytes) {
    return ReadDatagram{kind, bytes, got.arrived_unix_ns};
  };

  const Bytes datagram(buffer.data(), n);
  if (n < HEADER_BYTES) return sorted(ReadDatagram::Kind::raw, datagram);
  const bool quick_ok = wire::get_u16(buffer.data()) == DATAGRAM_MAGIC && buffer[2] == PROTOCOL_VERSION &&
                        buffer[3] <= static_cast<std::uint8_t>(PacketKind::Control) &&
                        wire::get_u16(buffer.data() + 4) != 0;
  if (!quick_ok) {
    if (n <= MAX_CONTROL_BODY) return sorted(ReadDatagram::Kind::raw, datagram);
    return ReadDatagram{};
  }

  const auto opened = session.link.open(MutableBytes(buffer.data(), buffer.size()), n);
  if (!opened.has_value()) {
    // A control datagram goes on as it came: the relay sends the room right
    // behind its acceptance, sealed under the key the session thread installs
    // only when it reads that acceptance, a moment later. The session thread
    // opens it then, after the acceptance, or counts it rejected. Audio is not
    // worth the ring's room: it would push the controls out.
    if (buffer[3] == static_cast<std::uint8_t>(PacketKind::Control) && n <= CONTROL_RING_ENTRY_BYTES) {
      return sorted(ReadDatagram::Kind::raw, datagram);
    }
    counters.rejected.fetch_add(1, std::memory_order_relaxed);
    return ReadDatagram{};
  }
  if (opened->kind == PacketKind::Control) {
    if (opened->body.size() > MAX_CONTROL_BODY) {
      // A ring entry holds 1226 bytes and a cut control body would only fail to
      // parse on the session thread: drop it here and count it.
      counters.rejected.fetch_add(1, std::memory_order_relaxed);
      return ReadDatagram{};
    }
    return sorted(ReadDatagram::Kind::control, opened->body);
  }
  if (opened->kind != PacketKind::Audio) return ReadDatagram{};  // open() admits only these two
  if (opened->body.size() < RelayAudioReader::CLOCK_BYTES) {
    counters.rejected.fetch_add(1, std::memory_order_relaxed);
    return ReadDatagram{};
  }
  return sorted(ReadDatagram::Kind::audio, opened->body);
}

void Receiver::handle(Session& session, const ReadDatagram& got, CallClock clock, bool hear_self,
                      MemberSlots& slots, EngineCounters& counters,
                      std::optional<std::uint64_t> test_glitch_us) noexcept {
  switch (got.kind) {
    case ReadDatagram::Kind::none:
      break;
    case ReadDatagram::Kind::raw:
      forward(session, clock, got.bytes, 0);
      break;
    case ReadDatagram::Kind::control:
      forward(session, clock, got.bytes, 1);
      break;
    case ReadDatagram::Kind::audio: {
      stats_.on_audio(got.bytes, clock.now_us, counters);
      FrameTimes at{clock.now_us, clock.now_us};
      if (clock.playout != nullptr) {
        // How long before the call began it arrived, on the clock the system
        // stamped it with; none (or a stamp from the future, the clock having
        // been set back) counts as arriving at the read.
        std::uint64_t before_us = 0;
        if (got.arrived_unix_ns.has_value() && *got.arrived_unix_ns < clock.unix_ns) {
          before_us = static_cast<std::uint64_t>(clock.unix_ns - *got.arrived_unix_ns) / 1000;
        }
        at.arrival_us = clock.playout->arrival_us(before_us);
      }
      RelayAudioReader reader(got.bytes);
      while (const auto frame = reader.next()) {
        if (frame->word.own_stream() && !hear_self) continue;
        slots.receive(ReceivedFrame::from(*frame), at, counters, test_glitch_us);
      }
      break;
    }
  }
}

void Receiver::drain(Session& session, CallClock clock, bool hear_self, MemberSlots& slots,
                     EngineCounters& counters, std::optional<std::uint64_t> test_glitch_us) noexcept {
  backlog_ = false;
  ReceiveTurn& turn = session.receive_turn;
  if (!turn.callback_try_take()) return;  // the session thread is reading: its datagrams, not this call's
  struct Release {
    ReceiveTurn& turn;
    ~Release() { turn.callback_release(); }
  } release{turn};
  const std::uint64_t session_reads = turn.session_reads();
  if (session_reads != seen_session_reads_) {
    // The session thread read the socket while no call did: the frames it
    // dropped are this member's gap, not the network's loss or jitter. What
    // this receiver still held from before is older than what it read and
    // applied: stale, dropped.
    stats_.skip_gap();
    seen_session_reads_ = session_reads;
    drop_batch();
  }

  const std::size_t max_datagrams = std::max(MIN_DATAGRAMS_PER_CALL, 2 * call_room_frames(clock.engine_frames));
  slots.open_budget(clock.engine_frames);
  bool socket_empty = false;
  for (std::size_t handled = 0;; ++handled) {
    // A datagram is started only while the budget covers a whole healthy one (a
    // frame per slot), so that a backlog of them is deferred, not cut.
    const bool bounded = handled == max_datagrams || slots.budget_left() < MemberSlots::COUNT;
    if (batch_next_ == batch_count_) {
      drop_batch();
      if (socket_empty) return;
      if (bounded) {
        std::uint8_t probe = 0;
        if (::recv(session.socket(), &probe, sizeof probe, MSG_DONTWAIT | MSG_PEEK) >= 0) {
          counters.receive_deferred.fetch_add(1, std::memory_order_relaxed);
          backlog_ = true;
        }
        return;
      }
      const std::size_t want = std::min(ReceiveBatch::CAPACITY, max_datagrams - handled);
      batch_count_ = batch_.receive(session.socket(), want);
      if (batch_count_ == 0) return;
      socket_empty = batch_count_ < want;
    } else if (bounded) {
      counters.receive_deferred.fetch_add(1, std::memory_order_relaxed);  // the rest of the batch waits
      // One datagram left in a batch that emptied the socket is the next
      // call's, as it would be had it come a moment later (a member's costly
      // datagram each period defers the ordinary one behind it): no backlog.
      backlog_ = !socket_empty || batch_count_ - batch_next_ > 1;
      return;
    }
    const std::size_t i = batch_next_++;
    const std::optional<ReadDatagram> got = sort_datagram(session, batch_.from(i), batch_.buffer(i), counters);
    if (!got.has_value()) continue;  // a sender of neither family: nothing to sort
    handle(session, *got, clock, hear_self, slots, counters, test_glitch_us);
  }
}

}  // namespace tova
