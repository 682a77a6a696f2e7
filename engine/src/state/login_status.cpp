#include "engine/src/state/login_status.h"

namespace tova {

LoginStatus login_status(const Api& api) {
  LoginStatus status;
  status.production = api.uses_tokens();
  status.account = api.current_account();
  // A developer account always counts as signed in. Token sign-in answers from
  // the sign-in service (its credentials, its wait for the stored sign-in, its
  // error); until that service exists nobody is signed in that way.
  status.signed_in = !status.production;
  status.waiting_storage = false;
  return status;
}

}  // namespace tova
