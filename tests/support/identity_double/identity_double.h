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
  std::size_t count_ = 0;
};

}  // namespace tova::test
