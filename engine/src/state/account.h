#pragma once

// Readers of the signed-in account: one lock at a time, held only for a copy.

#include <optional>
#include <string>

#include "engine/src/api/api.h"
#include "engine/src/session/room_view.h"

namespace tova {

// [any-thread] A copy of the signed-in account, if any.
std::optional<AccountInfo> current_account(const Api& api);

// [any-thread] Whether requests can be authorised now. A developer account
// always can. Otherwise the tokens come from the sign-in service alone, and an
// engine without that service has nobody signed in.
bool is_signed_in(const Api& api);

// [any-thread] The account's display name, else `fallback` (callers pass the
// session's user name).
std::string account_name_or(const Api& api, const std::string& fallback);

// [any-thread] The member's own account id: the signed-in account's, unchanged;
// else, given a room view, the account of the view's own entry (the member with
// id `you`) in the dashed UUID form (short_id_to_uuid); else none. Takes no lock
// of the room view: callers pass a copy or hold its lock.
std::optional<std::string> own_account_id(const Api& api, const std::optional<RoomView>& view);

}  // namespace tova
