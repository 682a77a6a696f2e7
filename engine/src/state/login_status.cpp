#include "engine/src/state/login_status.h"

#include "engine/src/signin/sign_in.h"
#include "engine/src/state/account.h"

namespace tova {

LoginStatus login_status(const Api& api) {
  LoginStatus status;
  status.production = api.uses_tokens();
  status.account = api.current_account();
  // A developer account always counts as signed in. Token sign-in answers from
  // the process's sign-in state (its credentials, its wait for the stored
  // sign-in, its error) once that exists; until then nobody is signed in that
  // way. Each of its locks is taken alone, after the account cell's.
  status.signed_in = !status.production;
  status.waiting_storage = false;
  if (status.production) {
    if (const auto sign_in = SignIn::existing()) {
      status.signed_in = is_signed_in(api);
      status.waiting_storage = sign_in->loading();
      status.login_error = sign_in->login_error();
    }
  }
  return status;
}

}  // namespace tova
