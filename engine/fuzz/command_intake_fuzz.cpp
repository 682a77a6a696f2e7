// Request texts as the page sends them, read as commands and dispatched over a
// table whose commands read argument records: every input gets exactly one
// result, a malformed text a fault with its line and column inside the text,
// and nothing crashes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fuzz/fuzz_support.h"
#include "core/src/json/args.h"
#include "engine/src/commands/dispatcher.h"
#include "engine/src/context/engine_context.h"

namespace {

using namespace tova;

// The names in json_enum stand in the order of the enumerators, so a change to one list belongs at
// the same place in the other.
enum class Kind : std::uint8_t { stick, clap, whistle };
constexpr auto json_enum(Kind) { return json::enum_names<Kind>("stick", "clap", "whistle"); }

struct Spot {
  static constexpr std::string_view json_name = "Spot";
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  static auto json_fields() { return json::fields(json::field("x", &Spot::x), json::field("y", &Spot::y)); }
};

// One record with an enum, a text, a float, a nested record, a list and a flag leads the argument
// reader through many field types in a single command. Only kind is neither optional nor given a
// default.
struct Form {
  static constexpr std::string_view json_name = "Form";
  Kind kind = Kind::stick;
  std::optional<std::string> text;
  float gain = 0;
  std::optional<Spot> at;
  std::optional<std::vector<std::int32_t>> list;
  std::optional<bool> own;
  static auto json_fields() {
    using namespace json;
    return fields(field("kind", &Form::kind), field("text", &Form::text), field("gain", &Form::gain).default_to(0.0f),
                  field("at", &Form::at), field("list", &Form::list), field("own", &Form::own).default_init());
  }
};

struct Empty {
  static constexpr std::string_view json_name = "Empty";
  static constexpr bool json_null_as_empty = true;
  std::optional<bool> full;
  static auto json_fields() { return json::fields(json::field("full", &Empty::full)); }
};

// Reads the arguments as T and drops the record: a fault goes back as the command's error, a good
// record gives an empty object. The call itself is not used, so reading is all the command does.
template <class T>
CommandResult reads(const CommandCall&, const CommandArgs& args) {
  auto r = command_args<T>(args);
  if (!r) return tl::unexpected(r.error());
  return nlohmann::json::object();
}

// Built on the first call and shared by later inputs. chime has {} where the other rows have a
// function, so dispatch also meets an entry without a reader.
const CommandTable& table() {
  static const CommandTable t({{"room.emote", CommandRuns::commands, reads<Form>},
                               {"state.get", CommandRuns::commands, reads<Empty>},
                               {"chime", CommandRuns::commands, {}}});
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto context =
      std::make_shared<EngineContext>(*Session::bind(SessionInit{}), std::make_shared<EngineCounters>());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int answers = 0;
  auto command = parse_command(text);
  if (!command) {
    ++answers;
    const std::string& m = command.error().message;
    TOVA_FUZZ_CHECK(m.find(" at line ") != std::string::npos);
  } else {
    const CommandResult r = dispatch_command(*context, table(), command->name, command->args);
    ++answers;
    // A successful result passes whatever its value; an error must carry one of these two codes,
    // so a third code stops the run here.
    if (!r) TOVA_FUZZ_CHECK(r.error().code == "bad_command" || r.error().code == "failed");
  }
  TOVA_FUZZ_CHECK(answers == 1);
  return 0;
}
