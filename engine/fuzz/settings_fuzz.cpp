// settings.json as read at engine start: any bytes give a record or none, and a
// record read is written back as text that reads as the same record (what the
// next save writes, the next start reads). Every record read also becomes the
// engine's command line: whatever the texts begin with, the client carries them
// unchanged, and only an audio system the command line does not know stops it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fuzz/fuzz_support.h"
#include "engine/src/cli/command_line.h"
#include "engine/src/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto settings = tova::json::parse<tova::Settings>(bytes);
  if (settings) {
    TOVA_FUZZ_CHECK(!settings->space.hear_self);
    const auto again = tova::json::parse<tova::Settings>(tova::settings_text(*settings));
    TOVA_FUZZ_CHECK(again.has_value());
    TOVA_FUZZ_CHECK(*again == *settings);

    const auto client = tova::client_from_settings(*settings);
    const bool known_system = !settings->audio_system || *settings->audio_system == "asio" ||
                              *settings->audio_system == "wasapi";
    TOVA_FUZZ_CHECK(client.has_value() == known_system);
    if (client) {
      TOVA_FUZZ_CHECK(client->name == settings->name);
      TOVA_FUZZ_CHECK(client->audio.device == settings->device);
      TOVA_FUZZ_CHECK(client->audio.output_device == settings->output_device);
      TOVA_FUZZ_CHECK(client->look == settings->look);
    }
  }
  return 0;
}
