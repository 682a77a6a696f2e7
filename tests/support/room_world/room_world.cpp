/*
 * Plays the room service in memory: answer() matches a request's method and path to a handler, and
 * the handlers keep rooms, names, blocks and chat under one mutex. Minting tickets, counting
 * people and removing members are left to the relay double, a child process the world owns.
 * Handlers call the relay with the mutex released, copying what they need first, so a slow relay
 * does not hold up other requests. Changes to rooms, names and chat raise version_ and wake the
 * polls held in events(), whose cursor is that version.
 */
#include "tests/support/room_world/room_world.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace tova::test {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The 32 letters of a room code, without I, O, 0 and 1. Their order is the order in which
// next_code_after() counts.
constexpr std::string_view kCodeLetters = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Six hours from issue, so a ticket outlasts its room's closes_at, which is at most 240 minutes
// after opening.
constexpr std::uint64_t kTicketLifeMs = 6ULL * 3600 * 1000;

// The one shape of every refusal here. room_id is added only when given, as for the host who
// already has a room open.
ScriptedReply error_reply(int status, const std::string& code, const std::string& message,
                          std::optional<std::int64_t> room_id = std::nullopt) {
  json body{{"error", code}, {"message", message}};
  if (room_id) body["room_id"] = *room_id;
  return ScriptedReply::json(status, body.dump());
}

// Shared by the handlers so that an unknown id and an unknown code get the same 404.
ScriptedReply no_room() { return error_reply(404, "no_room", "沒有這間練團室"); }

// UTC in whole seconds. gmtime_r fills a local tm, so handlers on several threads share no buffer.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&s, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Milliseconds since the Unix epoch, the unit of the times sent to the relay; a time before 1970
// would wrap around.
std::uint64_t wall_ms(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Gives -1 for anything but a hex digit, which form_decode() takes to mean that the percent sign
// starts no escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a+b%41" gives "a bA". A broken escape is no error: "%4" and "%zz" pass through unchanged.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first value of `key` in the target's query, decoded.
std::optional<std::string> query_value(const std::string& target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // The query is split before decoding, so an encoded "&" or "=" stays inside its value. Without
    // a further "&", amp is npos and substr takes all that is left.
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == key) {
      // A key without "=" is present but empty: "?code" gives "", while a query lacking the key
      // gives nullopt.
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The path's segments after "/v1/", or none for a path outside it.
std::optional<std::vector<std::string>> v1_segments(const std::string& path) {
  if (path.rfind("/v1/", 0) != 0) return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = std::string_view(path).substr(4);
  // Empty segments are kept: "/v1/rooms/" gives "rooms" and "", so it does not match the
  // one-segment route for "/v1/rooms".
  while (true) {
    const auto slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

// The whole text must be one decimal number. The empty text needs its own test, since strtoll
// would stop at its end and give 0. 19 is the number of digits in the largest int64.
std::optional<std::int64_t> as_id(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Counts like an odometer from the right: "AAA9" gives "AABA", and "9999" starts over at "AAAA". A
// character outside kCodeLetters is treated like the last letter: it becomes "A" and carries.
std::string next_code_after(std::string code) {
  for (std::size_t i = code.size(); i-- > 0;) {
    const auto at = kCodeLetters.find(code[i]);
    if (at == std::string_view::npos || at + 1 == kCodeLetters.size()) {
      code[i] = kCodeLetters[0];
      continue;
    }
    code[i] = kCodeLetters[at + 1];
    break;
  }
  return code;
}

// 16 bytes of a name, the same every run (FNV-1a, twice), shaped as a version 4 UUID.
std::array<std::uint8_t, 16> account_bytes(const std::string& account) {
  std::array<std::uint8_t, 16> out{};
  for (int half = 0; half < 2; ++half) {
    // The halves start from different values (xor 1 and xor 2); with the same start, both would
    // hold the same 8 bytes.
    std::uint64_t h = 0xcbf29ce484222325ULL ^ static_cast<std::uint64_t>(half + 1);
    for (const char c : "tovalune-dev:" + account) {
      // The cast keeps bytes above 127 from being sign-extended, which would make the hash depend
      // on whether char is signed.
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
    // The low byte goes first by shifting, so the ids do not depend on the machine's byte order.
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(half * 8 + i)] = static_cast<std::uint8_t>(h >> (8 * i));
  }
  // The high half of byte 6 becomes 4, the version (0xB7 gives 0x47), and the top two bits of byte
  // 8 become 10, the variant (0xFF gives 0xBF).
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
  return out;
}

// True for an empty list too, so a fixture may hold "rooms": [].
bool all_objects(const json& list) {
  return std::all_of(list.begin(), list.end(), [](const json& e) { return e.is_object(); });
}

// Fills in the script path before relay_ is built from it. This needs options_ to be declared
// before relay_ in the class, as members are initialized in that order.
RoomWorldOptions with_defaults(RoomWorldOptions options) {
  if (options.relay_script.empty()) options.relay_script = TOVA_RELAY_DOUBLE_SCRIPT;
  return options;
}

}  // namespace

// Checks the whole text before it writes to options, so a false return leaves them as they were
// and only sets why. On success both lists are replaced, a missing one by an empty list.
bool read_hall_fixture(const std::string& text, RoomWorldOptions& options, std::string& why) {
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so fails
  // the next test.
  const json fixture = json::parse(text, nullptr, false);
  if (!fixture.is_object()) {
    why = "not a JSON object";
    return false;
  }
  for (const char* key : {"rooms", "announcements"}) {
    if (!fixture.contains(key)) continue;
    const json& list = fixture[key];
    if (!list.is_array() || !all_objects(list)) {
      why = std::string("\"") + key + "\" is not a list of objects";
      return false;
    }
  }
  const json rooms = fixture.value("rooms", json::array());
  for (const auto& room : rooms) {
    // A float is refused even when its value is whole: 7 passes, 7.0 does not.
    if (!room.contains("id") || !room["id"].is_number_integer()) {
      why = "a room without a whole-number id: " + room.dump();
      return false;
    }
  }
  options.listed_rooms = rooms;
  options.announcements = fixture.value("announcements", json::array());
  return true;
}

RoomWorld::RoomWorld(RoomWorldOptions options)
    : options_(with_defaults(std::move(options))),
      relay_(options_.relay_log, options_.relay_script),
      next_id_(options_.first_room_id),
      next_code_(options_.first_code) {
  // The port is fetched before any request can come in, since room records and tickets carry it in
  // relay_address(). RelayDouble::call() throws when the child gives no reply, and so then does
  // this constructor.
  relay_port_ = relay_.call({{"cmd", "udp_open"}})["port"].get<std::uint16_t>();
  relay_.call({{"cmd", "auto"}});
}

// close() wakes the held polls but does not wait for them, so the owner must see that no thread is
// still in answer() when the world goes.
RoomWorld::~RoomWorld() { close(); }

void RoomWorld::close() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the mutex, so a poll that has just tested its condition and is about to sleep
    // cannot miss the wake-up. It stays set: later polls return at once, while other requests are
    // still answered.
    closing_ = true;
  }
  changed_.notify_all();
}

// In the handlers this clock decides only when a room turns from starting to open. Times shown to
// clients come from the system clock, and the long poll's wait runs in real time.
std::chrono::steady_clock::time_point RoomWorld::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// The handlers call this with the mutex released, so a log callback may read tickets() or chat()
// without locking it twice. Requests on several threads can reach the callback at the same time.
void RoomWorld::note(const std::string& line) const {
  if (options_.log) options_.log(line);
}

// Needs mutex_ held. Each call makes version_ greater than every cursor handed out so far, which
// is what a held poll waits for.
void RoomWorld::changed_locked() {
  ++version_;
  changed_.notify_all();
}

std::string RoomWorld::relay_address() const { return "127.0.0.1:" + std::to_string(relay_port_); }

json RoomWorld::members() { return relay_.call({{"cmd", "members"}})["members"]; }

json RoomWorld::member(const std::string& name) {
  json found;
  for (const auto& m : members()) {
    // Of several members with the same name the last one wins; with none the result is null. The
    // type test passes over members without a name.
    if (m.value("name", json()).is_string() && m["name"] == name) found = m;
  }
  return found;
}

// Counts tickets granted, not people: an account that asks twice adds two.
std::size_t RoomWorld::tickets() const {
  const std::lock_guard lock(mutex_);
  return tickets_;
}

// A copy of what was said in all rooms, in the order it was said; lobby messages are not among it.
std::vector<json> RoomWorld::chat() const {
  const std::lock_guard lock(mutex_);
  return all_chat_;
}

// Depends on the account name alone, so ids are recomputed and compared wherever needed, with no
// table from id to account.
std::string RoomWorld::account_id(const std::string& account) {
  const auto b = account_bytes(account);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes come before bytes 4, 6, 8 and 10, giving the usual groups of 8, 4, 4, 4 and 12
    // digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out;
}

// The same 16 bytes as account_id() in 22 letters of URL-style base64 without padding. This is the
// form sent to the relay; pages get the long one.
std::string RoomWorld::short_account_id(const std::string& account) {
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto b = account_bytes(account);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const std::uint8_t byte : b) {
    // Bits already written drift up and off the top of acc; at most 12 unread ones are held, well
    // within its 32.
    acc = (acc << 8) | byte;
    bits += 8;
    // With 8 bits one letter goes out and 2 bits stay, with 10 one goes out and 4 stay, with 12
    // two go out and none stay.
    while (bits >= 6) {
      bits -= 6;
      out += letters[(acc >> bits) & 0x3F];
    }
  }
  out += letters[(acc << (6 - bits)) & 0x3F];  // 128 bits: 21 letters and 2 bits
  return out;
}

// answer() does not send this itself: it returns nullopt for a route it lacks, which leaves the
// reply to its caller.
ScriptedReply RoomWorld::not_implemented(const LoggedRequest& r) {
  return error_reply(501, "not_implemented", "本機服務沒有這個功能:" + r.method + " " + r.path);
}

// An account goes by its own name until rename() stores another.
std::string RoomWorld::display_name_locked(const std::string& account) const {
  const auto it = names_.find(account);
  return it == names_.end() ? account : it->second;
}

// Closed rooms stay in rooms_ and are found too, so handlers can tell 410 (closed) from 404 (no
// such room) and must test closed themselves. Use the pointer only while the mutex is held.
RoomWorld::Room* RoomWorld::by_id_locked(std::int64_t id) {
  const auto it = rooms_.find(id);
  return it == rooms_.end() ? nullptr : &it->second;
}

// Compares codes exactly, case included, and looks through closed rooms as well.
RoomWorld::Room* RoomWorld::by_code_locked(const std::string& code) {
  for (auto& [id, room] : rooms_) {
    if (room.code == code) return &room;
  }
  return nullptr;
}

std::string RoomWorld::state_locked(const Room& room) const {
  if (room.closed) return "closed";
  // Worked out at each read, so no timer is needed and version_ does not move when a room turns
  // open. With starting_for at 0 a room is open at once, since 0 < 0 is false.
  return now() - room.opened_at < options_.starting_for ? "starting" : "open";
}

json RoomWorld::room_record_locked(const Room& room) const {
  // Read once, so that "open", "relay" and "state" agree even if the clock passes the threshold
  // meanwhile. The relay's address appears only while the room is open.
  const std::string state = state_locked(room);
  json record{{"capacity", room.capacity},
              {"closes_at", rfc3339(room.closes_at)},
              {"code", room.code},
              {"foh_account_id", nullptr},
              {"id", room.id},
              {"minutes", room.minutes},
              {"name", room.name ? json(*room.name) : json(nullptr)},
              {"open", state == "open"},
              {"public", room.is_public},
              {"region", room.region},
              {"relay", state == "open" ? json(relay_address()) : json(nullptr)},
              {"state", state}};
  // A room without a theme has no "scene" key at all, rather than a null one.
  if (room.theme_id) record["scene"] = {{"theme_id", *room.theme_id}, {"layout", json::array()}, {"lit_items", json::array()}};
  return record;
}

// Expects people from the relay's "rooms" command, keyed by room code and fetched before the mutex
// was taken.
json RoomWorld::hall_entry_locked(const Room& room, const std::string& account, const json& people) const {
  json entry = room_record_locked(room);
  const bool mine = room.host == account;
  entry["mine"] = mine;
  entry["owner_name"] = display_name_locked(room.host);
  entry["foh_for_me"] = false;
  entry["audience"] = 0;
  entry["live"] = nullptr;
  // The relay may not list a room, for instance one nobody has joined; that counts as 0 people.
  if (people.contains(room.code)) entry["people"] = people[room.code].value("people", 0);
  else entry["people"] = 0;
  // A code is enough to get a ticket, so another account's private room is shown without it.
  // find_rooms() puts it back for a caller who already gave it.
  if (!mine && !room.is_public) entry.erase("code");
  return entry;
}

// Returns nullopt when no route matches. The order matters: events and meta come before the
// account test and so work without one, while the rest answer 401.
std::optional<ScriptedReply> RoomWorld::answer(const LoggedRequest& r) {
  const std::string account = r.header("x-dev-account").value_or("");
  const auto parts = v1_segments(r.path);
  if (!parts) return std::nullopt;
  const auto& p = *parts;
  const std::string& m = r.method;
  // "*" stands for exactly one segment of any content, even empty, and the number of segments must
  // match.
  const auto is = [&](const char* method, std::initializer_list<const char*> shape) {
    if (m != method || p.size() != shape.size()) return false;
    std::size_t i = 0;
    for (const char* s : shape) {
      if (*s != '*' && p[i] != s) return false;
      ++i;
    }
    return true;
  };
  if (is("GET", {"events"})) return events(account, r.target);
  if (is("GET", {"meta"})) return meta();
  if (account.empty()) return error_reply(401, "unauthorized", "本機服務只認開發用帳號(x-dev-account)");
  {
    const std::lock_guard lock(mutex_);
    // From here on the account can be blocked by others, whatever becomes of this request. A poll
    // alone does not add it, as events was answered above.
    accounts_.insert(account);
  }
  if (is("GET", {"me"})) return me(account);
  if (is("GET", {"me", "blocks"})) return blocks(account);
  if (is("PUT", {"me", "blocks", "*"})) return set_blocked(account, p[2], true);
  if (is("DELETE", {"me", "blocks", "*"})) return set_blocked(account, p[2], false);
  if (is("PUT", {"me"})) return rename(account, r.body);
  if (is("POST", {"rooms"})) return open_room(account, r.body);
  if (is("GET", {"rooms"})) return find_rooms(account, r.target);
  // This segment is a room code, not an id, so the route has to come before the as_id() test
  // below, which would turn most codes away.
  if (is("POST", {"rooms", "*", "tickets"})) return ticket(account, p[1], std::nullopt);
  if (is("POST", {"gm", "rooms", "*", "tickets"})) {
    // After this test a GM's ticket is made just like anyone's, by room code.
    if (!options_.gm_accounts.contains(account)) return error_reply(403, "forbidden", "只有 GM 能從 GM 入口進房");
    return ticket(account, p[2], std::nullopt);
  }
  if (is("GET", {"lobby", "messages"})) return lobby_page(r.target);
  if (is("POST", {"lobby", "messages"})) return lobby_say(account, r.body);
  if (is("DELETE", {"gm", "rooms", "*"})) {
    const auto id = as_id(p[2]);
    // A malformed id gets a 404 here, whereas the rooms routes below leave it unanswered with
    // nullopt.
    return id ? close_room(account, *id, true) : no_room();
  }
  if (p.size() >= 2 && p[0] == "rooms") {
    const auto id = as_id(p[1]);
    if (!id) return std::nullopt;
    if (is("GET", {"rooms", "*"})) return get_room(*id);
    if (is("DELETE", {"rooms", "*"})) return close_room(account, *id, false);
    if (is("POST", {"rooms", "*", "kicks"})) return kick(account, *id, r.body);
    if (is("POST", {"rooms", "*", "seat-tickets"})) return ticket(account, std::nullopt, *id);
    if (is("POST", {"rooms", "*", "leave"})) return leave(account, *id);
    if (is("POST", {"rooms", "*", "chat"})) return say(account, *id, r.body);
  }
  return std::nullopt;
}

ScriptedReply RoomWorld::meta() {
  // The link lights' thresholds as the service ships them: a problem shows
  // after on_s seconds and clears after off_s seconds of green.
  const auto band = [](double yellow, double red) { return json{{"yellow", yellow}, {"red", red}}; };
  return ScriptedReply::json(200, json{{"signal",
                                        {{"latency_ms", band(25, 50)},
                                         {"loss_pct", band(0.5, 2)},
                                         {"late_pct", band(3, 8)},
                                         {"on_s", 10},
                                         {"off_s", 15}}}}
                                      .dump());
}

ScriptedReply RoomWorld::me(const std::string& account) {
  const std::lock_guard lock(mutex_);
  return ScriptedReply::json(200, json{{"account_id", account_id(account)},
                                       {"badge", nullptr},
                                       {"character", nullptr},
                                       {"display_name", display_name_locked(account)},
                                       {"flags", json::array()},
                                       {"gm", options_.gm_accounts.contains(account)},
                                       {"skin", json::array()}}
                                      .dump());
}

ScriptedReply RoomWorld::blocks(const std::string& account) {
  const std::lock_guard lock(mutex_);
  json accounts = json::array();
  const auto it = blocked_.find(account);
  if (it != blocked_.end()) {
    for (const std::string& id : it->second) {
      // Blocks are kept as ids, which cannot be turned back into names, so each known account's id
      // is computed and compared. The id itself stands in when none matches.
      std::string name = id;
      for (const std::string& known : accounts_) {
        if (account_id(known) == id) name = display_name_locked(known);
      }
      accounts.push_back({{"account_id", id}, {"display_name", name}});
    }
  }
  return ScriptedReply::json(200, json{{"accounts", std::move(accounts)}}.dump());
}

ScriptedReply RoomWorld::set_blocked(const std::string& account, const std::string& id, bool blocked) {
  {
    const std::lock_guard lock(mutex_);
    // Only an account the world has met can be blocked: its id is all the page knows of it.
    const bool known = std::any_of(accounts_.begin(), accounts_.end(),
                                   [&](const std::string& a) { return account_id(a) == id; });
    // Unblocking an unknown id is no error: it removes nothing and still gets 204.
    if (blocked && !known) return error_reply(404, "no_account", "沒有這個帳號");
    std::vector<std::string>& list = blocked_[account];
    // Removing before adding keeps one entry per id: blocking the same account twice only moves it
    // to the end.
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
    if (blocked) list.push_back(id);
  }
  note(account + (blocked ? " blocked " : " unblocked ") + id);
  return ScriptedReply::json(204, "");
}

ScriptedReply RoomWorld::rename(const std::string& account, const std::string& body) {
  const json asked = json::parse(body, nullptr, false);
  if (!asked.is_object() || !asked["display_name"].is_string() || asked["display_name"].get<std::string>().empty()) {
    return error_reply(400, "bad_request", "名字看不懂");
  }
  {
    const std::lock_guard lock(mutex_);
    // Ids come from the account name and do not change with this. Chat lines already said keep the
    // name they were stored with.
    names_[account] = asked["display_name"].get<std::string>();
    // Hall entries show the host's display name, so held polls must hear of a new one.
    changed_locked();
  }
  // me() takes the mutex itself, so the block above must have released it.
  return me(account);
}

ScriptedReply RoomWorld::open_room(const std::string& account, const std::string& body) {
  const json asked = json::parse(body, nullptr, false);
  if (!asked.is_object() || !asked["capacity"].is_number_integer() || !asked["minutes"].is_number_integer() ||
      !asked["public"].is_boolean()) {
    return error_reply(400, "bad_request", "開房的內容看不懂");
  }
  const std::int64_t capacity = asked["capacity"];
  const std::int64_t minutes = asked["minutes"];
  // Both ends are allowed: 2 and 5 people, 60 and 240 minutes pass; 6 people or 59 minutes do not.
  if (capacity < 2 || capacity > 5 || minutes < 60 || minutes > 240) {
    return error_reply(400, "bad_request", "人數要 2 到 5 人,時間要 60 到 240 分鐘");
  }
  json record;
  {
    const std::lock_guard lock(mutex_);
    // One open room per host. The search and the insertion below share one lock, so two requests
    // at once cannot both get through.
    for (const auto& [id, room] : rooms_) {
      if (room.host == account && !room.closed) {
        return error_reply(409, "room_already_open", "你已經開了一間練團室", id);
      }
    }
    Room room;
    room.id = next_id_++;
    room.code = next_code_;
    next_code_ = next_code_after(next_code_);
    room.capacity = capacity;
    room.minutes = minutes;
    if (asked.contains("name") && asked["name"].is_string()) room.name = asked["name"].get<std::string>();
    room.is_public = asked["public"];
    if (asked.contains("region") && asked["region"].is_string()) room.region = asked["region"];
    if (asked.contains("theme_id") && asked["theme_id"].is_string()) room.theme_id = asked["theme_id"].get<std::string>();
    room.host = account;
    // Two clocks: opened_at follows now(), which the options may replace, and is compared with it
    // in state_locked(); closes_at is wall time, as clients read it.
    room.opened_at = now();
    room.closes_at = std::chrono::system_clock::now() + std::chrono::minutes(minutes);
    // Taken before the room is moved into the map, after which its strings can no longer be relied
    // on. The host is not seated yet; ticket() does that.
    record = room_record_locked(room);
    rooms_.emplace(room.id, std::move(room));
    changed_locked();
  }
  note(account + " opened room " + record["code"].get<std::string>() + " (id " + std::to_string(record["id"].get<std::int64_t>()) +
       ", " + record["state"].get<std::string>() + ")");
  return ScriptedReply::json(202, record.dump());
}

// A closed room still gets 200, with "state" as "closed"; 404 means that no room had this id.
ScriptedReply RoomWorld::get_room(std::int64_t id) {
  const std::lock_guard lock(mutex_);
  const Room* room = by_id_locked(id);
  if (room == nullptr) return no_room();
  return ScriptedReply::json(200, room_record_locked(*room).dump());
}

ScriptedReply RoomWorld::find_rooms(const std::string& account, const std::string& target) {
  const auto code = query_value(target, "code");
  if (!code) return error_reply(400, "bad_request", "要給 code");
  // Asked before the mutex is taken, since the call waits for another process.
  const json people = relay_.call({{"cmd", "rooms"}}).value("rooms", json::object());
  const std::lock_guard lock(mutex_);
  json list = json::array();
  // An unknown code or a closed room gives 200 with an empty list; only a request without a code
  // parameter is an error.
  if (const Room* room = by_code_locked(*code); room != nullptr && !room->closed) {
    json entry = hall_entry_locked(*room, account, people);
    entry["code"] = room->code;  // who has the code may enter
    list.push_back(std::move(entry));
  }
  return ScriptedReply::json(200, json{{"rooms", list}}.dump());
}

// Needs either code or id: without a code, id is dereferenced unchecked. The "tickets" routes pass
// a code, "seat-tickets" an id.
ScriptedReply RoomWorld::ticket(const std::string& account, const std::optional<std::string>& code,
                                std::optional<std::int64_t> id) {
  json mint{{"cmd", "mint_ticket"}};
  std::int64_t room_id = 0;
  bool host = false;
  {
    const std::lock_guard lock(mutex_);
    Room* room = code ? by_code_locked(*code) : by_id_locked(*id);
    if (room == nullptr) return no_room();
    if (room->closed) return error_reply(410, "room_closed", "這間練團室已經關了");
    if (state_locked(*room) == "starting") return error_reply(409, "room_starting", "練團室還在準備");
    room_id = room->id;
    host = room->host == account;
    // Asking again, as after a reconnect, must not seat an account twice. kick() finds its target
    // through this list.
    if (std::find(room->seated.begin(), room->seated.end(), account) == room->seated.end()) {
      room->seated.push_back(account);
    }
    const auto expires = std::chrono::system_clock::now() + std::chrono::milliseconds(kTicketLifeMs);
    // Everything the relay needs is copied here, as the room may change once the mutex is
    // released. The account goes in its short form, the one leave() and kick() later use to name
    // the member to the relay.
    mint.update({{"expires_ms", wall_ms(expires)},
                 {"code", room->code},
                 {"room", room->code},
                 {"name", display_name_locked(account)},
                 {"account", short_account_id(account)},
                 {"host", host},
                 {"capacity", room->capacity},
                 {"closes_at_ms", wall_ms(room->closes_at)}});
    ++tickets_;
  }
  const json minted = relay_.call(mint);
  note("ticket for " + account + " to room " + mint["room"].get<std::string>() + (host ? " (its host)" : ""));
  // Read back from the request, so the reply names the same moment as the ticket, to the second.
  const auto expires = std::chrono::system_clock::time_point(std::chrono::milliseconds(mint["expires_ms"].get<std::uint64_t>()));
  return ScriptedReply::json(200, json{{"connection_key", minted["key_b64"]},
                                       {"expires_at", rfc3339(expires)},
                                       {"host", host},
                                       {"relay", relay_address()},
                                       {"room_id", room_id},
                                       {"ticket", minted["ticket_b64"]}}
                                      .dump());
}

// Callers mark the room closed and release the mutex first, so ticket() already refuses newcomers
// when the relay tells the members.
void RoomWorld::end_on_relay(const std::string& code) {
  const json told = relay_.call({{"cmd", "close_room"}, {"room", code}, {"why", "host"}});
  note("room " + code + " closed: " + std::to_string(told.value("sent", 0)) + " members told");
}

ScriptedReply RoomWorld::leave(const std::string& account, std::int64_t id) {
  std::string closed_code;
  std::string code;
  {
    const std::lock_guard lock(mutex_);
    Room* room = by_id_locked(id);
    if (room == nullptr) return no_room();
    if (room->closed) return error_reply(410, "room_closed", "這間練團室已經關了");
    code = room->code;
    // An account that was not seated is no error: nothing is erased, and the relay is told all the
    // same.
    room->seated.erase(std::remove(room->seated.begin(), room->seated.end(), account), room->seated.end());
    if (room->host == account) {
      // The host's leave ends the room for everyone.
      room->closed = true;
      // Also serves as the flag that the host left; it stays empty for other members, whose leave
      // does not end the room.
      closed_code = room->code;
      changed_locked();
    }
  }
  note(account + " left room " + code);
  // The member's engine says nothing more to the relay once the service took its
  // leave: the service tells the relay.
  relay_.call({{"cmd", "remove"}, {"room", code}, {"account", short_account_id(account)}});
  // The host's own removal comes first, then the room is closed for those who remain.
  if (!closed_code.empty()) end_on_relay(closed_code);
  return ScriptedReply::json(204, "");
}

ScriptedReply RoomWorld::close_room(const std::string& account, std::int64_t id, bool as_gm) {
  // Needs no lock, as the handlers do not change options_.
  if (as_gm && !options_.gm_accounts.contains(account)) {
    return error_reply(403, "forbidden", "只有 GM 能關別人的練團室");
  }
  std::string code;
  {
    const std::lock_guard lock(mutex_);
    Room* room = by_id_locked(id);
    if (room == nullptr) return no_room();
    // Tested before closed, so someone other than the host gets 403 even for a room that is
    // already closed.
    if (!as_gm && room->host != account) return error_reply(403, "forbidden", "只有開房的人能關房");
    // Closing twice succeeds quietly; the relay is told only the first time.
    if (room->closed) return ScriptedReply::json(204, "");
    room->closed = true;
    code = room->code;
    changed_locked();
  }
  if (as_gm) note(account + " closed room " + code + " as a game master");
  end_on_relay(code);
  return ScriptedReply::json(204, "");
}

ScriptedReply RoomWorld::kick(const std::string& account, std::int64_t id, const std::string& body) {
  const json asked = json::parse(body, nullptr, false);
  if (!asked.is_object() || !asked["account_id"].is_string() || asked["account_id"].get<std::string>().empty()) {
    return error_reply(400, "bad_request", "要給 account_id");
  }
  const std::string target = asked["account_id"];
  std::string code;
  std::optional<std::string> seated;
  {
    const std::lock_guard lock(mutex_);
    Room* room = by_id_locked(id);
    if (room == nullptr) return no_room();
    if (room->closed) return error_reply(410, "room_closed", "這間練團室已經關了");
    if (room->host != account) return error_reply(403, "forbidden", "只有開房的人能請人離開");
    code = room->code;
    // The page names the member by the account id its room state carries.
    for (const std::string& a : room->seated) {
      // The list holds account names and the request an id, so each name's id is computed for the
      // comparison.
      if (account_id(a) == target) seated = a;
    }
    if (seated) {
      // seated is a copy; a reference into the list would change its value while remove shifts the
      // elements.
      room->seated.erase(std::remove(room->seated.begin(), room->seated.end(), *seated), room->seated.end());
    }
  }
  // Someone not seated gives 204 as well, with nothing sent to the relay or the log.
  if (seated) {
    const json told = relay_.call({{"cmd", "kick"}, {"room", code}, {"account", short_account_id(*seated)}});
    note(account + " sent " + *seated + " out of room " + code + ": " + std::to_string(told.value("kicked", 0)) +
         " members told");
  }
  return ScriptedReply::json(204, "");
}

ScriptedReply RoomWorld::say(const std::string& account, std::int64_t id, const std::string& body) {
  const json asked = json::parse(body, nullptr, false);
  if (!asked.is_object() || !asked["text"].is_string() || !asked["nonce"].is_number_integer()) {
    return error_reply(400, "bad_request", "看不懂");
  }
  json line;
  {
    const std::lock_guard lock(mutex_);
    const Room* room = by_id_locked(id);
    if (room == nullptr) return no_room();
    if (room->closed) return error_reply(410, "room_closed", "這間練團室已經關了");
    auto& lines = chat_[id];
    // seq counts from 1 within each room, taking the list's length before this line is added.
    line = {{"account_id", account_id(account)},
            {"name", display_name_locked(account)},
            {"nonce", asked["nonce"]},
            {"said_at", rfc3339(std::chrono::system_clock::now())},
            {"seq", lines.size() + 1},
            {"text", asked["text"]}};
    // Comes before the line is stored, so the line carries the new version: at version 7 it is
    // stored as 8, and a poll with cursor 7 gets it while one with cursor 8 does not. The mutex is
    // still held, so a woken poll cannot look before the line is there.
    changed_locked();
    lines.push_back(Line{version_, line});
    all_chat_.push_back(line);
  }
  return ScriptedReply::json(200, line.dump());
}

ScriptedReply RoomWorld::lobby_say(const std::string& account, const std::string& body) {
  const json asked = json::parse(body, nullptr, false);
  if (!asked.is_object() || !asked["text"].is_string() || !asked["nonce"].is_number_integer()) {
    return error_reply(400, "bad_request", "看不懂");
  }
  json message;
  {
    const std::lock_guard lock(mutex_);
    // seq is the message's index plus one, which the quoting below and lobby_page() rely on;
    // messages must not be removed from the list.
    message = {{"seq", lobby_chat_.size() + 1},
               {"account_id", account_id(account)},
               {"name", display_name_locked(account)},
               {"text", asked["text"]},
               {"nonce", asked["nonce"]},
               {"said_at", rfc3339(std::chrono::system_clock::now())}};
    if (asked.contains("reply_to") && asked["reply_to"].is_number_integer()) {
      const auto to = asked["reply_to"].get<std::int64_t>();
      // With 3 messages, 3 quotes index 2, while 0 and 4 quote nothing; the message is still
      // posted, without "reply_to".
      if (to >= 1 && static_cast<std::size_t>(to) <= lobby_chat_.size()) {
        const json& quoted = lobby_chat_[static_cast<std::size_t>(to - 1)].record;
        // A copy of the quoted text, not a link, and without that message's own quote, so quotes
        // do not nest.
        message["reply_to"] = {{"seq", to}, {"account_id", quoted["account_id"]}, {"name", quoted["name"]},
                               {"text", quoted["text"]}};
      }
    }
    // As in say(), the version goes up first so that the message is stored with the new one.
    changed_locked();
    lobby_chat_.push_back(Line{version_, message});
  }
  return ScriptedReply::json(200, message.dump());
}

ScriptedReply RoomWorld::lobby_page(const std::string& target) {
  const std::lock_guard lock(mutex_);
  std::size_t before = lobby_chat_.size() + 1;
  // A value below 1 becomes 1, which gives an empty page and keeps before - 1 from wrapping below
  // zero. A value that is no number is ignored, giving the newest page.
  if (const auto b = query_value(target, "before"); b && as_id(*b)) before = static_cast<std::size_t>(std::max<std::int64_t>(1, *as_id(*b)));
  // With 120 messages and no "before", end is 120 and start 70, so seq 71 to 120 are sent, oldest
  // first. Asking next with before=71 gives end 70 and start 20: seq 21 to 70.
  const std::size_t end = std::min(before - 1, lobby_chat_.size());
  const std::size_t start = end > 50 ? end - 50 : 0;
  json messages = json::array();
  for (std::size_t i = start; i < end; ++i) messages.push_back(lobby_chat_[i].record);
  return ScriptedReply::json(200, json{{"messages", messages}}.dump());
}

json RoomWorld::lobby_topics(const std::string& account) {
  // The relay first, outside the world's lock: it counts the people.
  const json people = relay_.call({{"cmd", "rooms"}}).value("rooms", json::object());
  const std::lock_guard lock(mutex_);
  // A game master sees every room, another's private one without its code.
  const bool gm = options_.gm_accounts.contains(account);
  json rooms = json::array();
  for (const auto& [id, room] : rooms_) {
    // Closed rooms are shown to nobody, private ones to their host and to game masters.
    if (room.closed || (!room.is_public && room.host != account && !gm)) continue;
    rooms.push_back(hall_entry_locked(room, account, people));
  }
  // Fixture rooms go out just as they were read, with no people count or other field filled in.
  for (const auto& listed : options_.listed_rooms) rooms.push_back(listed);
  json messages = json::array();
  // The newest 50 messages go out each time, whatever the poll's cursor, unlike room chat, which
  // is sent from the cursor on.
  const std::size_t from = lobby_chat_.size() > 50 ? lobby_chat_.size() - 50 : 0;
  for (std::size_t i = from; i < lobby_chat_.size(); ++i) messages.push_back(lobby_chat_[i].record);
  return json{{"rooms", {{"rooms", rooms}}},
              {"announcements", {{"announcements", options_.announcements}}},
              {"lobby_chat", {{"messages", messages}}}};
}

// The long poll: held until something changed since the cursor (or a while
// passed), as the service holds it. The cursor is the world's version.
ScriptedReply RoomWorld::events(const std::string& account, const std::string& target) {
  const bool in_room = query_value(target, "where") == "room";
  std::optional<std::int64_t> room_id;
  if (const auto r = query_value(target, "room")) room_id = as_id(*r);
  // A missing cursor counts as 0, and so does one that does not start with a number.
  std::uint64_t cursor = 0;
  if (const auto c = query_value(target, "cursor")) cursor = std::strtoull(c->c_str(), nullptr, 10);
  {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a change made between two polls is answered at
    // once. When the time runs out, a reply is sent all the same.
    changed_.wait_for(lock, options_.poll_hold, [&] { return closing_ || version_ > cursor; });
  }
  // The lock above has to be gone by now: lobby_topics() waits for the relay and takes the mutex
  // itself. Without an account the reply has no hall topics.
  json reply = account.empty() ? json::object() : lobby_topics(account);
  const std::lock_guard lock(mutex_);
  // Read under the same lock as the chat lines below, so the next poll continues exactly where
  // these lines end.
  reply["cursor"] = std::to_string(version_);
  if (in_room && room_id) {
    json lines = json::array();
    const Room* room = by_id_locked(*room_id);
    if (const auto it = chat_.find(*room_id); it != chat_.end()) {
      for (const auto& line : it->second) {
        if (line.version > cursor) lines.push_back(line.record);
      }
    }
    json chat{{"room_id", *room_id}, {"lines", lines}};
    // "denied" comes in addition to the lines: a poll that learns that the room has closed still
    // gets what was said last.
    if (room == nullptr) chat["denied"] = "no_room";
    else if (room->closed) chat["denied"] = "room_closed";
    reply["chat"] = std::move(chat);
  }
  return ScriptedReply::json(200, reply.dump());
}

}  // namespace tova::test
