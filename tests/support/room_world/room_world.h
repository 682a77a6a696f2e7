#pragma once

// The service's side of a member's day, for the service double: development
// accounts, rooms that open on the relay double, their codes and tickets, seats,
// leaving and closing, room and lobby chat and the events long poll. One
// implementation serves the end-to-end rig (with its ServiceDouble) and the local
// stack that development runs play on.
//
// Every room lives on one relay double, a child process the world starts; its
// tickets are minted by that double and name the room (by its code), the member
// and whether the member is the room's host. In-memory state only: nothing
// survives the world.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/relay_double/relay_double.h"
#include "tests/support/service_double/service_double.h"

namespace tova::test {

struct RoomWorldOptions {
  // How long a room stays "starting" after POST /v1/rooms before it opens on the
  // relay (the page's preparation scene); zero: open at once.
  std::chrono::milliseconds starting_for{0};
  // The first room's id and code; later rooms count on from them.
  std::int64_t first_room_id = 42;
  std::string first_code = "ABC234";
  // How long an events poll is held when nothing changed.
  std::chrono::milliseconds poll_hold{1500};
  // The relay double's own log (joins, refusals, leaves, closes); none when empty.
  std::string relay_log;
  // relay_double.py: by default the source tree's, wherever the program runs.
  std::string relay_script;
  // One line per thing the world did (a room opened, a ticket minted, ...).
  std::function<void(const std::string&)> log;
  // The time rooms take to open by.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Development accounts that hold the game masters' role (GET /v1/me says
  // "gm", and DELETE /v1/gm/rooms/{id} closes any room for them).
  std::set<std::string> gm_accounts;
  // Cards the hall lists after the world's own rooms, each sent as it is given
  // (entries of the service's room list: a scene's full street of rooms).
  // Pictures only: nothing opens them on the relay, and no code finds them.
  nlohmann::json listed_rooms = nlohmann::json::array();
  // The hall's announcement lines ({id, text}), sent with every lobby poll.
  nlohmann::json announcements = nlohmann::json::array();
};

// A hall fixture's text, {"rooms": [...], "announcements": [...]} (either may be
// absent), into `options`; false with `why` when it is not that shape.
bool read_hall_fixture(const std::string& text, RoomWorldOptions& options, std::string& why);

class RoomWorld {
 public:
  explicit RoomWorld(RoomWorldOptions options = {});
  ~RoomWorld();
  RoomWorld(const RoomWorld&) = delete;
  RoomWorld& operator=(const RoomWorld&) = delete;

  // The answer to a request the world knows (any of the service's threads, several
  // at once; an events poll blocks), none for any other.
  [[nodiscard]] std::optional<ScriptedReply> answer(const LoggedRequest& r);
  // What a service that does not have the operation answers: 501 naming the path.
  [[nodiscard]] static ScriptedReply not_implemented(const LoggedRequest& r);
  // Ends held polls at once, now and from now on (before the service stops).
  void close();

  [[nodiscard]] RelayDouble& relay() { return relay_; }
  [[nodiscard]] std::uint16_t relay_port() const { return relay_port_; }
  [[nodiscard]] std::string relay_address() const;
  // The relay's member records (see relay_double.py) now.
  [[nodiscard]] nlohmann::json members();
  // The newest member record named `name`, or null.
  [[nodiscard]] nlohmann::json member(const std::string& name);
  // Tickets minted so far, of every room.
  [[nodiscard]] std::size_t tickets() const;
  // Every room chat line said so far, of every room, in order.
  [[nodiscard]] std::vector<nlohmann::json> chat() const;

  // A development account's id (a UUID of its own) and the short form that the
  // relay's roster carries.
  [[nodiscard]] static std::string account_id(const std::string& account);
  [[nodiscard]] static std::string short_account_id(const std::string& account);

 private:
  struct Room {
    std::int64_t id = 0;
    std::string code;
    std::int64_t capacity = 0;
    std::int64_t minutes = 0;
    std::optional<std::string> name;
    bool is_public = false;
    std::string region = "taiwan";
    std::optional<std::string> theme_id;
    std::string host;  // the development account that opened it
    std::chrono::steady_clock::time_point opened_at;
    std::chrono::system_clock::time_point closes_at;
    bool closed = false;
    std::vector<std::string> seated;  // accounts that took a ticket, in order
  };
  struct Line {
    std::uint64_t version = 0;  // the world's version when it was said
    nlohmann::json record;
  };

  std::chrono::steady_clock::time_point now() const;
  void note(const std::string& line) const;
  void changed_locked();
  std::string state_locked(const Room& room) const;
  nlohmann::json room_record_locked(const Room& room) const;
  nlohmann::json hall_entry_locked(const Room& room, const std::string& account, const nlohmann::json& people) const;
  Room* by_id_locked(std::int64_t id);
  Room* by_code_locked(const std::string& code);
  std::string display_name_locked(const std::string& account) const;

  // The service's settings for every member: the link lights' thresholds.
  static ScriptedReply meta();
  ScriptedReply me(const std::string& account);
  // The account's block list: who it blocks, by account id, with their names.
  ScriptedReply blocks(const std::string& account);
  // Blocks (PUT) or unblocks (DELETE) the account whose id is `id`.
  ScriptedReply set_blocked(const std::string& account, const std::string& id, bool blocked);
  ScriptedReply rename(const std::string& account, const std::string& body);
  ScriptedReply open_room(const std::string& account, const std::string& body);
  ScriptedReply get_room(std::int64_t id);
  ScriptedReply find_rooms(const std::string& account, const std::string& target);
  ScriptedReply ticket(const std::string& account, const std::optional<std::string>& code,
                       std::optional<std::int64_t> id);
  ScriptedReply leave(const std::string& account, std::int64_t id);
  // Closes a room for its host, or for a game master on the GM path (`as_gm`).
  ScriptedReply close_room(const std::string& account, std::int64_t id, bool as_gm);
  // The host sends a member out: the relay tells the member's engine "kicked".
  ScriptedReply kick(const std::string& account, std::int64_t id, const std::string& body);
  ScriptedReply say(const std::string& account, std::int64_t id, const std::string& body);
  ScriptedReply lobby_say(const std::string& account, const std::string& body);
  ScriptedReply lobby_page(const std::string& target);
  ScriptedReply events(const std::string& account, const std::string& target);
  // Tells the relay the room is closed (members get "closed" with why "host").
  void end_on_relay(const std::string& code);
  // The hall's topics as `account` sees them: rooms, announcements and the lobby chat.
  nlohmann::json lobby_topics(const std::string& account);

  RoomWorldOptions options_;
  RelayDouble relay_;
  std::uint16_t relay_port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::uint64_t version_ = 1;
  std::size_t tickets_ = 0;
  std::int64_t next_id_;
  std::string next_code_;
  std::map<std::int64_t, Room> rooms_;
  std::map<std::int64_t, std::vector<Line>> chat_;  // room id -> lines
  std::vector<nlohmann::json> all_chat_;
  std::vector<Line> lobby_chat_;
  std::map<std::string, std::string> names_;  // account -> display name, once renamed
  std::set<std::string> accounts_;            // every account that asked the world anything
  std::map<std::string, std::vector<std::string>> blocked_;  // account -> account ids, in the order blocked
};

}  // namespace tova::test
