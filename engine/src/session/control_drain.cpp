#include "engine/src/session/control_drain.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/src/crypto.h"
#include "core/src/packet.h"
#include "core/src/text/log_escape.h"
#include "engine/src/audio/receive.h"
#include "engine/src/session/checkin_log.h"
#include "engine/src/session/room_state.h"

namespace tova {

namespace {

using namespace std::chrono_literals;

// A `closed` {listen_stopped} answering the joins ends the stay only after this
// long: a host who stops and restarts listening at once should not send the
// audience back to the lobby.
constexpr auto LISTEN_STOPPED_GRACE = 10s;

constexpr std::uint16_t MAGIC = 0x5654;  // "TV" read as a little-endian u16
constexpr std::uint8_t VERSION = 6;

void log_line(std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); }

// The real-time clock the system stamps arrivals with, in nanoseconds.
std::int64_t unix_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Ends the connection's stay: nothing more is sealed or accepted on it.
void end_stay(Session& s, std::atomic<bool>& flag, std::string_view line) {
  log_line(line);
  flag.store(true);
  s.link.clear_keys();
}

void apply_closed(Session& s, CloseReason why) {
  switch (why) {
    case CloseReason::time_up:
      end_stay(s, s.time_up, "練團室的租用時間到了,房間已經關掉");
      return;
    case CloseReason::host:
      end_stay(s, s.room_closed, "房主提早關房了,房間已經關掉");
      return;
    case CloseReason::listen_stopped:
      end_stay(s, s.listen_stopped, "房主停止開放收聽,觀眾回大廳");
      return;
    case CloseReason::foh_revoked:
      end_stay(s, s.foh_revoked, "房主收回了音控席,回大廳");
      return;
    case CloseReason::replaced:
      end_stay(s, s.replaced, "這個帳號在別的裝置進了這間房,這台回大廳");
      return;
  }
}

bool is_member_sent(ControlTag tag) {
  switch (tag) {
    case ControlTag::ping:
    case ControlTag::metronome:
    case ControlTag::take_pgm:
    case ControlTag::pgm_update:
    case ControlTag::seek_pgm:
    case ControlTag::move:
    case ControlTag::leave:
    case ControlTag::reveal:
    case ControlTag::segment_done:
    case ControlTag::set_live_mix:
    case ControlTag::solo:
    case ControlTag::emote:
      return true;
    default:
      return false;
  }
}

// Kind 3: the relay accepted the join. Nothing changes unless it opens with the
// entry's key and names the key id it assigned.
void on_join_accepted(Session& s, ControlRingEntry& raw, Instant now) {
  std::optional<std::pair<std::uint16_t, Key>> accepted = s.entry.with(
      [&](std::optional<JoinEntry>& entry) -> std::optional<std::pair<std::uint16_t, Key>> {
        if (!entry.has_value()) return std::nullopt;
        const std::optional<std::uint16_t> key_id =
            open_join_accepted(entry->key, MutableBytes(raw.data.data(), static_cast<std::size_t>(raw.length)));
        if (!key_id.has_value()) return std::nullopt;
        std::pair<std::uint16_t, Key> out{*key_id, entry->key};
        entry.reset();
        return out;
      });
  if (!accepted.has_value()) return;
  s.link.install_key(accepted->first, accepted->second);
  crypto::wipe(accepted->second);

  // What the session learnt of the room belongs to the stay before this key.
  s.roster.set(RosterAssembly{});
  s.room_snapshot.set(std::nullopt);
  s.looks.set(RoomLooks{});
  s.pong_history.set({});
  // A restarted relay numbers its backing-track and solo versions afresh.
  s.audience_spots.set({});
  s.shared_pgm.set({});
  s.solo.with([](SoloTurns& turns) { turns.state.reset(); });
  s.unknown_key_since.set(std::nullopt);
  s.backoffs.with([](SessionBackoffs& b) {
    b.refusal.reset();
    b.ticket.reset();
  });
  s.refused_since.set(std::nullopt);
  close_checkin_log(s, "報到成功", now);
  if (s.reveal_requested.load()) send_control(s, Control(msg::Reveal{}));
}

// Kind 1 under key id 0: the relay refused the join, sealed under the ticket's key.
void on_refusal(EngineContext& ctx, Session& s, ControlRingEntry& raw, Instant now) {
  std::optional<Control> refusal = s.entry.with([&](std::optional<JoinEntry>& entry) -> std::optional<Control> {
    if (!entry.has_value()) return std::nullopt;
    MutableBytes datagram(raw.data.data(), static_cast<std::size_t>(raw.length));
    const std::optional<std::size_t> body = open_with_key(entry->key, datagram);
    if (!body.has_value()) return std::nullopt;
    Result<Control> parsed =
        Control::parse(std::string_view(reinterpret_cast<const char*>(raw.data.data()) + HEADER_BYTES, *body));
    if (!parsed.has_value()) return std::nullopt;
    const auto* closed = parsed->get_if<msg::Closed>();
    const bool wanted = parsed->get_if<msg::Refused>() != nullptr ||
                        (closed != nullptr && closed->why == CloseReason::listen_stopped);
    if (!wanted) return std::nullopt;
    entry.reset();
    return std::move(*parsed);
  });
  if (!refusal.has_value()) return;

  s.backoffs.with([&](SessionBackoffs& b) { s.retry_at.set(now + backoff_next(b.refusal)); });
  const auto* refused = refusal->get_if<msg::Refused>();
  const std::string_view reason =
      refused != nullptr ? json_enum(RefuseReason{}).name(refused->why) : std::string_view("listen_stopped");
  close_checkin_log(s, fmt::format("報到被拒絕({})", reason), now);
  if (refused == nullptr) {
    const Instant since = s.refused_since.with([&](std::optional<Instant>& v) {
      if (!v.has_value()) v = now;
      return *v;
    });
    if (now - since < LISTEN_STOPPED_GRACE) return;
  }
  handle_control(ctx, s, std::move(*refusal), sender_clock_now());
}

// Kind 4 of 18 bytes: the relay wants the join again with its cookie.
void on_challenge(EngineContext& ctx, Session& s, std::uint64_t cookie, Instant now, const CheckinEnv& env) {
  s.checkin_log.with([&](CheckinLog& log) {
    if (!log.started.has_value()) return;
    ++log.challenges;
    log.last_challenge = now;
  });
  s.challenge_cookie.set(cookie);
  s.entry.with([](std::optional<JoinEntry>& entry) {
    if (entry.has_value()) entry->last_join_sent.reset();
  });
  register_loop(ctx, now, env);
}

void on_raw(EngineContext& ctx, Session& s, ControlRingEntry& raw, Instant now, const CheckinEnv& env) {
  const Bytes d = raw.bytes();
  if (d.size() == 4) {
    if (is_relay_notice(d)) ctx.relay_outdated.store(true);
    return;
  }
  if (d.size() == 6) {
    const std::optional<std::uint16_t> key_id = parse_key_ack(d);
    if (key_id.has_value() && s.link.send_key_id() == key_id) {
      s.unknown_key_since.with([&](std::optional<Instant>& since) {
        if (!since.has_value()) since = now;
      });
    }
    return;
  }
  if (d.size() < HEADER_BYTES || wire::get_u16(d.data()) != MAGIC || d[2] != VERSION || d[3] > 6) return;
  const std::uint8_t kind = d[3];
  const std::uint16_t key_id = wire::get_u16(d.data() + 4);
  if (kind == 1 && key_id == 0) {
    on_refusal(ctx, s, raw, now);
  } else if (kind == 3) {
    on_join_accepted(s, raw, now);
  } else if (kind == 4 && d.size() == 18) {
    if (const std::optional<std::uint64_t> cookie = parse_cookie(d)) on_challenge(ctx, s, *cookie, now, env);
  }
}

// A control datagram under a key id, as the relay seals its messages to a member.
bool is_keyed_control(Bytes d) {
  return d.size() >= HEADER_BYTES && wire::get_u16(d.data()) == MAGIC && d[2] == VERSION &&
         d[3] == static_cast<std::uint8_t>(PacketKind::Control) && wire::get_u16(d.data() + 4) != 0;
}

// A keyed control datagram the output callback could not open and handed on as it
// came: most often one the relay sent right behind its acceptance, read before this
// thread had installed the key from the entry before it. Opened now with the link
// (its replay window included); else counted as rejected.
std::optional<Bytes> open_handed_on(EngineContext& ctx, Session& s, ControlRingEntry& raw) {
  const std::optional<OpenedDatagram> opened =
      s.link.open_waiting(MutableBytes(raw.data.data(), raw.data.size()), static_cast<std::size_t>(raw.length));
  if (!opened.has_value() || opened->kind != PacketKind::Control) {
    ctx.counters->rejected.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return Bytes(opened->body.data(), opened->body.size());
}

std::string member_piece(const RoomMember& m, std::uint16_t you) {
  std::string piece = m.name.empty() ? fmt::format("編號 {}", m.id)
                                     : fmt::format("{}(編號 {})", escape_for_log(m.name), m.id);
  if (m.id == you) piece = fmt::format("{}(你)", piece);
  return piece;
}

}  // namespace

std::string bpm_text(double bpm) { return fmt::format("{}", bpm); }

std::string member_line(const RoomView& view) {
  std::string members;
  for (const RoomMember& m : view.members) {
    if (!members.empty()) members += "、";
    members += member_piece(m, view.you);
  }
  const MetronomeState& metronome = view.metronome;
  const std::string beat = fmt::format("{} BPM {} 拍 {}", bpm_text(metronome.bpm), metronome.beats,
                                       metronome.subdivision == 2 ? "八分" : "四分");
  const std::string state = metronome.on ? fmt::format("開 {}", beat) : fmt::format("關({})", beat);
  return fmt::format("房間成員:{} | 節拍器 {}", members, state);
}

void handle_control(EngineContext& ctx, Session& session, Control control, std::uint32_t received,
                    const Clock& clock) {
  if (ctx.session.load()->generation != session.generation) return;
  const ControlTag tag = control.tag();
  if (is_member_sent(tag)) return;
  switch (tag) {
    case ControlTag::kicked:
      end_stay(session, session.kicked, "被房主請出練團室");
      return;
    case ControlTag::closed:
      apply_closed(session, control.get_if<msg::Closed>()->why);
      return;
    case ControlTag::refused: {
      const RefuseReason why = control.get_if<msg::Refused>()->why;
      // A room view, once the room is shown, makes a refusal a passing answer
      // to a request, not the reason the member is outside.
      const bool has_view = session.room_view.with([](const std::optional<RoomView>& v) { return v.has_value(); });
      if (!has_view) session.refused.set(refuse_reason_byte(why));
      if (why == RefuseReason::kicked) session.kicked.store(true);
      return;
    }
    default:
      handle_room_control(ctx, session, std::move(control), received, clock.now());
      return;
  }
}

namespace {

// One received datagram as the output callback set it aside (or as the session
// thread read it itself), handled on the current connection.
void apply_entry(EngineContext& ctx, ControlRingState& state, ControlRingEntry& entry, const CheckinEnv& env) {
  const std::shared_ptr<Session> s = ctx.session.load();
  if (entry.generation != s->generation) return;
  const Instant now = env.clock->now();
  Bytes body = entry.bytes();
  if (entry.opened == 0) {
    if (!is_keyed_control(body)) {
      on_raw(ctx, *s, entry, now, env);
      return;
    }
    const std::optional<Bytes> opened = open_handed_on(ctx, *s, entry);
    if (!opened.has_value()) return;
    body = *opened;
  }
  Result<Control> control = Control::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!control.has_value()) return;
  const ControlTag tag = control->tag();
  handle_control(ctx, *s, std::move(*control), entry.received, *env.clock);
  if (tag != ControlTag::state && tag != ControlTag::roster) return;
  std::optional<std::string> line = s->room_view.with([](const std::optional<RoomView>& view) {
    return view.has_value() ? std::optional<std::string>(member_line(*view)) : std::nullopt;
  });
  if (line.has_value() && *line != state.last_member_line) {
    log_line(*line);
    state.last_member_line = std::move(*line);
  }
}

}  // namespace

void drain_control_ring(EngineContext& ctx, ControlRingState& state, const CheckinEnv& env) {
  std::optional<ControlRingConsumer> next;
  {
    const std::lock_guard lock(ctx.control_ring_mutex);
    next = std::exchange(ctx.control_ring_handoff, std::nullopt);
  }
  if (state.consumer.has_value()) {
    while (std::optional<ControlRingEntry> slot = state.consumer->pop()) apply_entry(ctx, state, *slot, env);
  }
  if (next.has_value()) state.consumer = std::move(next);
}

std::uint32_t arrival_stamp(std::optional<std::int64_t> arrived_unix_ns, std::int64_t now_unix_ns,
                            std::uint32_t now_sender) noexcept {
  if (!arrived_unix_ns.has_value()) return now_sender;
  const std::int64_t wait_ns = now_unix_ns - *arrived_unix_ns;
  if (wait_ns < 0 || wait_ns > std::chrono::nanoseconds(ARRIVAL_WAIT_BELIEVED).count()) return now_sender;
  return now_sender - static_cast<std::uint32_t>(wait_ns / 1000);
}

void read_socket_unattended(EngineContext& ctx, ControlRingState& state, const CheckinEnv& env) {
  const std::shared_ptr<Session> s = ctx.session.load();
  ReceiveTurn& turn = s->receive_turn;
  const Instant now = env.clock->now();
  const std::uint64_t calls = turn.callback_calls();
  UnattendedWatch& watch = state.watch;
  // A callback that has called on this socket since the last look is alive. On
  // a new socket, one it has called on at all is; one it has not yet touched
  // keeps the last socket's verdict, so a member whose device is gone reads the
  // relay's answers to a new connection at once.
  const bool same_socket = watch.identity == s->identity;
  if (!watch.calls_seen_at.has_value() || (same_socket ? calls != watch.calls : calls != 0)) {
    watch.calls_seen_at = now;
  }
  watch.identity = s->identity;
  watch.calls = calls;
  if (now - *watch.calls_seen_at < CALLBACK_ABSENT_AFTER) return;

  // The turn is held for one read at a time, never while a message is applied:
  // a callback that comes back waits for no handling, only skips one call's
  // receiving at most.
  std::array<std::uint8_t, RECEIVE_BUFFER_BYTES> buffer{};
  for (std::size_t n = 0; n < UNATTENDED_READS_PER_PASS; ++n) {
    if (turn.callback_calls() != calls) return;  // a callback is back: the socket is its own again
    if (!turn.session_try_take()) return;
    const std::optional<ReadDatagram> got = read_datagram(*s, buffer, *ctx.counters);
    turn.session_release(got.has_value() ? 1 : 0);
    if (!got.has_value()) return;
    // Audio is dropped: the member slots belong to the output callback, which
    // may be replaced by a reopening at any moment, and a frame read while none
    // plays is stale by the time one does. Its link has opened it, so its
    // sequence is spent and its arrival noted like any other.
    if (got->kind != ReadDatagram::Kind::raw && got->kind != ReadDatagram::Kind::control) continue;
    ControlRingEntry entry;
    entry.generation = s->generation;
    entry.length = got->bytes.size();
    entry.received = arrival_stamp(got->arrived_unix_ns, unix_now_ns(), sender_clock_now());
    std::copy(got->bytes.begin(), got->bytes.end(), entry.data.begin());
    entry.opened = got->kind == ReadDatagram::Kind::control ? 1 : 0;
    apply_entry(ctx, state, entry, env);
  }
}

}  // namespace tova
