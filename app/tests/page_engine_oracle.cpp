// What real engines tell the page, for the page's fake host to be held to: two
// engines (engine hosts, dev accounts member1 and member2) on a local stack,
// member1 opening a room and member2 joining it. Prints one JSON document:
//
//   engine      the command names, the page's usage events with their
//               parameters, the meter keys, and the snapshot's declared
//               shape: for each path (arrays as "[]", maps as ".*") whether it
//               may be null, whether it may be left out, and a record's keys
//   samples     "state" and "meters" events as the page receives them: fresh
//               (each engine's first), the guest joined but not yet in the
//               room once the relay let it in, and in the room of two, the
//               host's and the guest's; a state.get and a settings.get reply
//   refusals    each row of the refusal table with the engine's answer
//               ({"error": {code, message, ...}} or, were it taken, {"ok": ...})
//   recording   the host recording in the room, start to stop: the phases its
//               "state" events showed in order (repeats folded, null before the
//               start), its `recording` while running and once saved, and the
//               answer to a second start while it runs
//
//   page_engine_oracle --stack LOCAL_STACK --refusals TABLE.json --out FILE
//
// FILE is written whole (a temporary file renamed into place), so a failed run
// leaves none for the page's parity test to read. Exit status 0 once written,
// 1 when an engine or the stack failed (the reason on standard error), 2 for a
// bad command line or table.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/src/json/record.h"
#include "core/src/json/value.h"
#include "engine/src/analytics/event_catalogue.h"
#include "engine/src/commands/dispatcher.h"
#include "engine/src/ui/ui_snapshot.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/local_stack/stack_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tova::test::EngineHost;
using tova::test::member_options;

struct Failed {
  std::string why;
};

// ----------------------------------------------------------------------------
// The snapshot's shape as its declarations write it

template <class T>
struct Is {
  static constexpr bool optional = false, vector = false, pair = false, map = false, shared = false;
};
template <class U>
struct Is<std::optional<U>> : Is<void> {
  static constexpr bool optional = true;
  using inner = U;
};
template <class U, class A>
struct Is<std::vector<U, A>> : Is<void> {
  static constexpr bool vector = true;
  using inner = U;
};
template <class A, class B>
struct Is<std::pair<A, B>> : Is<void> {
  static constexpr bool pair = true;
  using first = A;
  using second = B;
};
template <class K, class V, class C, class A>
struct Is<std::map<K, V, C, A>> : Is<void> {
  static constexpr bool map = true;
  using inner = V;
};
template <class U>
struct Is<std::shared_ptr<const U>> : Is<void> {
  static constexpr bool shared = true;
  using inner = U;
};

template <class O>
struct IsUnless : std::false_type {};
template <class M>
struct IsUnless<tova::json::Unless<M>> : std::true_type {};

// Notes what values of type T written at `path` may be: `paths[path]` gets
// "null" (it may be null: `nullable`, an empty optional written as null),
// "keys" (a record's: "always" or "optional", left out at times), "unless"
// (the value at which such a key is left out, by key), "map", and "kind" (the
// JSON type of a value that is not null) where the type says it plainly.
template <class T>
void declare(json& paths, const std::string& path, bool nullable) {
  json& at = paths[path];
  if (!at.is_object()) at = json::object();
  if (nullable) at["null"] = true;
  // An element of a list, pair or map that is an empty optional is written as null.
  const auto element = [&]<class E>(const std::string& where) { declare<E>(paths, where, Is<E>::optional); };
  const auto kind = [&](const char* name) {
    if (at.contains("kind") && at["kind"] != name) {
      at["kind"] = "mixed";  // a pair of two types: the test reads the run
    } else {
      at["kind"] = name;
    }
  };
  if constexpr (std::is_same_v<T, bool>) {
    kind("boolean");
  } else if constexpr (std::is_arithmetic_v<T>) {
    kind("number");
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path> ||
                       tova::json::DeclaredEnum<T>) {
    kind("string");
  } else if constexpr (Is<T>::vector || Is<T>::pair) {
    kind("array");
  } else if constexpr (Is<T>::map || tova::json::ObjectRecord<T>) {
    kind("object");
  }
  if constexpr (Is<T>::optional || Is<T>::shared) {
    declare<typename Is<T>::inner>(paths, path, false);
  } else if constexpr (Is<T>::vector) {
    element.template operator()<typename Is<T>::inner>(path + "[]");
  } else if constexpr (Is<T>::pair) {
    element.template operator()<typename Is<T>::first>(path + "[]");
    element.template operator()<typename Is<T>::second>(path + "[]");
  } else if constexpr (Is<T>::map) {
    at["map"] = true;
    element.template operator()<typename Is<T>::inner>(path + ".*");
  } else if constexpr (tova::json::ObjectRecord<T>) {
    json& keys = at["keys"];
    if (!keys.is_object()) keys = json::object();
    std::apply(
        [&](const auto&... field) {
          const auto one = [&](const auto& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            using M = typename F::member_type;
            using Out = decltype(F::out);
            const std::string name(f.name);
            const std::string child = path.empty() ? name : path + "." + name;
            // Left out when empty, equal to a default, or false; null when OrNull,
            // or when an optional is written always.
            const bool left_out = std::is_same_v<Out, tova::json::IfSet> || std::is_same_v<Out, tova::json::IfAny> ||
                                  IsUnless<Out>::value;
            keys[name] = left_out ? "optional" : "always";
            if constexpr (IsUnless<Out>::value) at["unless"][name] = tova::json::to_value(f.out.value);
            declare<M>(paths, child, std::is_same_v<Out, tova::json::OrNull> ||
                                         (Is<M>::optional && std::is_same_v<Out, tova::json::Always>));
          };
          (one(field), ...);
        },
        T::json_fields().list);
  }
}

json ok_of(EngineHost& host, const std::string& cmd, const json& args, std::chrono::milliseconds limit = 30s) {
  const json answer = host.call(cmd, args, limit);
  if (!answer.contains("ok")) throw Failed{host.label() + " " + cmd + ": " + answer.dump() + "\n" + host.recent()};
  return answer["ok"];
}

std::size_t member_count(const json& state) {
  if (!state.is_object() || !state["room_state"].is_object()) return 0;
  return state["room_state"].value("members", json::array()).size();
}

bool has_streams(const json& meters) {
  return meters.is_object() && meters["stream_levels"].is_array() && !meters["stream_levels"].empty();
}

json engine_tables() {
  json commands = json::array();
  for (const auto& row : tova::engine_command_table().rows()) commands.push_back(std::string(row.name));
  json events = json::object();
  for (const auto& spec : tova::ANALYTICS_EVENTS) {
    if (spec.engine_only) continue;
    json params = json::array();
    for (const auto p : spec.params) {
      if (!p.empty()) params.push_back(std::string(p));
    }
    events[std::string(spec.name)] = std::move(params);
  }
  json meter_keys = json::array();
  for (const auto key : tova::METER_KEYS) meter_keys.push_back(std::string(key));
  json shape = json::object();
  declare<tova::UiSnapshot>(shape, "", false);
  return {{"commands", std::move(commands)},
          {"page_events", std::move(events)},
          {"meter_keys", std::move(meter_keys)},
          {"snapshot_shape", std::move(shape)}};
}

// The first "state" and "meters" a fresh engine sends.
json fresh(EngineHost& host) {
  const auto any = [](const json&) { return true; };
  const auto state = host.wait_event("state", any, 30s);
  const auto meters = host.wait_event("meters", any, 30s);
  if (!state || !meters) throw Failed{host.label() + ": no first state or meters\n" + host.recent()};
  return {{"state", *state}, {"meters", *meters}};
}

// The newest "state" once it shows the room of two, and a "meters" that carries
// the other member's stream level.
json in_room(EngineHost& host) {
  const auto state = host.wait_latest("state", [](const json& s) { return member_count(s) == 2; }, 30s);
  if (!state) throw Failed{host.label() + ": never saw both members\n" + host.recent()};
  auto meters = host.wait_event("meters", has_streams, 15s, host.mark());
  if (!meters) throw Failed{host.label() + ": no meters with a stream level\n" + host.recent()};
  return {{"state", *state}, {"meters", *meters}};
}

// The guest joined but not in the room, once the relay let it in (the host
// sees both members and the guest's link has heard the relay): its engine
// keeps the relay's room out of its state while the page has not said it is
// in the room.
json joined_only(EngineHost& guest, EngineHost& host) {
  if (!host.wait_latest("state", [](const json& s) { return member_count(s) == 2; }, 30s)) {
    throw Failed{host.label() + ": never saw the guest come in\n" + host.recent()};
  }
  const auto state = guest.wait_latest(
      "state", [](const json& s) { return s.value("joined", false) && s.value("connection", json()) == "online"; }, 30s);
  if (!state) throw Failed{guest.label() + ": joined, never heard the relay\n" + guest.recent()};
  const auto meters = guest.wait_event("meters", [](const json&) { return true; }, 15s, guest.mark());
  if (!meters) throw Failed{guest.label() + ": no meters while joined\n" + guest.recent()};
  return {{"state", *state}, {"meters", *meters}};
}

std::string phase_of(const json& state) {
  if (!state.is_object() || !state["recording"].is_object()) return "";
  return state["recording"].value("phase", "");
}

// The host records in the room into a temporary folder, at least a second,
// then stops; the folder goes afterwards.
json record_in_room(EngineHost& host) {
  const fs::path folder = fs::temp_directory_path() / ("tv-oracle-record-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{folder};
  const json tracks = {{"me", true}, {"members", true}, {"skip", json::array()}, {"pgm", true}, {"metronome", false}, {"mix", true}};
  const std::size_t from = host.mark();
  ok_of(host, "record.start", {{"folder", folder.string()}, {"tracks", tracks}});
  const auto running = host.wait_event(
      "state",
      [](const json& s) { return phase_of(s) == "recording" && s["recording"].value("seconds", 0) >= 1; }, 20s, from);
  if (!running) throw Failed{host.label() + ": the recording never ran a second\n" + host.recent()};
  json again = host.call("record.start", {{"folder", folder.string()}, {"tracks", tracks}}, 10s);
  again.erase("id");
  ok_of(host, "record.stop", nullptr);
  const auto saved = host.wait_event("state", [](const json& s) { return phase_of(s) == "saved"; }, 30s, from);
  if (!saved) throw Failed{host.label() + ": the recording was never saved\n" + host.recent()};
  json phases = json::array({nullptr});
  for (const json& state : host.events("state", from)) {
    const std::string phase = phase_of(state);
    const json value = phase.empty() ? json() : json(phase);
    if (phases.back() != value) phases.push_back(value);
    if (phase == "saved") break;
  }
  return {{"phases", std::move(phases)},
          {"running", (*running)["recording"]},
          {"saved", (*saved)["recording"]},
          {"start_again", std::move(again)}};
}

json run(const std::string& stack_program, const json& rows) {
  // Rooms open at once on it.
  tova::local_stack::StackChild stack(stack_program, {"--idle", "60", "--starting", "0"}, 30s);
  if (!stack.why_not().empty()) throw Failed{stack.why_not()};
  const auto options = [&](const std::string& account) { return member_options(stack.api(), account); };
  EngineHost one(options("member1"));
  EngineHost two(options("member2"));
  for (EngineHost* host : {&one, &two}) {
    if (const std::string why = host->wait_started(); !why.empty()) throw Failed{host->label() + ": " + why};
  }
  json samples = json::object();
  samples["fresh_member1"] = fresh(one);
  samples["fresh_member2"] = fresh(two);

  // The refusals, on a signed-in engine outside a room.
  json refusals = json::array();
  for (const auto& row : rows) {
    json answer = two.call(row.at("cmd").get<std::string>(), row.value("args", json()), 10s);
    answer.erase("id");
    refusals.push_back({{"cmd", row.at("cmd")}, {"args", row.value("args", json())}, {"answer", std::move(answer)}});
  }
  samples["settings_get"] = ok_of(two, "settings.get", nullptr);

  for (EngineHost* host : {&one, &two}) ok_of(*host, "audio.capture", {{"on", true}});
  const json opened = ok_of(one, "room.open", {{"capacity", 3}, {"minutes", 60}, {"public", false}}, 60s);
  ok_of(one, "presence.set", {{"in_room", true}});
  ok_of(two, "room.join", {{"code", opened.value("code", "")}}, 60s);
  ok_of(two, "presence.set", {{"in_room", false}, {"joined", true}});
  samples["joined_guest"] = joined_only(two, one);
  // Out and in again, in the room this time, as the page enters: the room
  // state the relay sent meanwhile was not kept, and it sends one again only
  // when someone comes or goes.
  ok_of(two, "presence.set", {{"in_room", false}, {"joined", false}});
  ok_of(two, "room.join", {{"code", opened.value("code", "")}}, 60s);
  ok_of(two, "presence.set", {{"in_room", true}});
  samples["in_room_host"] = in_room(one);
  samples["in_room_guest"] = in_room(two);
  samples["state_get"] = ok_of(two, "state.get", {{"reader", "bridge"}});
  json recording = record_in_room(one);

  for (EngineHost* host : {&two, &one}) {
    (void)host->call("room.leave", nullptr, 30s);
    (void)host->release(30s);
    (void)host->finish(30s);
  }
  return {{"engine", engine_tables()},
          {"samples", std::move(samples)},
          {"refusals", std::move(refusals)},
          {"recording", std::move(recording)}};
}

int usage() {
  std::cerr << "usage: page_engine_oracle --stack LOCAL_STACK --refusals TABLE.json --out FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string stack_program, table_path, out_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--stack") stack_program = argv[i + 1];
    else if (flag == "--refusals") table_path = argv[i + 1];
    else if (flag == "--out") out_path = argv[i + 1];
    else return usage();
  }
  if (argc % 2 == 0 || stack_program.empty() || table_path.empty() || out_path.empty()) return usage();

  std::ifstream table_in(table_path);
  const json table = json::parse(table_in, nullptr, false);
  if (!table.is_object() || !table["rows"].is_array()) {
    std::cerr << "page_engine_oracle: " << table_path << " is not a refusal table ({\"rows\": [...]})\n";
    return 2;
  }
  for (const auto& row : table["rows"]) {
    if (!row.is_object() || !row["cmd"].is_string()) {
      std::cerr << "page_engine_oracle: a row without a cmd: " << row.dump() << "\n";
      return 2;
    }
  }
  // An old answer must not outlive a failed run.
  std::error_code ec;
  fs::remove(out_path, ec);

  const auto start = std::chrono::steady_clock::now();
  json document;
  try {
    document = run(stack_program, table["rows"]);
  } catch (const Failed& f) {
    std::cerr << "page_engine_oracle: " << f.why << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "page_engine_oracle: " << e.what() << "\n";
    return 1;
  }
  const fs::path out(out_path);
  fs::create_directories(out.parent_path(), ec);
  const fs::path temporary = out.string() + ".part";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << document.dump(1) << "\n";
    file.flush();
    if (!file) {
      std::cerr << "page_engine_oracle: cannot write " << temporary << "\n";
      return 1;
    }
  }
  fs::rename(temporary, out, ec);
  if (ec) {
    std::cerr << "page_engine_oracle: cannot rename " << temporary << ": " << ec.message() << "\n";
    return 1;
  }
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("page_engine_oracle: %zu refusals, wrote %s in %.1f s\n", table["rows"].size(), out_path.c_str(), took);
  return 0;
}
