// api.call's arguments as the page sends them, and the input as a path of its
// own: every text gets one answer of the three kinds the checks give, and a path
// let through is one the service can only read as the endpoint it names: under
// /v1/, no byte that would end or split the request line, no fragment, no dot
// segment in any spelling, and a query of whole UTF-8 characters.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <glib.h>

#include "core/fuzz/fuzz_support.h"
#include "engine/src/api/raw_call.h"
#include "engine/src/commands/api_passthrough.h"
#include "engine/src/commands/dispatcher.h"
#include "engine/src/context/engine_context.h"

namespace {

using namespace tova;

// Checks a path the pass-through let through.
void check_accepted(std::string_view path) {
  TOVA_FUZZ_CHECK(path.starts_with("/v1/"));
  TOVA_FUZZ_CHECK(!raw_path_refusal(path).has_value());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    TOVA_FUZZ_CHECK(byte >= 0x20 && byte != 0x7f && c != '#' && c != '\\');
  }
  const std::size_t question = path.find('?');
  const std::string_view part = path.substr(0, question);
  TOVA_FUZZ_CHECK(part.find("..") == std::string_view::npos);
  TOVA_FUZZ_CHECK(part.find('%') == std::string_view::npos);
  if (question != std::string_view::npos) {
    const std::string_view query = path.substr(question + 1);
    TOVA_FUZZ_CHECK(g_utf8_validate(query.data(), static_cast<gssize>(query.size()), nullptr));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No API client: arguments that pass every check end at the missing client.
  static const auto context =
      std::make_shared<EngineContext>(*Session::bind(SessionInit{}), std::make_shared<EngineCounters>());
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const CommandArgs args = CommandArgs::from_text(text);
  const auto checked = api_call_passthrough(*context, args);
  TOVA_FUZZ_CHECK(!checked);
  const std::string& code = checked.error().code;
  TOVA_FUZZ_CHECK(code == "bad_command" || code == "invalid_path" || code == "unreachable");
  if (code == "unreachable") {
    const auto form = command_args<ApiCallArgs>(args);
    TOVA_FUZZ_CHECK(form.has_value());
    check_accepted(form->path);
  }

  if (!api_path_refusal(text)) check_accepted(text);
  return 0;
}
