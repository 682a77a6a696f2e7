// Control::parse on any text up to the 1226-byte control body: all 25 messages,
// every record they carry, the strict reading rules (nesting limit 128, nothing
// but white space after the object). Whatever it accepts must survive writing and
// reading again, and write the same text the second time.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fuzz/fuzz_support.h"
#include "core/src/control.h"

using namespace tova;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MAX_CONTROL_BODY) return 0;  // longer bodies never reach the reader
  const auto message = Control::parse(fuzz::as_text(Bytes(data, size)));
  if (!message) {
    TOVA_FUZZ_CHECK(!message.error().message.empty());  // a refusal says why
    return 0;
  }
  fuzz::check_round_trip(
      *message, [](std::string_view t) { return Control::parse(t); }, [](const Control& c) { return c.serialize(); });
  return 0;
}
