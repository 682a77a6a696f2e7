#pragma once

// Rooms: the service's Room record and the engine's RoomSummary of it, looking a
// room up, opening, closing and leaving one, and changing seats.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/room_records.h"
#include "engine/src/api/api.h"
#include "engine/src/api/date_time.h"
#include "engine/src/api/frame.h"
#include "engine/src/api_thread/reply_channel.h"

namespace tova {

// The service region; the names are also what room opening sends.
enum class Region : std::uint8_t { taiwan, hongkong, tokyo, osaka };
constexpr auto json_enum(Region) { return json::enum_names<Region>("taiwan", "hongkong", "tokyo", "osaka"); }

enum class RoomState : std::uint8_t { starting, open, failed, closed };
constexpr auto json_enum(RoomState) { return json::enum_names<RoomState>("starting", "open", "failed", "closed"); }

struct SpaceItem {
  std::string item_id;
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const SpaceItem&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("item_id", &SpaceItem::item_id), field("x", &SpaceItem::x), field("y", &SpaceItem::y));
  }
};

struct RoomScene {
  std::optional<std::string> effect_id;
  std::vector<SpaceItem> layout;          // absent: empty; null is an error
  std::vector<std::string> lit_items;     // absent: empty; null is an error
  std::string theme_id;
  bool operator==(const RoomScene&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("effect_id", &RoomScene::effect_id), field("layout", &RoomScene::layout).default_init(),
                  field("lit_items", &RoomScene::lit_items).default_init(), field("theme_id", &RoomScene::theme_id));
  }
};

struct RoomLive {
  UtcTime started_at;
  std::string stream_id;
  bool operator==(const RoomLive&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("started_at", &RoomLive::started_at), field("stream_id", &RoomLive::stream_id));
  }
};

// The service's description of a room: the success reply of get_room and
// open_room. Every field is checked though the engine keeps few of them.
struct Room {
  std::int64_t capacity = 0;  // range checked by check_room_reply
  std::optional<UtcTime> closes_at;
  std::string code;
  std::optional<std::string> foh_account_id;
  std::int64_t id = 0;
  std::optional<RoomLive> live;
  std::int64_t minutes = 0;
  std::optional<std::string> name;
  bool open = false;  // the service's own flag, not read
  bool is_public = false;
  Region region = Region::taiwan;
  std::optional<std::string> relay;
  std::optional<RoomScene> scene;
  RoomState state = RoomState::starting;
  bool operator==(const Room&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("capacity", &Room::capacity), field("closes_at", &Room::closes_at), field("code", &Room::code),
                  field("foh_account_id", &Room::foh_account_id), field("id", &Room::id), field("live", &Room::live),
                  field("minutes", &Room::minutes), field("name", &Room::name), field("open", &Room::open),
                  field("public", &Room::is_public), field("region", &Room::region), field("relay", &Room::relay),
                  field("scene", &Room::scene), field("state", &Room::state));
  }
};

// [any-thread] A whole reply body as a Room, by the strict reading rules.
[[nodiscard]] Result<Room> decode_room(std::string_view body);

// The engine's record of a room.
struct RoomSummary {
  std::int64_t id = 0;
  std::string code;
  std::string state;   // "starting", "open", "failed" or "closed"
  std::string region;  // "taiwan", "hongkong", "tokyo" or "osaka"
  std::uint8_t capacity = 0;
  std::optional<std::string> relay;
  std::optional<std::uint64_t> closes_at_ms;  // 0 for the epoch and before
  bool operator==(const RoomSummary&) const = default;
};

// [any-thread] Checks the capacity ("unreachable" "API Server 回的 capacity 不對:{}")
// and reduces the Room.
[[nodiscard]] ApiResult<RoomSummary> check_room_reply(Room room);

// The body of open_room: keys in this order, absent ones left out.
//
// Also room.open's arguments ("OpenForm"), read in the form's own order, which
// the array form follows; a capacity beyond u8 or minutes beyond u16 is no form
// at all, the accepted ranges (2..5 players, 60..240 minutes) are the opening's
// own check.
struct OpenRoomBody {
  std::uint8_t capacity = 0;
  std::uint16_t minutes = 0;
  std::optional<std::string> name;
  bool is_public = false;
  std::optional<Region> region;
  std::optional<std::string> theme_id;
  static auto json_fields() {
    using namespace json;
    return fields(field("capacity", &OpenRoomBody::capacity), field("minutes", &OpenRoomBody::minutes),
                  field("name", &OpenRoomBody::name), field("public", &OpenRoomBody::is_public),
                  field("region", &OpenRoomBody::region), field("theme_id", &OpenRoomBody::theme_id));
  }
  static constexpr std::string_view json_name = "OpenForm";
  static auto json_arg_fields() {
    using namespace json;
    return fields(field("capacity", &OpenRoomBody::capacity), field("minutes", &OpenRoomBody::minutes),
                  field("public", &OpenRoomBody::is_public).default_init(), field("name", &OpenRoomBody::name),
                  field("theme_id", &OpenRoomBody::theme_id), field("region", &OpenRoomBody::region));
  }
};

// The body of change_seat: `code` first and only when given, then `seat`.
struct SeatChangeBody {
  std::optional<std::string> code;
  Seat seat = Seat::player;
  static auto json_fields() {
    using namespace json;
    return fields(field("code", &SeatChangeBody::code), field("seat", &SeatChangeBody::seat));
  }
};

// The reply of change_seat.
struct SeatChanged {
  std::optional<std::string> code;
  Seat seat = Seat::player;
  bool operator==(const SeatChanged&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("code", &SeatChanged::code), field("seat", &SeatChanged::seat));
  }
};

// [api-thread] The operations through the frame.
asio::awaitable<ApiResult<Room>> get_room(Api api, std::uint64_t generation, std::int64_t room_id);
asio::awaitable<ApiResult<Room>> open_room(Api api, std::uint64_t generation, OpenRoomBody body);
asio::awaitable<ApiResult<Done>> close_room(Api api, std::uint64_t generation, std::int64_t room_id);
asio::awaitable<ApiResult<Done>> leave_room(Api api, std::uint64_t generation, std::int64_t room_id);
asio::awaitable<ApiResult<SeatChanged>> change_seat(Api api, std::uint64_t generation, std::int64_t room_id,
                                                    Seat seat, std::optional<std::string> code);

// Blocking runners [any-thread, never the "api" thread; block without a deadline].
// A closed task list or an aborted job: "unreachable" "引擎正在結束"; a sign-out
// meanwhile: "signed_out".

// get_room, checked by check_room_reply.
[[nodiscard]] ApiResult<RoomSummary> get_room_blocking(const Api& api, std::int64_t room_id);
// The body of the "room-lookup" thread: get_room_blocking on a copy it owns.
[[nodiscard]] ApiResult<RoomSummary> get_room_job(Api api, std::int64_t room_id);
// open_room; the Room as the service gave it (the caller checks it).
[[nodiscard]] ApiResult<Room> open_room_blocking(const Api& api, OpenRoomBody body);
[[nodiscard]] ApiResult<Done> close_room_blocking(const Api& api, std::int64_t room_id);
// The leave of the room.leave command.
[[nodiscard]] ApiResult<Done> leave_room_blocking(const Api& api, std::int64_t room_id);
// The seat-change job.
[[nodiscard]] ApiResult<SeatChanged> change_seat_blocking(const Api& api, std::int64_t room_id, Seat seat,
                                                          std::optional<std::string> code);

// [any-thread] The leave of engine quit: a job on the Api's task list that runs
// leave_room, checks the sign-in under the lock and sends the outcome. A closed
// list drops it, which closes the channel empty; so does an abort.
[[nodiscard]] ReplyReceiver<ApiResult<Done>> submit_leave_room(const Api& api, std::int64_t room_id);

// How long engine quit waits for its leave before it aborts the API jobs: long
// enough for a healthy service to answer, short enough that quitting never drags.
inline constexpr std::chrono::milliseconds kQuitLeaveWindow{1000};

// What engine quit learns of its leave; it only logs it.
enum class QuitLeave : std::uint8_t { left, failed, no_answer };
struct QuitLeaveOutcome {
  QuitLeave kind = QuitLeave::no_answer;
  std::optional<ApiError> error;  // with `failed`
};

// [any-thread, never the "api" thread] submit_leave_room and a wait of at most
// `window` after submitting.
[[nodiscard]] QuitLeaveOutcome leave_room_on_quit(const Api& api, std::int64_t room_id,
                                                  std::chrono::milliseconds window = kQuitLeaveWindow);

}  // namespace tova
