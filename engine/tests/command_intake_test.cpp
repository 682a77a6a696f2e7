// The command surface's front: request texts read as commands (every fault
// text byte for byte, with its line and column), the replies' exact texts, the
// dispatcher's name table and argument faults, and the two command threads
// with a test table (routing, order, the leaving flag, bad input, exceptions).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/json/args.h"
#include "core/src/json/value.h"
#include "engine/src/commands/command_threads.h"
#include "engine/src/commands/dispatcher.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/events/ui_events.h"
#include "engine/src/host/command_result.h"

namespace tova {
namespace command_intake_tests {
namespace {

std::shared_ptr<EngineContext> make_context() {
  // Every call makes its own session and counters, so a flag such as `closing` set in one test
  // does not carry over to the next.
  return std::make_shared<EngineContext>(*Session::bind(SessionInit{}), std::make_shared<EngineCounters>());
}

// "name args" for a command read, the fault text for a refused one.
std::string read_request(std::string_view text) {
  const auto c = parse_command(text);
  // Success and refusal share one string, so a table needs a single expected column for both.
  if (!c) return c.error().message;
  nlohmann::json args;
  json::Cursor cursor = c->args.cursor();
  // The arguments are parsed a second time here, into a document that sorts its keys. That is why
  // arguments written as b, a are expected back as a, b. A command without arguments reads as
  // null.
  EXPECT_TRUE(json::read_value(cursor, args));
  return c->name + " " + args.dump();
}

std::string nested(int arrays) {
  // The text before the first bracket is 18 bytes long, so bracket number 128 stands at column
  // 146, where the table expects the recursion fault.
  return R"({"cmd":"a","args":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(CommandRequest, GoldenTable) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Columns count bytes, and a fault names the last byte read: `null` is refused at column 4, and
  // an empty text at column 0. A newline starts the next line at column 0. The rows with an
  // explicit length of 12 carry a NUL byte inside the text, which a plain literal would end at.
  const Case cases[] = {
      // The shapes of a command.
      {R"({"cmd":"state.get"})", "state.get null"},
      {R"({"cmd":"state.get","args":null,"v":2})", "state.get null"},
      {R"({"v":[1,{"cmd":2}],"args":{"b":1,"a":[2]},"cmd":"tap"})", R"(tap {"a":[2],"b":1})"},
      {R"(["state.get"])", "state.get null"},
      {R"([" tap",{"track":true}])", R"( tap {"track":true})"},
      {" \n\t{\"cmd\":\"x\"}\r\n", "x null"},
      // Valid JSON that is no command.
      {"5", "invalid type: integer `5`, expected struct Command at line 1 column 1"},
      {"123", "invalid type: integer `123`, expected struct Command at line 1 column 3"},
      {"null", "invalid type: null, expected struct Command at line 1 column 4"},
      {R"("tap")", "invalid type: string \"tap\", expected struct Command at line 1 column 5"},
      {R"({"args":{}})", "missing field `cmd` at line 1 column 11"},
      {R"({"cmd":"x","cmd":"y"})", "duplicate field `cmd` at line 1 column 16"},
      {R"({"cmd":"x","args":1,"args":2})", "duplicate field `args` at line 1 column 26"},
      {R"({"cmd":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"cmd":["tap"]})", "invalid type: sequence, expected a string at line 1 column 14"},
      {"[]", "invalid length 0, expected struct Command with 2 elements at line 1 column 2"},
      {R"(["a",1,2])", "invalid length 3, expected fewer elements in array at line 1 column 8"},
      {"[null]", "invalid type: null, expected a string at line 1 column 5"},
      // Syntax faults, with the place they were found.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"cmd":"a")", "EOF while parsing an object at line 1 column 10"},
      {R"({"cmd")", "EOF while parsing an object at line 1 column 6"},
      {R"({"cmd":)", "EOF while parsing a value at line 1 column 7"},
      {R"({"cmd":"ab)", "EOF while parsing a string at line 1 column 10"},
      {R"({"cmd":"a\u12)", "EOF while parsing a string at line 1 column 13"},
      {R"({"cmd":tr)", "EOF while parsing a value at line 1 column 9"},
      {R"({"cmd" "a"})", "expected `:` at line 1 column 10"},
      {R"({"cmd":"a" "b"})", "expected `,` or `}` at line 1 column 14"},
      {R"(["a" 1])", "expected `,` or `]` at line 1 column 6"},
      {R"({"cmd":"a",})", "trailing comma at line 1 column 12"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {"{\n  \"cmd\": \"a\",\n}", "trailing comma at line 3 column 1"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"cmd":tru})", "expected ident at line 1 column 11"},
      {R"({"cmd":nul1})", "expected ident at line 1 column 11"},
      {R"({"cmd":@})", "expected value at line 1 column 8"},
      {R"({"cmd":})", "expected value at line 1 column 8"},
      {R"({"cmd":"\q"})", "invalid escape at line 1 column 10"},
      {R"({"cmd":"\u12x4"})", "invalid escape at line 1 column 13"},
      {R"({"cmd":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"cmd":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 14"},
      {"{\"cmd\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"cmd\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
      {R"({"cmd":1e400})", "number out of range at line 1 column 12"},
      {R"({"cmd":-})", "invalid number at line 1 column 9"},
      {R"({"cmd":"a"} x)", "trailing characters at line 1 column 13"},
      {R"({"cmd":"a"}{})", "trailing characters at line 1 column 12"},
      {std::string("{\"cmd\":\"a\"}\0", 12), "trailing characters at line 1 column 12"},
      {std::string("{\"cmd\":\"a\0\"}", 12), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"\xEF\xBB\xBF{\"cmd\":\"a\"}", "expected value at line 1 column 1"},
      // Nesting: the object is level 1, 127 arrays inside reach 128.
      {nested(127), "a " + std::string(127, '[') + std::string(127, ']')},
      {nested(128), "recursion limit exceeded at line 1 column 146"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_request(c.text), c.expected) << c.text;
}

// A fault in the text comes before one in the command only when it comes first
// in the text, as a streaming reader meets them.
TEST(CommandRequest, FirstFaultInTextOrderWins) {
  // The text is also cut off after the comma, but the wrong type at column 8 was met first.
  EXPECT_EQ(read_request(R"({"cmd":5,)"), "invalid type: integer `5`, expected a string at line 1 column 8");
  // The second `cmd` is refused as soon as its key is read, at column 16, before its missing value
  // can matter.
  EXPECT_EQ(read_request(R"({"cmd":"a","cmd":)"), "duplicate field `cmd` at line 1 column 16");
  // The arguments are checked while they are passed over, so the stray comma at column 12 is
  // reported although no command name has been seen yet.
  EXPECT_EQ(read_request(R"({"args":[1,,"cmd":"a"})"), "expected value at line 1 column 12");
  // The value's wrong type wins over the trailing `x`, which stands behind it.
  EXPECT_EQ(read_request("5 x"), "invalid type: integer `5`, expected struct Command at line 1 column 1");
}

// Arguments built from a text: a text broken anywhere, not only at its first
// byte, is null arguments, never a document a record reader trips over.
struct MethodForm {
  std::optional<std::string> method;
  static constexpr std::string_view json_name = "MethodForm";
  static auto json_fields() { return json::fields(json::field("method", &MethodForm::method)); }
};

TEST(CommandArgsText, ABrokenTextIsNullArguments) {
  // The texts break at different depths: nothing at all, the first byte, inside a key, after a
  // complete field, and behind a complete object. The last two would yield a usable `method` if
  // the reader stopped early.
  for (const std::string_view text : {"", "x", R"({Cmethod":get"})", R"({"method":"GET",)", R"({"method":"GET"} x)"}) {
    SCOPED_TRACE(text);
    const CommandArgs args = CommandArgs::from_text(text);
    EXPECT_TRUE(args.is_null());
    // Null arguments are not taken for a form with nothing set: reading fails even though the only
    // field is optional.
    EXPECT_FALSE(command_args<MethodForm>(args));
  }
  const auto read = command_args<MethodForm>(CommandArgs::from_text(R"({"method":"GET"})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->method, "GET");
}

// Puts the reply in the same event envelope the page receives, so the tests below compare the
// whole text, with its keys in sorted order.
std::string reply_text(std::uint64_t id, const CommandResult& r) { return ui_event_text("result", command_reply(id, r)); }

TEST(CommandReply, ExactTexts) {
  CommandError limited = CommandError::make("rate_limited", "太快了");
  limited.status = 429;
  limited.retry_after = 30;
  EXPECT_EQ(reply_text(12, tl::unexpected(limited)),
            R"({"data":{"error":{"code":"rate_limited","message":"太快了","retry_after":30,"status":429},"id":12},"type":"result"})");
  // A status or retry time that was not set is left out of the text, not written as null or 0.
  EXPECT_EQ(reply_text(12, tl::unexpected(CommandError::failed("壞了"))),
            R"({"data":{"error":{"code":"failed","message":"壞了"},"id":12},"type":"result"})");
  // A null result still writes `ok`, so success stays distinguishable from a reply that has
  // neither `ok` nor `error`.
  EXPECT_EQ(reply_text(12, nlohmann::json()), R"({"data":{"id":12,"ok":null},"type":"result"})");
  // This is 2^53 - 1, the largest integer JavaScript counts as safe; it has to come back digit for
  // digit.
  EXPECT_EQ(reply_text(9007199254740991, nlohmann::json::object()),
            R"({"data":{"id":9007199254740991,"ok":{}},"type":"result"})");
  // The largest 64-bit unsigned value shows that the id passes through neither a signed integer
  // nor a double.
  EXPECT_EQ(reply_text(18446744073709551615u, nlohmann::json(1.5)),
            R"({"data":{"id":18446744073709551615,"ok":1.5},"type":"result"})");
  nlohmann::json ok = {{"b", 1}, {"a", {{"9", 1}, {"10", 2}}}};
  // Keys sort as strings, so "10" comes before "9".
  EXPECT_EQ(reply_text(1, ok), R"({"data":{"id":1,"ok":{"a":{"10":2,"9":1},"b":1}},"type":"result"})");

  // A service error keeps code, status and retry time; its room id stays behind.
  ApiError api;
  api.code = "room_already_open";
  api.message = "房間已經開了";
  api.status = 409;
  api.room_id = 77;
  // The service sent a message of its own, and that one is kept; the text handed in as second
  // argument does not appear.
  EXPECT_EQ(reply_text(3, tl::unexpected(CommandError::from_api(api, "換個房間"))),
            R"({"data":{"error":{"code":"room_already_open","message":"換個房間","status":409},"id":3},"type":"result"})");
}

// ----------------------------------------------------------------------------
// The table of the engine's commands.

// Every command of the surface, each wired with its real handler and covered by
// its own tests, named below by their suite.
constexpr std::string_view all_names[] = {
    "room.join",       "room.seat",       "room.open",        "room.leave",    "room.cancel_open",
    "room.view",       "room.reveal",     "presence.set",     "live.mix",      "live.ear",
    "room.move",       "room.moves",      "room.solo",        "room.emote",    "chat.say",
    "chat.retry",      "block.set",       "account.get",      "account.sign_in", "account.sign_out",
    "account.rename",  "look.set",        "look.instrument",  "character.set", "input.set",
    "output.set",      "input.mute",      "input.restore",    "audio.capture", "device.set",
    "devices.list",    "audio.test_tone", "audio.time_warning", "mixer.space", "mixer.volume",
    "mixer.master",    "mixer.channel",   "metronome.set",    "tap",           "chime",
    "settings.get",    "settings.save",   "record.start",     "record.stop",   "pgm.control",
    "pgm.load_file",   "analytics.event", "boot.failed",      "page.log",      "state.get",
    "api.call",
};

// Wired commands and the test suite that covers each (commands may share one).
struct Wired {
  std::string_view name;
  // Compared with the suite names registered in the running test binary, so renaming a suite means
  // changing its entries here too.
  std::string_view suite;
};
// A new command needs a row here as well as a place in `all_names` and a higher count in the test
// below; leaving out one of them fails that test.
constexpr Wired wired[] = {
    {"record.start", "RecordCommands"}, {"record.stop", "RecordCommands"},
    {"room.join", "RoomJoinCommand"},          {"room.seat", "RoomJoinCommand"},
    {"room.open", "RoomOpenCommand"},          {"room.cancel_open", "RoomOpenCommand"},
    {"room.leave", "RoomLeaveCommand"},        {"presence.set", "PresenceCommand"},
    {"room.view", "RoomActionCommands"},       {"room.reveal", "RoomActionCommands"},
    {"room.move", "RoomActionCommands"},       {"room.moves", "RoomActionCommands"},
    {"room.emote", "RoomActionCommands"},      {"room.solo", "RoomActionCommands"},
    {"api.call", "ApiPassthrough"},
    {"input.set", "DeviceCommands"},           {"input.restore", "DeviceCommands"},
    {"input.mute", "DeviceCommands"},          {"audio.capture", "DeviceCommands"},
    {"output.set", "DeviceCommands"},          {"device.set", "DeviceCommands"},
    {"devices.list", "DeviceCommands"},        {"mixer.volume", "MixerCommands"},
    {"mixer.channel", "MixerCommands"},        {"mixer.master", "MixerCommands"},
    {"mixer.space", "MixerCommands"},          {"live.mix", "LiveMixCommands"},
    {"live.ear", "LiveMixCommands"},           {"metronome.set", "SoundCommands"},
    {"tap", "SoundCommands"},                  {"chime", "SoundCommands"},
    {"audio.test_tone", "SoundCommands"},      {"audio.time_warning", "SoundCommands"},
    {"settings.get", "SettingsCommands"},      {"settings.save", "SettingsCommands"},
    {"analytics.event", "DiagnosticCommands"}, {"boot.failed", "DiagnosticCommands"},
    {"page.log", "DiagnosticCommands"},        {"state.get", "DiagnosticCommands"},
    {"chat.say", "ChatCommands"},              {"chat.retry", "ChatCommands"},
    {"block.set", "BlockCommand"},             {"account.get", "AccountCommands"},
    {"account.sign_in", "AccountSignInDeathTest"}, {"account.sign_out", "AccountCommands"},
    {"account.rename", "AccountCommands"},     {"look.set", "LookAndCharacterCommands"},
    {"look.instrument", "LookAndCharacterCommands"}, {"character.set", "LookAndCharacterCommands"},
    {"pgm.control", "PgmCommands"},              {"pgm.load_file", "PgmLoading"},
};

TEST(CommandTable, EveryNameWiredWithItsTests) {
  const CommandTable& table = engine_command_table();
  std::set<std::string_view> in_table;
  // The insert reports a name already present, which catches two rows for one command; comparing
  // the sets alone would hide it.
  for (const CommandRow& row : table.rows()) EXPECT_TRUE(in_table.insert(row.name).second) << "twice: " << row.name;
  const std::set<std::string_view> expected(std::begin(all_names), std::end(all_names));
  // The set has already merged equal names, so a name listed twice in `all_names` makes the count
  // fall short.
  EXPECT_EQ(expected.size(), 51u);
  EXPECT_EQ(in_table, expected);

  std::set<std::string_view> suites;
  const auto* unit = ::testing::UnitTest::GetInstance();
  // The total counts the suites a filter leaves out as well, so running this test alone still
  // finds them. They do have to be linked into the same binary.
  for (int i = 0; i < unit->total_test_suite_count(); ++i) suites.insert(unit->GetTestSuite(i)->name());

  for (const std::string_view name : all_names) {
    const CommandRow* row = table.find(name);
    // Stops the test here, because the row is dereferenced just below.
    ASSERT_NE(row, nullptr) << name;
    // api.call is wired by the intake handing it to the pass-through, not by a row.
    if (name != "api.call") {
      EXPECT_TRUE(row->handler) << name << " has no handler";
    }
    const auto done = std::find_if(std::begin(wired), std::end(wired), [&](const Wired& w) { return w.name == name; });
    ASSERT_NE(done, std::end(wired)) << name << " names no test suite";
    EXPECT_TRUE(suites.contains(done->suite)) << name << ": no test suite " << done->suite;
  }
  // The other direction: an entry for a command that no longer exists is caught too.
  for (const Wired& w : wired) EXPECT_TRUE(expected.contains(w.name)) << w.name;
}

TEST(CommandTable, RunsOnTheNamedThreads) {
  const std::set<std::string_view> slow = {"room.join", "room.seat", "room.open", "room.leave", "account.rename"};
  for (const CommandRow& row : engine_command_table().rows()) {
    // The pass-through is looked at first because it belongs to neither command thread; whatever
    // is not in the slow set must run on the fast one.
    const CommandRuns want = row.name == "api.call" ? CommandRuns::api_client
                             : slow.contains(row.name) ? CommandRuns::commands_net
                                                       : CommandRuns::commands;
    EXPECT_EQ(row.runs, want) << row.name;
    // Two sources answer the same question, the table and `is_slow_command`, and they must agree
    // for every row. For `api.call` the expected answer is no.
    EXPECT_EQ(is_slow_command(row.name), slow.contains(row.name)) << row.name;
  }
}

enum class EmoteKind : std::uint8_t { stick, clap, whistle };
// The names are matched to the enumerators by position alone, so a new kind needs its name at the
// same place in this list. The order also shows in the text of the unknown variant fault.
constexpr auto json_enum(EmoteKind) { return json::enum_names<EmoteKind>("stick", "clap", "whistle"); }

struct EmoteForm {
  static constexpr std::string_view json_name = "EmoteForm";
  EmoteKind kind = EmoteKind::stick;
  static auto json_fields() { return json::fields(json::field("kind", &EmoteForm::kind)); }
};

struct TapArgs {
  static constexpr std::string_view json_name = "TapArgs";
  // The default does not make the field optional: `{}` is refused with a missing field fault.
  bool track = false;
  static auto json_fields() { return json::fields(json::field("track", &TapArgs::track)); }
};

// A test table: a record command, one without a record, one that runs another.
CommandTable dispatch_table(std::vector<std::string>& ran) {
  // The handlers keep a reference to `ran`, so the caller's vector has to outlive the table.
  std::vector<CommandRow> rows;
  rows.push_back({"room.emote", CommandRuns::commands, [&ran](const CommandCall&, const CommandArgs& args) -> CommandResult {
                    // Noted before the arguments are read, so a call with faulty arguments still
                    // counts as having run. The counts in the dispatcher test rely on this.
                    ran.push_back("room.emote");
                    auto form = command_args<EmoteForm>(args);
                    if (!form) return tl::unexpected(form.error());
                    return nlohmann::json{{"kind", json::enum_name(form->kind)}};
                  }});
  rows.push_back({"tap", CommandRuns::commands, [&ran](const CommandCall&, const CommandArgs& args) -> CommandResult {
                    ran.push_back("tap");
                    auto form = command_args<TapArgs>(args);
                    if (!form) return tl::unexpected(form.error());
                    return nlohmann::json::object();
                  }});
  // This handler never looks at its arguments, so an array or an object with a repeated key is no
  // fault here.
  rows.push_back({"chime", CommandRuns::commands, [&ran](const CommandCall&, const CommandArgs&) -> CommandResult {
                    ran.push_back("chime");
                    return nlohmann::json::object();
                  }});
  rows.push_back({"settings.save", CommandRuns::commands,
                  [&ran](const CommandCall& call, const CommandArgs&) -> CommandResult {
                    ran.push_back("settings.save");
                    // Goes through the same context and table as the outer call. The kind `bell`
                    // is not in the list, so the inner call fails and its error becomes the answer
                    // to `settings.save`.
                    auto inner = dispatch_command(call.context, call.table, "room.emote",
                                                  CommandArgs::from_text(R"({"kind":"bell"})"));
                    if (!inner) return inner;
                    return nlohmann::json::object();
                  }});
  return CommandTable(std::move(rows));
}

CommandResult run(EngineContext& ctx, const CommandTable& table, std::string_view request) {
  auto c = parse_command(request);
  EXPECT_TRUE(c) << request;
  // Runs the handler on the test's own thread, without the intake threads, so `ran` needs no lock
  // here.
  return dispatch_command(ctx, table, c->name, c->args);
}

// Folds a result into one line, either "ok" with the value or the code with the message, to fit
// the table's single expected column.
std::string error_of(const CommandResult& r) { return r ? "ok " + r->dump() : r.error().code + " " + r.error().message; }

TEST(Dispatcher, NamesAndArguments) {
  auto ctx = make_context();
  std::vector<std::string> ran;
  const CommandTable table = dispatch_table(ran);
  // Both fields are views, so the built names and their expected texts are kept in named strings
  // that outlive the table.
  struct Case {
    std::string_view request;
    std::string_view expected;
  };
  // Unknown names past 64 bytes come back cut at a character's end: a request
  // of a megabyte is not echoed whole.
  const auto named = [](const std::string& name) { return R"({"cmd":")" + name + R"("})"; };
  const std::string a64(64, 'a');
  const std::string name64 = named(a64), name65 = named(a64 + "b"), name_mib = named(std::string(1 << 20, 'x'));
  // "和" is three bytes: from byte 63 it would end past 64, so it is left out whole.
  const std::string name_split = named(a64.substr(1) + "和弦");
  // A name of exactly 64 bytes is still echoed whole and gets no ellipsis; one byte more is cut.
  const std::string named64 = "bad_command 沒有這個命令:" + a64;
  const std::string cut64 = named64 + "…";
  const std::string cut_mib = "bad_command 沒有這個命令:" + std::string(64, 'x') + "…";
  const std::string cut_split = "bad_command 沒有這個命令:" + a64.substr(1) + "…";
  // Names must match exactly, including case and blanks. The NUL row gives its length, 36 bytes,
  // because a plain literal would lose the last one. A form may also come as an array in field
  // order, `[true]`, and an enum as an object with one key and null, `{"whistle":null}`.
  const Case cases[] = {
      {name64, named64},
      {name65, cut64},
      {name_mib, cut_mib},
      {name_split, cut_split},
      {R"({"cmd":"chime","args":[1,{"x":[]}]})", "ok {}"},
      {R"({"cmd":"chime","args":{"a":1,"a":2}})", "ok {}"},
      {R"({"cmd":"chime"})", "ok {}"},
      {R"({"cmd":"Chime"})", "bad_command 沒有這個命令:Chime"},
      {R"({"cmd":"chime "})", "bad_command 沒有這個命令:chime "},
      {R"({"cmd":" chime"})", "bad_command 沒有這個命令: chime"},
      {R"({"cmd":"ta"})", "bad_command 沒有這個命令:ta"},
      {R"({"cmd":""})", "bad_command 沒有這個命令:"},
      {R"({"cmd":"room.emote.extra.xx"})", "bad_command 沒有這個命令:room.emote.extra.xx"},
      {R"({"cmd":"chim\u0000"})", std::string_view("bad_command 沒有這個命令:chim\0", 36)},
      {R"({"cmd":"tap","args":null})", "bad_command 參數不對:invalid type: null, expected struct TapArgs"},
      {R"({"cmd":"tap"})", "bad_command 參數不對:invalid type: null, expected struct TapArgs"},
      {R"({"cmd":"tap","args":{}})", "bad_command 參數不對:missing field `track`"},
      {R"({"cmd":"tap","args":{"track":true,"other":1}})", "ok {}"},
      {R"({"cmd":"tap","args":[true]})", "ok {}"},
      {R"({"cmd":"room.emote","args":{"kind":"clap","kind":"stick"}})", "bad_command 參數不對:duplicate field `kind`"},
      {R"({"cmd":"room.emote","args":{"kind":{"whistle":null}}})", R"(ok {"kind":"whistle"})"},
      {R"({"cmd":"settings.save"})", "bad_command 參數不對:unknown variant `bell`, expected one of `stick`, `clap`, `whistle`"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(run(*ctx, table, c.request)), c.expected) << c.request;
  // Names that match nothing ran nothing.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "chime"), 3);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "room.emote"), 3);  // two of its own, one from settings.save
}

TEST(Dispatcher, RowsNotBuiltAnswerFailedNamingTheCommand) {
  auto ctx = make_context();
  // Whichever row is still without a handler (none once every command is built).
  for (const CommandRow& row : engine_command_table().rows()) {
    // The pass-through's row is skipped because the dispatcher does not run it through a handler.
    if (row.handler || row.runs == CommandRuns::api_client) continue;
    EXPECT_EQ(error_of(dispatch_command(*ctx, engine_command_table(), row.name, CommandArgs())),
              fmt::format("failed command {} is not built yet", row.name));
    // One such row is enough. With every handler in place the loop checks nothing, and only the
    // unknown name below is tested.
    break;
  }
  EXPECT_EQ(error_of(dispatch_command(*ctx, engine_command_table(), "tap ", CommandArgs())),
            "bad_command 沒有這個命令:tap ");
}

// ----------------------------------------------------------------------------
// The two threads, with a test table and the real UI event channel.

// A gate that handlers wait on until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    // Testing the flag under the lock means a release that came before the wait is not lost, and a
    // spurious wake-up does not let a handler through.
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    const std::lock_guard lock(mutex);
    // Nothing closes the gate again, so after one release each later wait returns at once.
    open = true;
    cv.notify_all();
  }
};

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = make_context();
    ASSERT_EQ(start_ui_events(ctx, [this](std::string text) {
                auto v = nlohmann::json::parse(text);
                // The channel carries other events as well; only command replies are collected.
                if (v["type"] != "result") return;
                // The callback adds to `results` while the test's thread may be searching it in
                // `answer`.
                const std::lock_guard lock(mutex);
                results.push_back(v["data"]);
                arrived.notify_all();
              }),
              std::nullopt);
    std::vector<CommandRow> rows;
    // Wraps a handler so that its name is noted before it runs, which makes a blocked or throwing
    // one count as well. The inner functions capture nothing and reach the gates through the
    // fixture passed to them.
    auto counting = [this](std::string name, CommandResult (*then)(Intake&)) {
      return [this, name, then](const CommandCall&, const CommandArgs&) -> CommandResult {
        {
          // The lock ends with this inner block, before `then` runs. Held any longer, a handler
          // waiting at a gate would block the event callback and every `answer` along with it.
          const std::lock_guard lock(mutex);
          ran.push_back(name);
        }
        return then(*this);
      };
    };
    rows.push_back({"state.get", CommandRuns::commands, counting("state.get", [](Intake&) -> CommandResult {
                      return nlohmann::json{{"fast", true}};
                    })});
    rows.push_back({"tap", CommandRuns::commands, [this](const CommandCall&, const CommandArgs& args) -> CommandResult {
                      auto form = command_args<TapArgs>(args);
                      // Unlike the wrapped handlers, this one notes its name only after its
                      // arguments were read, so faulty arguments leave no trace in `ran`.
                      if (!form) return tl::unexpected(form.error());
                      const std::lock_guard lock(mutex);
                      ran.push_back("tap");
                      return nlohmann::json::object();
                    }});
    rows.push_back({"chime", CommandRuns::commands, counting("chime", [](Intake&) -> CommandResult {
                      throw std::bad_alloc();
                    })});
    rows.push_back({"room.join", CommandRuns::commands_net, counting("room.join", [](Intake& t) -> CommandResult {
                      t.join_gate.wait();
                      return nlohmann::json{{"joined", true}};
                    })});
    rows.push_back({"room.open", CommandRuns::commands_net, counting("room.open", [](Intake&) -> CommandResult {
                      return nlohmann::json{{"opened", true}};
                    })});
    rows.push_back({"room.seat", CommandRuns::commands_net, counting("room.seat", [](Intake&) -> CommandResult {
                      // A different exception type from the one `chime` throws, and on the other
                      // thread, so both threads have to turn more than a failed allocation into an
                      // answer.
                      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                              "thread start");
                    })});
    rows.push_back({"room.leave", CommandRuns::commands_net, counting("room.leave", [](Intake& t) -> CommandResult {
                      t.leave_gate.wait();
                      if (t.leave_throws) throw std::bad_alloc();
                      return nlohmann::json::object();
                    })});
    // The table must be in place before the threads start, since both use it without a lock, and
    // it stays untouched until they are joined.
    table.emplace(std::move(rows));
    auto [tx, rx] = CommandChannel::make();
    auto [net_tx, net_rx] = NetCommandChannel::make();
    sender.emplace(std::move(tx));
    // One flag shared by both threads: a leave is refused on the fast one while an earlier leave
    // is still pending on the slow one.
    auto leaving = std::make_shared<std::atomic<bool>>(false);
    // The sender for the slow queue moves into this thread, so the slow queue closes when this
    // thread ends. That is what lets `commands_net` finish in its turn.
    commands = std::thread([this, rx = std::move(rx), net_tx = std::move(net_tx), leaving]() mutable {
      command_thread(ctx, std::move(rx), std::move(net_tx), leaving, *table);
    });
    commands_net = std::thread([this, net_rx = std::move(net_rx), leaving]() mutable {
      slow_command_thread(std::move(net_rx), ctx, leaving, *table);
    });
  }

  void TearDown() override {
    // The gates open first; a handler still waiting at one would keep the joins below from ever
    // returning.
    join_gate.release();
    leave_gate.release();
    // Dropping the only sender closes the channel, which is how the first thread learns that it
    // should end.
    sender.reset();
    // The closing test joins both threads itself, and joining a second time would throw.
    if (commands.joinable()) commands.join();
    if (commands_net.joinable()) commands_net.join();
    // Comes last because the threads may still be sending replies until they are joined.
    stop_ui_events(*ctx);
  }

  // The request goes in as raw text, so a malformed one is sent without complaint and its fault
  // comes back as a reply.
  void send(std::uint64_t id, std::string text) { ASSERT_FALSE(sender->send(CommandRequest{id, std::move(text)})); }

  // The reply to `id`, waiting generously for it.
  nlohmann::json answer(std::uint64_t id) {
    std::unique_lock lock(mutex);
    // Searches all the replies on each wake-up, so one that arrived earlier, or between others, is
    // found as well.
    const bool got = arrived.wait_for(lock, std::chrono::seconds(30), [&] { return find(id) != nullptr; });
    EXPECT_TRUE(got) << "no answer to " << id;
    // Returns a copy made under the lock; a pointer into `results` would dangle once another reply
    // makes the vector grow.
    return got ? *find(id) : nlohmann::json();
  }
  std::vector<std::uint64_t> answered() {
    const std::lock_guard lock(mutex);
    std::vector<std::uint64_t> ids;
    // Lists the ids in order of arrival, which is what the ordering tests compare.
    for (const auto& r : results) ids.push_back(r["id"].get<std::uint64_t>());
    return ids;
  }
  std::vector<std::string> handled() {
    const std::lock_guard lock(mutex);
    return ran;
  }

  std::shared_ptr<EngineContext> ctx;
  std::optional<CommandTable> table;
  std::optional<CommandChannel::Sender> sender;
  std::thread commands;
  std::thread commands_net;
  Gate join_gate;
  Gate leave_gate;
  // Atomic because the test sets it while the slow thread may be reading it.
  std::atomic<bool> leave_throws{false};

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<nlohmann::json> results;
  std::vector<std::string> ran;

 private:
  // Callers hold `mutex`, and the pointer is good only until the next reply is added.
  const nlohmann::json* find(std::uint64_t id) const {
    for (const auto& r : results) {
      if (r["id"] == id) return &r;
    }
    return nullptr;
  }
};

TEST_F(Intake, ASlowCommandHoldsUpNoFastOneAndSlowOnesKeepTheirOrder) {
  send(1, R"({"cmd":"room.join","args":{"code":"ABCD"}})");
  send(2, R"(["room.open"])");
  send(3, R"({"cmd":"state.get"})");
  EXPECT_EQ(answer(3)["ok"], (nlohmann::json{{"fast", true}}));
  // Neither slow reply may be here yet: `room.join` is waiting at its gate and `room.open` is
  // queued behind it.
  EXPECT_EQ(answered(), (std::vector<std::uint64_t>{3}));
  join_gate.release();
  EXPECT_EQ(answer(1)["ok"], (nlohmann::json{{"joined", true}}));
  EXPECT_EQ(answer(2)["ok"], (nlohmann::json{{"opened", true}}));
  // The fast command was sent last and answered first, while the two slow ones kept the order they
  // were sent in.
  EXPECT_EQ(answered(), (std::vector<std::uint64_t>{3, 1, 2}));
}

TEST_F(Intake, ASecondLeaveIsRefusedUntilTheFirstHasRun) {
  send(10, R"({"cmd":"room.leave"})");
  send(11, R"({"cmd":"room.leave","args":[1,2,3]})");
  // The refusal arrives while the first leave is still held at its gate, so it cannot have queued
  // behind it. The odd arguments play no part in it.
  EXPECT_EQ(answer(11), (nlohmann::json{{"id", 11}, {"error", {{"code", "leaving"}, {"message", "正在離開練團室,等一下"}}}}));
  leave_gate.release();
  EXPECT_EQ(answer(10)["ok"], nlohmann::json::object());
  // This needs the flag to be cleared before the reply to 10 goes out; otherwise the new leave
  // could still be refused. The gate is open by now, so the handler does not wait.
  send(12, R"({"cmd":"room.leave"})");
  EXPECT_EQ(answer(12)["ok"], nlohmann::json::object());
  // Two entries for three requests: the refused one never reached the handler.
  EXPECT_EQ(handled(), (std::vector<std::string>{"room.leave", "room.leave"}));
}

TEST_F(Intake, BadInputReachesNoHandler) {
  send(20, "{");
  send(21, R"({"cmd":"tap","args":{"track":1}})");
  send(22, R"({"cmd":"taps"})");
  send(23, R"({"args":{},"cmd":7})");
  // The name is one of the engine's real commands but has no row in the test table, so it is
  // refused like any unknown one. Its large id has to survive the trip through the event text.
  send(9007199254740991, R"({"cmd":"boot.failed","args":{"message":"x"}})");
  EXPECT_EQ(answer(20)["error"], (nlohmann::json{{"code", "bad_command"},
                                                {"message", "命令的格式不對:EOF while parsing an object at line 1 column 1"}}));
  EXPECT_EQ(answer(21)["error"]["message"], "參數不對:invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(answer(22)["error"]["message"], "沒有這個命令:taps");
  // The `7` is byte 18 of the text, behind the complete `args` object.
  EXPECT_EQ(answer(23)["error"]["message"], "命令的格式不對:invalid type: integer `7`, expected a string at line 1 column 18");
  EXPECT_EQ(answer(9007199254740991)["error"]["code"], "bad_command");
  EXPECT_TRUE(handled().empty());
}

TEST_F(Intake, AThrowingCommandIsAnsweredFailedAndTheNextServed) {
  send(30, R"({"cmd":"chime"})");
  send(31, R"({"cmd":"state.get"})");
  send(32, R"({"cmd":"room.seat"})");
  send(33, R"({"cmd":"room.open"})");
  // The exception's own text becomes the message, and the expected value asks the library for it
  // because the wording differs between implementations.
  EXPECT_EQ(answer(30)["error"], (nlohmann::json{{"code", "failed"}, {"message", std::bad_alloc().what()}}));
  EXPECT_EQ(answer(31)["ok"], (nlohmann::json{{"fast", true}}));
  // Only the code is checked, since the text of a system error depends on the platform.
  EXPECT_EQ(answer(32)["error"]["code"], "failed");
  EXPECT_EQ(answer(33)["ok"], (nlohmann::json{{"opened", true}}));

  // A room.leave that throws still gives the flag back.
  leave_throws = true;
  // Opened before the requests go out, so each leave runs straight to its throw.
  leave_gate.release();
  send(34, R"({"cmd":"room.leave"})");
  EXPECT_EQ(answer(34)["error"]["code"], "failed");
  send(35, R"({"cmd":"room.leave"})");
  EXPECT_EQ(answer(35)["error"]["code"], "failed");  // ran again, not refused "leaving"
}

TEST_F(Intake, WhileClosingOnlyTheSlowAnswersAreDropped) {
  // Set before anything is sent, so every request below is handled with the flag already up.
  ctx->closing = true;
  send(40, R"({"cmd":"room.open"})");
  send(41, R"({"cmd":"room.leave"})");
  // Without this the slow thread would stay inside `room.leave`, and its join below would never
  // return.
  leave_gate.release();
  send(42, R"({"cmd":"state.get"})");
  EXPECT_EQ(answer(42)["ok"], (nlohmann::json{{"fast", true}}));
  // Closing the channel: "commands" ends, then "commands-net" runs what is
  // queued, without answering.
  sender.reset();
  // The order matters: the slow queue closes only once the first thread has ended and dropped its
  // sender.
  commands.join();
  commands_net.join();
  // Both threads have ended, so the missing ids 40 and 41 are replies that were dropped and not
  // merely late.
  EXPECT_EQ(answered(), (std::vector<std::uint64_t>{42}));
  auto ran_now = handled();
  // Two threads noted their names independently, so the order between them is not fixed; sorting
  // leaves only the question of what ran.
  std::sort(ran_now.begin(), ran_now.end());
  EXPECT_EQ(ran_now, (std::vector<std::string>{"room.leave", "room.open", "state.get"}));
}

}  // namespace
}  // namespace command_intake_tests
}  // namespace tova
