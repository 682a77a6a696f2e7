#include "engine/src/state/account.h"

namespace tova {

std::optional<AccountInfo> current_account(const Api& api) { return api.current_account(); }

bool is_signed_in(const Api& api) {
  // A developer account is always signed in.
  if (!api.uses_tokens()) return true;
  // Tokens come from the sign-in service alone, which is not part of this engine
  // yet: nobody is signed in with them.
  return false;
}

std::string account_name_or(const Api& api, const std::string& fallback) {
  std::optional<AccountInfo> account = current_account(api);
  return account.has_value() ? std::move(account->display_name) : fallback;
}

std::optional<std::string> own_account_id(const Api& api, const std::optional<RoomView>& view) {
  if (std::optional<AccountInfo> account = current_account(api)) return std::move(account->account_id);
  if (!view.has_value()) return std::nullopt;
  for (const RoomMember& member : view->members) {
    if (member.id != view->you) continue;
    if (!member.account.has_value()) return std::nullopt;
    return short_id_to_uuid(*member.account);
  }
  return std::nullopt;
}

}  // namespace tova
