#include "engine/src/ui/ui_snapshot.h"

#include "engine/src/ui/reply_fields.h"

namespace tova {

void json::Codec<EntryError>::write(Writer& w, const EntryError& v) {
  // Declaration order is also bytewise order here, so both forms write the
  // same sequence: code, message, retry_after.
  w.begin_object();
  w.key("code");
  w.string(v.code);
  w.key("message");
  w.string(v.message);
  write_retry_after(w, v.retry_after);
  w.end_object();
}

nlohmann::json snapshot_to_value(const UiSnapshot& snapshot) { return json::to_value(snapshot); }

std::string snapshot_text(const UiSnapshot& snapshot) { return json::to_text(snapshot, json::compact_form); }

nlohmann::json split_meters(nlohmann::json& state) {
  nlohmann::json meters = nlohmann::json::object();
  for (const std::string_view key : METER_KEYS) {
    const auto it = state.find(std::string(key));
    if (it == state.end()) continue;
    meters[std::string(key)] = std::move(*it);
    state.erase(it);
  }
  return meters;
}

}  // namespace tova
