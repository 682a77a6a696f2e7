#pragma once

#include <optional>
#include <string>

#include "engine/src/api/api.h"

namespace tova {

struct LoginStatus {
  std::optional<AccountInfo> account;
  std::optional<std::string> login_error;
  bool production = true;  // no developer account
  bool signed_in = false;
  bool waiting_storage = false;  // the stored sign-in is still being read
};

// [any-thread] The sign-in as it stands. A developer account is always signed
// in. Requests signed with tokens count as signed in once the process's sign-in
// state holds credentials; before that state exists such an engine reports not
// signed in, not waiting, no error.
LoginStatus login_status(const Api& api);

}  // namespace tova
