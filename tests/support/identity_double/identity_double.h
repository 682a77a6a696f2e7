#pragma once

// An in-process double of the identity provider's token endpoints, on
// cpp-httplib and independent of the product's code. It serves plain http on
// 127.0.0.1 (a free port); the sign-in state reaches it through
// TOVALUNE_SIGNIN_BASE-style endpoints ("{base}/refresh", ...).
//
// "/refresh" checks what the real endpoint insists on, in this order, and
// refuses with 400 and {"error":{"message":...}} naming the first problem:
//   - the query parameter "key" equals the double's API key
//     ("API_KEY_INVALID");
//   - Content-Type is application/x-www-form-urlencoded ("INVALID_CONTENT_TYPE");
//   - the body is exactly "grant_type=refresh_token&refresh_token=<token>", in
//     that order ("INVALID_GRANT_TYPE", "MISSING_REFRESH_TOKEN");
//   - the token, form-decoded, is the accepted one when one was set
//     ("INVALID_REFRESH_TOKEN").
// A request that passes gets the next scripted reply, else fresh tokens:
// {"id_token":"id-token-N","refresh_token":<the accepted token>,"expires_in":"3600"}.
//
// The browser sign-in's three endpoints, each checking what the real one
// insists on and refusing like "/refresh" with the first problem:
//   - GET "/auth" records its parameters and sends the browser back with a 302
//     to the redirect URI: "?code=<one-use code>&state=<state>", or a scripted
//     "?error=<e>&state=<state>";
//   - POST "/token": the form content type, exactly the six fields code,
//     client_id, client_secret, redirect_uri, grant_type, code_verifier in this
//     order, the client id and redirect URI as "/auth" saw them, the client
//     secret it was given, grant_type "authorization_code", a code it issued and
//     nobody used before, and Base64url(SHA-256(verifier)) equal to the
//     challenge "/auth" saw, hashed with OpenSSL (not the product's code).
//     Answers {"id_token":"google-id-N"};
//   - POST "/signInWithIdp": the API key, the JSON content type, the members
//     postBody, requestUri, returnIdpCredential, returnSecureToken in this order,
//     postBody "id_token=<a Google ID token it issued>&providerId=google.com",
//     requestUri the redirect URI "/auth" saw, both flags true. Answers
//     {"idToken":"fb-id-N","refreshToken":"fb-refresh-N","expiresIn":"3600"}, and
//     "/refresh" accepts that refresh token from then on.
// "/token" and "/signInWithIdp" take scripted replies (queued, after the checks
// passed) that may fail or hold.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/service_double/service_double.h"

namespace tova::test {

class IdentityDouble {
 public:
  explicit IdentityDouble(std::string api_key);
  ~IdentityDouble();
  IdentityDouble(const IdentityDouble&) = delete;
  IdentityDouble& operator=(const IdentityDouble&) = delete;

  // "http://127.0.0.1:{port}"
  [[nodiscard]] std::string base_url() const;

  // Only this refresh token is accepted from now on (any token before the first
  // call).
  void accept_refresh_token(std::string token);
  // The next refresh that passes the checks gets `reply` (replies queue).
  void script_refresh(ScriptedReply reply);

  // The OAuth client the browser sign-in must name.
  void expect_client(std::string client_id, std::string client_secret);
  // The next "/auth" sends the browser back with "error=<error>".
  void script_auth_error(std::string error);
  void script_token(ScriptedReply reply);
  void script_sign_in(ScriptedReply reply);

  // One browser sign-in request as seen, with the problem named in a refusal
  // (empty when it passed).
  struct Seen {
    std::string target;        // path and query as sent
    std::string content_type;  // empty when absent
    std::string body;
    std::string refused;
  };
  // What "/auth" recorded (decoded query values).
  struct Authorization {
    std::string target;
    std::string client_id, redirect_uri, response_type, scope, code_challenge, code_challenge_method, state, prompt;
    std::vector<std::string> names;  // the parameter names in order
  };
  [[nodiscard]] std::vector<Authorization> authorizations() const;
  [[nodiscard]] std::vector<Seen> token_requests() const;
  [[nodiscard]] std::vector<Seen> sign_in_requests() const;
  // The codes handed out by "/auth" and the ID and refresh tokens by
  // "/signInWithIdp", for the tests' secret lists.
  [[nodiscard]] std::vector<std::string> codes() const;
  [[nodiscard]] std::vector<std::string> sign_in_tokens() const;

  struct Refresh {
    std::string target;        // path and query as sent
    std::string content_type;  // empty when absent
    std::string body;          // as sent
    std::optional<std::string> refresh_token;  // decoded, when the body had one
    std::string refused;       // the problem named in a 400, empty when it passed
  };
  // [any-thread] Every request to "/refresh", in arrival order.
  [[nodiscard]] std::vector<Refresh> refreshes() const;
  // [any-thread] Requests of any path.
  [[nodiscard]] std::size_t count() const;
  // [any-thread] The ID tokens handed out so far.
  [[nodiscard]] std::vector<std::string> issued() const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  std::thread listener_;
  int port_ = 0;
  const std::string api_key_;

  mutable std::mutex mutex_;
  std::optional<std::string> accepted_;
  std::deque<ScriptedReply> scripted_;
  std::vector<Refresh> refreshes_;
  std::vector<std::string> issued_;
  std::vector<std::shared_ptr<Hold>> holds_;  // released on destruction
  std::string client_id_;
  std::string client_secret_;
  std::deque<std::string> auth_errors_;
  std::deque<ScriptedReply> token_script_;
  std::deque<ScriptedReply> sign_in_script_;
  std::vector<Authorization> authorizations_;
  std::vector<Seen> token_requests_;
  std::vector<Seen> sign_in_requests_;
  std::vector<std::string> codes_;         // issued
  std::vector<std::string> used_codes_;
  std::vector<std::string> google_tokens_;  // issued by "/token"
  std::vector<std::string> sign_in_tokens_;

  std::size_t count_ = 0;
};

}  // namespace tova::test
