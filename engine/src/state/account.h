#pragma once

// Readers of the signed-in account: one lock at a time, held only for a copy.

#include <optional>
#include <string>

#include "engine/src/api/api.h"
#include "engine/src/session/room_view.h"

namespace tova {

// [any-thread] A copy of the signed-in account, if any.
std::optional<AccountInfo> current_account(const Api& api);

// [any-thread] Whether a member is signed in. A developer account always is.
// Otherwise the process's sign-in state holds credentials (a cached ID token or
// a refresh token, the load of the stored one not waited for); before that state
// exists nobody is signed in with tokens.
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
