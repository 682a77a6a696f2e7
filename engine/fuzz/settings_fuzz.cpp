// settings.json as read at engine start: any bytes give a record or none, and a
// record read is written back as text that reads as the same record (what the
// next save writes, the next start reads).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fuzz/fuzz_support.h"
#include "engine/src/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto settings = tova::json::parse<tova::Settings>(bytes);
  if (settings) {
    TOVA_FUZZ_CHECK(!settings->space.hear_self);
    const auto again = tova::json::parse<tova::Settings>(tova::settings_text(*settings));
    TOVA_FUZZ_CHECK(again.has_value());
    TOVA_FUZZ_CHECK(*again == *settings);
  }
  return 0;
}
