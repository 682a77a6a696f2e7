#include "engine/src/session/checkin.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/src/crypto.h"
#include "core/src/join.h"
#include "core/src/rt/thread.h"
#include "core/src/rt/time_stamps.h"
#include "core/src/text/log_escape.h"
#include "engine/src/api/api_error.h"
#include "engine/src/api/tickets.h"
#include "engine/src/session/checkin_log.h"
#include "engine/src/session/connect_sockets.h"

namespace tova {

namespace {

using namespace std::chrono_literals;

// Half the 32-bit sequence space: a key is renewed once either counter passes it,
// long before a sequence number could wrap and repeat a nonce.
constexpr std::uint64_t RENEW_AFTER_SEQ = 2147483648u;
// A join goes out again after this long without an answer.
constexpr auto JOIN_INTERVAL = 250ms;
// An entry (or a fresh ticket) needs this much validity left to be used: the
// relay checks the expiry when the join arrives, and a join may take a while.
constexpr auto TICKET_MARGIN = 5s;
// The first progress line of an unanswered check-in, then the spacing of the next.
constexpr auto FIRST_NOTE_AFTER = 5s;
constexpr auto NOTE_EVERY = 10s;
// How long after a relay said it does not know the key, with nothing received
// since, the member checks in again: long enough for a notice that crossed an
// acceptance in flight to be proven stale.
constexpr auto FORGOTTEN_AFTER = 2s;

void log_line(std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); }

std::int64_t ms_between(Instant from, Instant to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::optional<std::string> start_detached_ticket_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      const rt::ThreadSetUp thread_set_up("ticket");
      body();
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
}

Backoff::Duration next_ticket_delay(Session& s) {
  return s.backoffs.with([](SessionBackoffs& b) { return backoff_next(b.ticket); });
}

// Drops a fetched outcome, wiping the connection key of a ticket in it.
void drop_outcome(std::optional<ApiResult<JoinTicket>>& outcome) {
  if (outcome.has_value() && outcome->has_value()) crypto::wipe((*outcome)->connection_key);
  outcome.reset();
}

std::uint64_t sign_in_generation(const EngineContext& ctx) { return ctx.api != nullptr ? ctx.api->generation() : 0; }

// Steps 3 and 4: the key renewed at half the sequence space, and the connection
// checked in again when the relay forgot it.
void judge_key(Session& s, Instant now) {
  if (s.link.has_key() && (s.link.send_seq() > RENEW_AFTER_SEQ || s.link.highest_seq() > RENEW_AFTER_SEQ)) {
    log_line(CHECKIN_RENEW);
    // Twice, as every goodbye: the relay frees the old key id at once instead of
    // at its timeout, and one datagram may be lost.
    send_control(s, Control(msg::Leave{}));
    send_control(s, Control(msg::Leave{}));
    s.link.clear_keys();
  }
  const std::optional<Instant> last_receive = s.link.last_receive();
  const bool forgotten = s.unknown_key_since.with([&](std::optional<Instant>& since) {
    if (!since.has_value()) return false;
    if (last_receive.has_value() && *last_receive > *since) {
      since.reset();  // something was accepted after the notice: it was stale
      return false;
    }
    if (now - *since < FORGOTTEN_AFTER) return false;
    since.reset();
    return true;
  });
  if (forgotten) {
    log_line(CHECKIN_FORGOTTEN);
    s.link.clear_keys();
  }
}

// An error outcome: logged, kept as the entry error, and the slot told when the
// next fetch may start. `slot` is locked by the caller.
void take_ticket_error(EngineContext& ctx, Session& s, TicketSlot& slot, const ApiError& error, Instant now) {
  log_line(fmt::format("拿不到入場票:{}", escape_for_log(error.display())));
  // The service's figure goes through the clamp: a huge one must still be a
  // long wait, not an instant past the clock's range that wraps to the past.
  if (error.retry_after.has_value() && error.code == "rate_limited") {
    const Backoff::Duration asked = retry_after_delay(std::max<std::uint64_t>(*error.retry_after, 1));
    slot.not_before = now + std::max<Backoff::Duration>(asked, next_ticket_delay(s));
  } else if (error.retry_after.has_value() && error.code == "waiting_storage") {
    slot.not_before = now + retry_after_delay(std::max<std::uint64_t>(*error.retry_after, 1));
  } else {
    slot.failed = true;
  }
  ctx.entry_error.set(error);
}

// Step 10.4: the service clock as this ticket's reply showed it.
void record_service_clock(EngineContext& ctx, const JoinTicket& ticket, Instant now, std::uint64_t unix_now_ms) {
  const std::int64_t local_ms = static_cast<std::int64_t>(unix_now_ms) - ms_between(ticket.received_at, now);
  const std::int64_t server_ms =
      ticket.server_clock_ms.has_value() ? static_cast<std::int64_t>(*ticket.server_clock_ms) : local_ms;
  ctx.clock_offset.set(local_ms - server_ms);
  ctx.server_time.set(ServerTime{static_cast<std::uint64_t>(std::max<std::int64_t>(server_ms, 0)), ticket.received_at});
}

// Step 10, accepting a ticket: the connection learns what the ticket says and the
// join is sealed. Nothing when the ticket cannot be sealed (then a failed fetch).
std::optional<JoinEntry> accept_ticket(EngineContext& ctx, Session& s, JoinTicket& ticket, Instant valid_until,
                                       Instant now, std::uint64_t unix_now_ms) {
  if (s.relay.has_value() && !ticket.relay.same_relay(*s.relay)) {
    log_line(fmt::format("票上的轉發伺服器 {} 跟現在連的 {} 不一樣,照現在的", ticket.relay.text(), s.relay->text()));
  }
  s.host.set(ticket.host);
  if (ticket.room_id.has_value()) s.room_id.set(ticket.room_id);
  ctx.entry_error.set(std::nullopt);
  record_service_clock(ctx, ticket, now, unix_now_ms);

  const std::string presence = build_presence(ctx, false).serialize();
  Result<SealedJoin> sealed = s.join_sealer.with(
      [&](JoinSealer& sealer) { return sealer.seal_join(ticket.connection_key, ticket.ticket, presence); });
  JoinEntry entry;
  entry.key = ticket.connection_key;
  crypto::wipe(ticket.connection_key);
  if (!sealed.has_value()) {
    // Sealing refuses only what the relay could not read either (a ticket past
    // the length field): retrying the same ticket would fail the same way.
    log_line(fmt::format("拿不到入場票:{}", escape_for_log(sealed.error().full())));
    {
      const std::lock_guard lock(ctx.ticket_slot->mutex);
      ctx.ticket_slot->failed = true;
    }
    ctx.entry_error.set(ApiError::local(sealed.error().full()));
    return std::nullopt;
  }
  entry.ticket = std::move(sealed->ticket);
  entry.sealed = std::move(sealed->body);
  entry.valid_until = valid_until;
  return entry;
}

// Step 11 (the slot locked by `slot_lock`): starts a fetch when one may start.
void maybe_start_fetch(EngineContext& ctx, Session& s, std::unique_lock<std::mutex>& slot_lock, Instant now,
                       std::uint64_t signed_in, const CheckinEnv& env) {
  TicketSlot& slot = *ctx.ticket_slot;
  if (slot.busy || slot.failed || (slot.not_before.has_value() && now < *slot.not_before)) return;
  if (ctx.api == nullptr || slot.connection != s.generation) return;  // no service, or the slot serves another
  slot.busy = true;
  slot.not_before.reset();
  slot_lock.unlock();

  const TicketRequest request = choose_ticket_request(ctx, s);
  auto body = [api = *ctx.api, slot = ctx.ticket_slot, request, signed_in, connection = s.generation,
               clock = env.clock] { ticket_thread(api, slot, request, signed_in, connection, *clock); };
  const std::optional<std::string> refused =
      env.start_thread ? env.start_thread(std::move(body)) : start_detached_ticket_thread(std::move(body));
  if (!refused.has_value()) return;
  // Left busy, no fetch would ever start again on this connection.
  log_line(fmt::format("拿不到入場票:{}", escape_for_log(*refused)));
  slot_lock.lock();
  if (slot.connection == s.generation) {
    slot.busy = false;
    slot.not_before = now + next_ticket_delay(s);
  }
}

// Step 12 (`entry` locked by the caller): the join, at most every 250 ms.
void send_join(Session& s, JoinEntry& entry, Instant now) {
  if (entry.last_join_sent.has_value() && now - *entry.last_join_sent < JOIN_INTERVAL) return;
  const std::uint64_t cookie = s.challenge_cookie.get().value_or(0);
  SealedJoin sealed{entry.ticket, entry.sealed};
  (void)s.send_to_relay(join_datagram(cookie, sealed));  // a lost join is followed by the next one
  entry.last_join_sent = now;
  const std::optional<CheckinLog> note = s.checkin_log.with([&](CheckinLog& log) -> std::optional<CheckinLog> {
    if (!log.started.has_value()) log.started = now;
    ++log.joins;
    if (now - *log.started < FIRST_NOTE_AFTER) return std::nullopt;
    if (log.last_note.has_value() && now - *log.last_note < NOTE_EVERY) return std::nullopt;
    log.last_note = now;
    return log;
  });
  if (note.has_value()) log_checkin(s, *note, CHECKIN_STILL, now);
}

}  // namespace

std::uint32_t sender_clock_now() {
  const auto since = std::chrono::steady_clock::now() - process_clock_origin();
  if (since.count() < 0) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::optional<std::string> look_instrument(std::string_view look) {
  while (true) {
    const std::size_t comma = look.find(',');
    const std::string_view item = look.substr(0, comma);
    if (item.substr(0, 2) == "i=") return std::string(item.substr(2));
    if (comma == std::string_view::npos) return std::nullopt;
    look.remove_prefix(comma + 1);
  }
}

Instant ticket_valid_until(const JoinTicket& ticket, Instant now, std::uint64_t unix_now_ms) {
  const std::int64_t reference_ms = ticket.server_clock_ms.has_value()
                                        ? static_cast<std::int64_t>(*ticket.server_clock_ms)
                                        : static_cast<std::int64_t>(unix_now_ms) - ms_between(ticket.received_at, now);
  // Wrapping is impossible for expiry times of this era; the clamp keeps a broken
  // ticket from overflowing the instant.
  const std::int64_t expires = static_cast<std::int64_t>(std::min<std::uint64_t>(ticket.expires_ms, INT64_MAX / 2));
  const std::int64_t remaining = std::clamp<std::int64_t>(expires - reference_ms, 0, INT64_MAX / 4 / 1'000'000);
  return ticket.received_at + std::chrono::milliseconds(remaining);
}

TicketRequest choose_ticket_request(EngineContext& ctx, Session& s) {
  const std::optional<std::int64_t> room_id = s.room_id.get();
  const bool gm = entered_as_gm(ctx, s.room_code);
  if (room_id.has_value() && !gm) return SeatTicketRequest{*room_id};
  if (const std::optional<SeatEntry> seat = seat_entry_for(ctx, s.room_code)) return SeatTicketRequest{seat->room_id};
  return RoomTicketRequest{s.room_code, gm};
}

void ticket_thread(Api api, std::shared_ptr<TicketSlot> slot, TicketRequest request, std::uint64_t sign_in_generation,
                   std::uint64_t connection, const Clock& clock) {
  ApiResult<JoinTicket> outcome =
      std::holds_alternative<SeatTicketRequest>(request)
          ? fetch_seat_ticket(api, std::get<SeatTicketRequest>(request).room_id, std::nullopt, clock)
          : fetch_room_ticket(api, std::get<RoomTicketRequest>(request).code.text(),
                              std::get<RoomTicketRequest>(request).gm ? GmPath::yes : GmPath::no, clock);
  const std::lock_guard lock(slot->mutex);
  // A slot reset for another connection belongs to that connection: this room's
  // ticket must not enter the next room, nor clear the next fetch's `busy`.
  if (slot->connection != connection) return;
  slot->busy = false;
  slot->generation = sign_in_generation;
  drop_outcome(slot->outcome);
  slot->outcome = std::move(outcome);
}

Control build_presence(EngineContext& ctx, bool with_statistics) {
  const std::shared_ptr<Session> s = ctx.session.load();
  Ping ping;
  EngineCounters& counters = *ctx.counters;
  {
    const std::lock_guard lock(counters.summary_mutex);
    if (counters.summary.rtt_present != 0) ping.rtt_ms = counters.summary.rtt_avg_ms;
  }
  if (const std::optional<std::string> look = ctx.own_look.get()) ping.instrument = look_instrument(*look);
  if (ctx.in_room.load()) {
    const std::optional<Spot> spot = ctx.own_spot.get();
    if (spot.has_value() && spot->x != 255) ping.at = spot;
  }
  ping.echo = (ctx.space.load() & SPACE_HEAR_SELF) != 0;
  const std::uint64_t packets = counters.link_packets.load();
  const std::uint64_t lost = counters.link_lost.load();
  if (packets != 0 || lost != 0) {
    ping.link = LinkTotals{saturate_u32(packets), saturate_u32(counters.link_late.load()), saturate_u32(lost),
                           counters.link_jitter_sum_us.load(), saturate_u32(counters.link_jitter_count.load())};
  }
  const RosterAssembly roster = s->roster.get();
  if (roster.complete) ping.roster_seen = roster.complete_version;
  ping.t = sender_clock_now();
  ping.muted = s->muted.load();
  ping.echo_paused = ctx.echo_pause_mask.load() != 0;
  ping.net = ctx.net_info.get();

  if (ctx.api != nullptr) {
    std::optional<Geo> geo = ctx.api->geo();
    if (geo.has_value()) {
      const std::optional<std::uint16_t> you = s->room_view.with(
          [](const std::optional<RoomView>& view) -> std::optional<std::uint16_t> {
            return view.has_value() ? std::optional<std::uint16_t>(view->you) : std::nullopt;
          });
      const auto own = you.has_value() ? std::find_if(roster.members.begin(), roster.members.end(),
                                                      [&](const RosterMember& m) { return m.id == *you; })
                                       : roster.members.end();
      // The relay already shows the room where the member is: no need to repeat it.
      if (own == roster.members.end() || own->geo != geo) ping.geo = std::move(geo);
    }
  }

  if (with_statistics) {
    const std::uint32_t first = saturate_u32(counters.callback_pair[0].load());
    const std::uint32_t second = saturate_u32(counters.callback_pair[1].load());
    if (first != 0 || second != 0) ping.cb = std::array<std::uint32_t, 2>{first, second};
    for (const SlotStats& slot : counters.slots) {
      if (slot[SlotWord::present].load() == 0) continue;
      ping.jb.push_back(JbEntry{static_cast<std::uint16_t>(slot[SlotWord::source_id].load()),
                                jb_tenths_of_ms(slot[SlotWord::raw_target].load()),
                                saturate_u32(slot[SlotWord::gaps].load()),
                                saturate_u32(slot[SlotWord::silences].load())});
    }
  }
  return Control(std::move(ping));
}

void register_loop(EngineContext& ctx, Instant now, const CheckinEnv& env) {
  // The member's own room is being closed at the service: a check-in now would
  // enter the room being closed.
  if (ctx.host_closing.load()) return;
  judge_key(*ctx.session.load(), now);

  const std::shared_ptr<Session> s = ctx.session.load();
  if (!ctx.room_present.load() || s->ended()) {
    close_checkin_log(*s, CHECKIN_GIVEN_UP, now);
    return;
  }
  // The lobby's connection has no relay to check in with, and its per-run code
  // names no room: a ticket asked for it is only ever refused.
  if (!s->relay.has_value()) return;
  if (s->link.has_key()) return;
  s->audience_view.store(false);
  if (const std::optional<Instant> retry_at = s->retry_at.get(); retry_at.has_value() && now < *retry_at) return;

  const std::uint64_t unix_now_ms = unix_time_ms(env.clock->wall_now());
  s->entry.with([&](std::optional<JoinEntry>& entry) {
    if (entry.has_value() && entry->valid_until - now > TICKET_MARGIN) {
      send_join(*s, *entry, now);
      return;
    }
    std::unique_lock slot_lock(ctx.ticket_slot->mutex);
    TicketSlot& slot = *ctx.ticket_slot;
    // A pass of a connection already replaced (the commands thread's, begun just
    // before a switch) leaves the slot to the next one: the ticket in it is that
    // connection's first.
    if (slot.connection > s->generation) return;
    std::optional<ApiResult<JoinTicket>> outcome = std::exchange(slot.outcome, std::nullopt);
    const std::uint64_t signed_in = sign_in_generation(ctx);
    // Fetched under another sign-in, or for another connection: dropped unseen.
    if (outcome.has_value() && (slot.generation != signed_in || slot.connection != s->generation)) {
      drop_outcome(outcome);
    }
    if (outcome.has_value() && !outcome->has_value()) {
      take_ticket_error(ctx, *s, slot, outcome->error(), now);
      return;
    }
    if (outcome.has_value()) {
      JoinTicket& ticket = **outcome;
      const Instant valid_until = ticket_valid_until(ticket, now, unix_now_ms);
      if (valid_until - now <= TICKET_MARGIN) {
        const Backoff::Duration d = next_ticket_delay(*s);
        log_line(fmt::format("拿到的入場票已經過期,{} 秒後再拿",
                             std::chrono::duration_cast<std::chrono::seconds>(d).count()));
        slot.not_before = now + d;
        crypto::wipe(ticket.connection_key);
      } else {
        slot_lock.unlock();
        std::optional<JoinEntry> made = accept_ticket(ctx, *s, ticket, valid_until, now, unix_now_ms);
        if (!made.has_value()) return;
        entry = std::move(made);
        send_join(*s, *entry, now);
        return;
      }
    }
    maybe_start_fetch(ctx, *s, slot_lock, now, signed_in, env);
  });
}

}  // namespace tova
