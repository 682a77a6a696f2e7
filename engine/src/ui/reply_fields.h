#pragma once

// Pieces of JSON that the snapshot shares with command replies, so that the page
// reads a seat, an account or a retry time the same way wherever it appears.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/json/writer.h"
#include "core/src/room_records.h"
#include "engine/src/api/api.h"

namespace tova {

inline constexpr std::string_view RETRY_AFTER_KEY = "retry_after";

// [any-thread] Inserts "seat" with the seat's name ("player", "audience",
// "foh") into `object`. The snapshot's records leave a player's seat out; the
// room.seat reply writes any seat.
void write_seat(nlohmann::json& object, Seat seat);

// [any-thread] The account as the page reads it: account_id, display_name, skin,
// character (null without one) and gm; the flags are not written.
nlohmann::json write_account(const AccountInfo& account);

// [any-thread] Inserts "retry_after" into an object under construction: the
// whole seconds when present, null when not. One rule in the two ways objects
// are built: into a value (a command's error object, which calls it only with a
// retry time) and into a writer with an object open (the snapshot's
// entry_error, written in both of its forms).
void write_retry_after(nlohmann::json& object, std::optional<std::uint64_t> seconds);
void write_retry_after(json::Writer& w, std::optional<std::uint64_t> seconds);

}  // namespace tova
