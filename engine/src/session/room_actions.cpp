/*
 * Turns each slow room command into a chain of steps that stops at the first failure and returns
 * it as a value. Joining by code or by seat fetches a ticket and pairs it with a room code as a
 * JoinTarget, and opening a room waits for it to start and then ends in the join by code.
 * set_room_target takes the parts of such a target, checks them and switches the connection. The
 * steps report through the shared EngineContext: entry_error for the last failed entry, opening
 * while a room starts, cancel_open to stop that wait and seat_entry for the seat in the current
 * room.
 */
#include "engine/src/session/room_actions.h"

#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/src/text/utf8.h"
#include "engine/src/api/tickets.h"
#include "engine/src/session/connect_sockets.h"
#include "engine/src/session/switch_connection.h"

namespace tova {

namespace {

constexpr std::size_t kMaxSeatCodeChars = 32;

// A step that needs the service while the engine runs without one.
ApiError no_service() { return ApiError::engine_ending(); }

// Reaching this point means the ticket step succeeded, so the error of an earlier attempt is
// cleared. The braces evaluate left to right: the relay text is read from the link before the last
// field moves the link away.
JoinStep target_from(EngineContext& ctx, const RoomCode& code, JoinTicket link) {
  JoinTarget target{code.text(), link.relay.text(), code, std::move(link)};
  ctx.entry_error.set(std::nullopt);
  return target;
}

// A member without a seat counts as a player.
Seat seat_of(OwnSeat own) {
  switch (own) {
    case OwnSeat::audience: return Seat::audience;
    case OwnSeat::foh: return Seat::foh;
    case OwnSeat::player:
    case OwnSeat::none: break;
  }
  return Seat::player;
}

std::string_view seat_word(Seat seat) {
  switch (seat) {
    case Seat::audience: return "audience";
    case Seat::foh: return "foh";
    case Seat::player: break;
  }
  return "player";
}

// Only the code is filled in; opening_error_message later compares it with "cancelled" to decide
// whether the error is recorded.
ApiError room_error(std::string code) { return ApiError{std::nullopt, std::nullopt, std::move(code), "", std::nullopt}; }

}  // namespace

std::string note_entry_error(EngineContext& ctx, const ApiError& error) {
  std::string message = error.user_message();
  if (error.code != "signed_out") ctx.entry_error.set(error);
  return message;
}

std::string opening_error_message(EngineContext& ctx, const ApiError& error) {
  if (error.code == "cancelled") return error.user_message();
  return note_entry_error(ctx, error);
}

JoinStep join_by_code(EngineContext& ctx, const RoomCode& code, bool gm) {
  if (!ctx.api) return tl::unexpected(note_entry_error(ctx, no_service()));
  auto link = fetch_room_ticket(*ctx.api, code.text(), gm ? GmPath::yes : GmPath::no);
  if (!link) return tl::unexpected(note_entry_error(ctx, link.error()));
  return target_from(ctx, code, std::move(*link));
}

JoinStep join_seat(EngineContext& ctx, std::int64_t room_id, Seat seat) {
  if (!ctx.api) return tl::unexpected(note_entry_error(ctx, no_service()));
  auto link = fetch_seat_ticket(*ctx.api, room_id, seat);
  if (!link) return tl::unexpected(note_entry_error(ctx, link.error()));
  const auto& bytes = link->ticket;
  std::optional<RoomCode> code;
  // The length is checked before the view is made, because a shorter ticket would be read past its
  // end. A short ticket, ill-formed UTF-8 and letters that are no room code all leave `code` empty
  // and share the one failure below.
  if (bytes.size() >= kTicketCodeOffset + kTicketCodeLength) {
    const std::string_view letters(reinterpret_cast<const char*>(bytes.data()) + kTicketCodeOffset,
                                   kTicketCodeLength);
    if (valid_utf8(letters)) {
      if (auto parsed = parse_room_code(letters)) code = *parsed;
    }
  }
  if (!code) {
    // Recorded as the unreachable error it is, but answered with its own text:
    // the generic connectivity text would send the member checking a network
    // that works.
    (void)note_entry_error(ctx, ApiError::unreachable(std::string(TICKET_WITHOUT_ROOM)));
    return tl::unexpected(std::string(TICKET_WITHOUT_ROOM));
  }
  return target_from(ctx, *code, std::move(*link));
}

tl::expected<void, ApiError> wait_room_open(EngineContext& ctx, const Api& api, std::int64_t room_id,
                                            const OpenWaitTiming& timing) {
  const Clock& clock = *timing.clock;
  const Instant start = clock.now();
  Instant next_check = start;
  auto given_up = [&] { return clock.now() - start >= kOpenGiveUp; };
  // Reading the flag also clears it, so one cancel ends one wait. A cancel that came while the
  // opening request was still running is seen here, before the first lookup.
  bool stop = ctx.cancel_open.exchange(false);
  while (!stop) {
    if (ctx.closing.load() || given_up()) break;
    if (clock.now() >= next_check) {
      auto room = get_room_blocking(api, room_id);
      if (!room) return tl::unexpected(std::move(room.error()));
      if (room->state == "open") return {};
      if (room->state != "starting") return tl::unexpected(room_error("room_failed"));
      // Counted from the end of the lookup, so a slow service is not asked back to back: a first
      // lookup that takes 0.5 s puts the next one at 2.5 s, not 2 s.
      next_check = clock.now() + kOpenCheckEvery;
    }
    // sleep_for sleeps the rest of a nap a signal cut short.
    if (timing.nap) timing.nap(kOpenNap);
    else std::this_thread::sleep_for(kOpenNap);
    stop = ctx.cancel_open.exchange(false);
  }
  // Given up: the room must not stay open (and billed) without anyone in it.
  (void)close_room_blocking(api, room_id);
  // An engine that is closing before the time limit also ends as "cancelled", so
  // opening_error_message leaves entry_error alone.
  return tl::unexpected(room_error(given_up() ? "room_failed" : "cancelled"));
}

JoinStep open_room_action(EngineContext& ctx, const OpenForm& form, const OpenWaitTiming& timing) {
  if (form.capacity < 2 || form.capacity > 5 || form.minutes < 60 || form.minutes > 240) {
    return tl::unexpected(std::string(OPEN_RANGE_MESSAGE));
  }
  // Cleared before the service is asked: a cancel left from an earlier opening would end this wait
  // at once, while clearing it after the request would lose a cancel given during it.
  ctx.cancel_open.store(false);
  if (!ctx.api) return tl::unexpected(note_entry_error(ctx, no_service()));
  const Api& api = *ctx.api;
  ApiResult<RoomSummary> room = open_room_blocking(api, form).and_then(check_room_reply);
  // Needs the id of the existing room; without it the error is reported like any other. The room
  // found this way may still be starting, so it goes through the same wait as a new one.
  if (!room && room.error().code == "room_already_open" && room.error().room_id) {
    room = get_room_blocking(api, *room.error().room_id);
  }
  if (!room) return tl::unexpected(note_entry_error(ctx, room.error()));
  auto code = parse_room_code(room->code);
  if (!code) return tl::unexpected(code.error().message);
  if (room->state == "starting") {
    // Set only around the wait and cleared before its result is looked at, so neither success nor
    // failure leaves an opening on show.
    ctx.opening.set(Opening{code->text(), timing.clock->now()});
    auto opened = wait_room_open(ctx, api, room->id, timing);
    ctx.opening.set(std::nullopt);
    if (!opened) return tl::unexpected(opening_error_message(ctx, opened.error()));
  }
  return join_by_code(ctx, *code, false);
}

tl::expected<RoomCode, CommandError> parse_room_code_arg(std::string_view text) {
  auto code = parse_room_code(trim_white_space(text));
  if (!code) {
    const ApiError no_room{std::nullopt, std::nullopt, "no_room", "", 404};
    return tl::unexpected(CommandError::failed(no_room.user_message()));
  }
  return *code;
}

RoomCommandResult join_reply(const std::string& code, const std::string& relay) {
  nlohmann::json reply = nlohmann::json::object();
  reply["code"] = code;
  reply["server"] = relay;
  return reply;
}

RoomCommandResult set_room_target(EngineContext& ctx, std::uint64_t generation, const std::string& code_text,
                                  const std::string& relay_text, JoinTicket link, bool muted) {
  // Declared outside the block below so that the lock lives until the function returns; inside it,
  // the lock would be released before the switch. Without an api no lock is taken and the switch
  // still goes ahead.
  std::optional<AuthLock> held;
  if (ctx.api) {
    auto lock = ctx.api->lock_auth(generation);
    if (!lock) return tl::unexpected(CommandError::from_api(lock.error()));
    held.emplace(std::move(*lock));
  }
  auto code = parse_room_code_arg(code_text);
  if (!code) return tl::unexpected(code.error());
  std::optional<SocketAddress> relay;
  if (auto endpoint = parse_socket_address(relay_text)) {
    relay = SocketAddress::from_raw(endpoint->data(), static_cast<socklen_t>(endpoint->size()));
  }
  if (!relay) return tl::unexpected(CommandError::failed(fmt::format(fmt::runtime(BAD_RELAY_TEXT), relay_text)));

  const auto session = ctx.session.load();
  // Both must match: the same room on another relay still needs a new connection.
  if (session->room_code == *code && session->relay && session->relay->same_relay(*relay)) {
    // Already there: keep the connection, drop the new ticket. Before the page
    // reports the room, the mute follows the rule a new connection gets.
    if (!ctx.room_present.load()) session->muted.store(muted || entered_as_gm(ctx, *code));
    return join_reply(code_text, relay_text);
  }
  auto switched = switch_connection(ctx, *code, *relay, session->name, std::move(link), muted);
  if (!switched) return tl::unexpected(CommandError::failed(switched.error().message));
  return join_reply(code_text, relay_text);
}

RoomCommandResult change_seat_action(EngineContext& ctx, const SeatForm& form) {
  std::optional<std::string> code;
  if (form.code) {
    const std::string_view trimmed = trim_white_space(*form.code);
    if (char_count(trimmed) > kMaxSeatCodeChars) {
      return tl::unexpected(CommandError{"wrong_code", std::string(SEAT_CODE_TOO_LONG), std::nullopt, std::nullopt});
    }
    // A code of nothing but white space counts as no code, so the request goes out without one.
    if (!trimmed.empty()) code = std::string(trimmed);
  }
  const auto session = ctx.session.load();
  if (!ctx.room_present.load() || !session->link.has_key()) {
    return tl::unexpected(CommandError::failed(std::string(NOT_IN_ROOM_YET)));
  }
  const std::optional<std::int64_t> room_id = session->room_id.get();
  if (!room_id) return tl::unexpected(CommandError::failed(std::string(NO_ROOM_ID_YET)));
  const OwnSeat own = session->own_seat.load();
  // Noted before the request, while own_seat still tells the seat held until now. An entry already
  // kept for this room stays as it is, so a second change does not overwrite it here; one for
  // another room is replaced.
  ctx.seat_entry.with([&](std::optional<SeatEntry>& entry) {
    if (!entry || entry->code != session->room_code) {
      entry = SeatEntry{*room_id, session->room_code, seat_of(own), session->room_code.text()};
    }
  });
  if (!ctx.api) return tl::unexpected(CommandError::from_api(no_service()));
  auto changed = change_seat_blocking(*ctx.api, *room_id, form.seat, code);
  if (!changed) return tl::unexpected(CommandError::from_api(changed.error()));
  std::optional<std::string> new_code;
  // A code that does not parse is dropped without failing the command, since the seat has already
  // changed.
  if (changed->code) {
    if (auto parsed = parse_room_code(*changed->code)) new_code = parsed->text();
  }
  // The entry is looked up again because it may have changed while the request ran. If it is gone
  // or belongs to another room, it is left alone and the caller still gets the confirmed seat.
  ctx.seat_entry.with([&](std::optional<SeatEntry>& entry) {
    if (!entry || entry->code != session->room_code || entry->room_id != *room_id) return;
    entry->seat = changed->seat;
    if (new_code) entry->new_code = new_code;
  });
  return nlohmann::json{{"seat", seat_word(changed->seat)}};
}

}  // namespace tova
