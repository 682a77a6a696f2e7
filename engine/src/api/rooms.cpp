/*
 * Sends the room operations to the service and hands back typed results. The coroutines serve the
 * "api" thread; the blocking runners put the same `call` on the Api's task list and wait for its
 * reply. An operation packs its arguments first, then `call` pairs them with a decoder for the
 * result type. The blocking lookup also reduces its Room through check_room_reply. The leave at
 * quit has a channel of its own, because it gives up after a window where the other runners wait
 * on.
 */
#include "engine/src/api/rooms.h"

#include <fmt/format.h>

#include "engine/src/api/run_blocking.h"

// GCC 12 takes Asio's own operator new and delete of coroutine frames for a
// mismatch in the optimised sanitizer build (see frame.h): a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tova {

namespace {

// T selects the decoder as well as the result type, so it has to match the operation: Done for
// close_room and leave_room, Room for get_room and open_room.
template <class T>
asio::awaitable<ApiResult<T>> call(Api api, std::uint64_t generation, OperationId id, OperationArgs args) {
  OperationCall<T> op{id, std::move(args), record_decoder<T>()};
  ApiResult<T> r = co_await run_operation<T>(std::move(api), generation, std::move(op));
  co_return r;
}

// Room 7 without a body becomes {"7"}, an empty second member and no body. A given body is JSON
// text already, moved in as it stands.
OperationArgs id_args(std::int64_t room_id, std::optional<std::string> body = std::nullopt) {
  return OperationArgs{{std::to_string(room_id)}, {}, std::move(body)};
}

// Runs one operation as a blocking call of `api`'s task list.
template <class T>
ApiResult<T> blocking(const Api& api, OperationId id, OperationArgs args) {
  // A coroutine lambda reads its captures from the closure, not from its own frame.
  // run_blocking_locked keeps the closure as a parameter of the task that awaits it, so `id` and
  // `args` last through each suspension.
  return run_blocking(api, [id, args](Api a, std::uint64_t g) -> asio::awaitable<ApiResult<T>> {
    ApiResult<T> r = co_await call<T>(std::move(a), g, id, args);
    co_return r;
  });
}

}  // namespace

Result<Room> decode_room(std::string_view body) { return json::parse<Room>(body); }

ApiResult<RoomSummary> check_room_reply(Room room) {
  RoomSummary s;
  s.state = std::string(json::enum_name(room.state));
  // As an unsigned 64-bit number: every negative capacity fails as well.
  if (static_cast<std::uint64_t>(room.capacity) > 255) {
    return tl::unexpected(ApiError::unreachable(fmt::format("API Server 回的 {} 不對:{}", "capacity", room.capacity)));
  }
  if (room.closes_at) {
    const std::int64_t ms = room.closes_at->unix_millis();
    // Clamped before the cast: -1 ms would otherwise turn into 18446744073709551615. A room
    // without a closing time leaves the field empty, which differs from 0.
    s.closes_at_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
  s.region = std::string(json::enum_name(room.region));
  s.id = room.id;
  s.code = std::move(room.code);
  s.relay = std::move(room.relay);
  // Loses nothing, as the test above leaves only 0 to 255.
  s.capacity = static_cast<std::uint8_t>(room.capacity);
  return s;
}

// Yields the Room as decoded; its capacity is still unchecked and may lie outside 0 to 255.
asio::awaitable<ApiResult<Room>> get_room(Api api, std::uint64_t generation, std::int64_t room_id) {
  OperationArgs args = id_args(room_id);  // named: see the GCC 12 note in api_thread.h
  ApiResult<Room> r = co_await call<Room>(std::move(api), generation, OperationId::get_room, std::move(args));
  co_return r;
}

asio::awaitable<ApiResult<Room>> open_room(Api api, std::uint64_t generation, OpenRoomBody body) {
  OperationArgs args{{}, {}, json::to_text(body)};
  ApiResult<Room> r = co_await call<Room>(std::move(api), generation, OperationId::open_room, std::move(args));
  co_return r;
}

asio::awaitable<ApiResult<Done>> close_room(Api api, std::uint64_t generation, std::int64_t room_id) {
  OperationArgs args = id_args(room_id);  // named: see the GCC 12 note in api_thread.h
  ApiResult<Done> r = co_await call<Done>(std::move(api), generation, OperationId::close_room, std::move(args));
  co_return r;
}

asio::awaitable<ApiResult<Done>> leave_room(Api api, std::uint64_t generation, std::int64_t room_id) {
  OperationArgs args = id_args(room_id);  // named: see the GCC 12 note in api_thread.h
  ApiResult<Done> r = co_await call<Done>(std::move(api), generation, OperationId::leave_room, std::move(args));
  co_return r;
}

asio::awaitable<ApiResult<SeatChanged>> change_seat(Api api, std::uint64_t generation, std::int64_t room_id, Seat seat,
                                                    std::optional<std::string> code) {
  SeatChangeBody body{std::move(code), seat};
  OperationArgs args = id_args(room_id, json::to_text(body));
  ApiResult<SeatChanged> r =
      co_await call<SeatChanged>(std::move(api), generation, OperationId::change_seat, std::move(args));
  co_return r;
}

ApiResult<RoomSummary> get_room_blocking(const Api& api, std::int64_t room_id) {
  auto room = blocking<Room>(api, OperationId::get_room, id_args(room_id));
  if (!room) return tl::unexpected(std::move(room.error()));
  return check_room_reply(std::move(*room));
}

ApiResult<RoomSummary> get_room_job(Api api, std::int64_t room_id) { return get_room_blocking(api, room_id); }

ApiResult<Room> open_room_blocking(const Api& api, OpenRoomBody body) {
  return blocking<Room>(api, OperationId::open_room, OperationArgs{{}, {}, json::to_text(body)});
}

ApiResult<Done> close_room_blocking(const Api& api, std::int64_t room_id) {
  return blocking<Done>(api, OperationId::close_room, id_args(room_id));
}

ApiResult<Done> leave_room_blocking(const Api& api, std::int64_t room_id) {
  return blocking<Done>(api, OperationId::leave_room, id_args(room_id));
}

ApiResult<SeatChanged> change_seat_blocking(const Api& api, std::int64_t room_id, Seat seat,
                                            std::optional<std::string> code) {
  SeatChangeBody body{std::move(code), seat};
  return blocking<SeatChanged>(api, OperationId::change_seat, id_args(room_id, json::to_text(body)));
}

ReplyReceiver<ApiResult<Done>> submit_leave_room(const Api& api, std::int64_t room_id) {
  auto [tx, rx] = make_reply_channel<ApiResult<Done>>();
  // Everything goes in as a parameter, which the coroutine frame keeps; captures would die with
  // this temporary lambda at the end of the statement. The generation is read here, on the
  // caller's thread, so a sign-out after submitting is noticed at the hand-over.
  api.tasks().spawn([](Api a, std::uint64_t generation, std::int64_t id,
                       ReplySender<ApiResult<Done>> sender) -> asio::awaitable<void> {
    ApiResult<Done> outcome = co_await leave_room(a, generation, id);
    hand_over(a, generation, std::move(outcome), [&sender](ApiResult<Done> r) { sender.send(std::move(r)); });
  }(api, api.generation(), room_id, std::move(tx)));
  // A structured binding is not moved implicitly on return.
  return std::move(rx);
}

QuitLeaveOutcome leave_room_on_quit(const Api& api, std::int64_t room_id, std::chrono::milliseconds window) {
  auto rx = submit_leave_room(api, room_id);
  std::optional<ApiResult<Done>> got;
  switch (rx.wait_for(window, got)) {
    case ReplyReceiver<ApiResult<Done>>::Wait::Value:
      // `got` says that a reply came, the result inside it whether the leave succeeded.
      if (*got) return {QuitLeave::left, std::nullopt};
      return {QuitLeave::failed, std::move(got->error())};
    case ReplyReceiver<ApiResult<Done>>::Wait::Closed:
      return {QuitLeave::failed, ApiError::engine_ending()};
    case ReplyReceiver<ApiResult<Done>>::Wait::TimedOut:
      // The job is not cancelled here: it may still finish, and its late reply finds no receiver.
      break;
  }
  return {QuitLeave::no_answer, std::nullopt};
}

}  // namespace tova
