/*
 * Small writers of shared JSON fields: enum names and account records go through the json layer,
 * and both retry overloads use one key constant, so the value form and the streamed form stay
 * named alike.
 */
#include "engine/src/ui/reply_fields.h"

#include <string>

#include "core/src/json/value.h"

namespace tova {

void write_seat(nlohmann::json& object, Seat seat) { object["seat"] = std::string(json::enum_name(seat)); }

nlohmann::json write_account(const AccountInfo& account) { return json::to_value(account); }

void write_retry_after(nlohmann::json& object, std::optional<std::uint64_t> seconds) {
  // Both branches are spelled as json so that the conditional has one type.
  object[std::string(RETRY_AFTER_KEY)] = seconds ? nlohmann::json(*seconds) : nlohmann::json(nullptr);
}

void write_retry_after(json::Writer& w, std::optional<std::uint64_t> seconds) {
  w.key(RETRY_AFTER_KEY);
  if (seconds) {
    w.integer(*seconds);
  } else {
    w.null();
  }
}

}  // namespace tova
