// The editor state a host hands back from a saved project: any bytes as the
// "editor-state" entry. Reading must never crash, and a size it accepts must be
// exactly what a save of that size writes.
//
// Input: the entry's text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "daw-plugin/src/core/params.h"

using namespace tova::plugin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_editor_state(text);
  if (parsed) {
    const auto again = parse_editor_state(editor_state_json(*parsed));
    if (!again || *again != *parsed) {
      std::fprintf(stderr, "fuzz check failed: an accepted size does not survive its own save\n");
      std::abort();
    }
  }
  TovaluneParams params;
  params.deserialize_fields({{std::string(TovaluneParams::EDITOR_STATE_KEY), std::string(text)}});
  if (params.editor_state.size() != parsed.value_or(DEFAULT_EDITOR_SIZE)) {
    std::fprintf(stderr, "fuzz check failed: the restored size is not the parsed one\n");
    std::abort();
  }
  return 0;
}
