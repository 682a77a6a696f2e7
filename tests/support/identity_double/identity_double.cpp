#include "tests/support/identity_double/identity_double.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace tova::test {

namespace {

// application/x-www-form-urlencoded value decoding: "+" is a blank, "%XY" a byte.
std::string form_decode(const std::string& s) { return httplib::detail::decode_url(s, true); }

// The 400 inside the body repeats the HTTP status that the callers pass beside it.
std::string refusal_body(const std::string& problem) {
  return nlohmann::json{{"error", {{"code", 400}, {"message", problem}}}}.dump();
}

// Unpadded Base64url of SHA-256(text), with OpenSSL's digest.
std::string s256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest gives an empty string.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Bytes enter at the low end and leave six bits at a time from the top of the `held` unread
  // ones. At most 12 bits are unread at once, so older bits shifted out of the 32 do not matter.
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned int i = 0; i < length; ++i) {
    const unsigned char byte = digest[i];
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(kAlphabet[(bits >> held) & 0x3F]);
    }
  }
  // The 32 digest bytes are 256 bits: 42 characters and 4 bits over. Those are shifted left by 2
  // to fill the 43rd character, and no "=" follows.
  if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 0x3F]);
  return out;
}

// The pairs of a form body in order, names and values decoded; none when a piece
// has no "=".
std::optional<std::vector<std::pair<std::string, std::string>>> form_pairs(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t at = 0;
  // With "a=1&b=2" the pieces start at 0 and 4, then `at` becomes 8, past the size of 7, and the
  // loop ends. The `<=` lets the empty piece after a trailing "&" be looked at too; having no "=",
  // it makes the whole result none, as an empty body does.
  while (at <= body.size()) {
    const std::size_t amp = std::min(body.find('&', at), body.size());
    const std::string piece = body.substr(at, amp - at);
    const std::size_t eq = piece.find('=');
    if (eq == std::string::npos) return std::nullopt;
    pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    at = amp + 1;
  }
  return pairs;
}

// Must be called without mutex_: the destructor takes that lock to release the holds, so a handler
// waiting here with it would never be let go. The delay starts after the hold, so the two add up.
void answer(httplib::Response& res, const ScriptedReply& reply) {
  if (reply.hold) reply.hold->arrive_and_wait();
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  res.set_content(reply.body, reply.content_type);
}

}  // namespace

// Defined before the constructor and destructor because both need the complete type to create and
// destroy the server.
struct IdentityDouble::Server : httplib::Server {};

// The routes are set before the port is bound and the listener starts, so no request can arrive
// before its handler exists.
IdentityDouble::IdentityDouble(std::string api_key) : server_(std::make_unique<Server>()), api_key_(std::move(api_key)) {
  server_->set_tcp_nodelay(true);
  server_->Post("/refresh", [this](const httplib::Request& req, httplib::Response& res) {
    Refresh seen;
    seen.target = req.target;
    seen.content_type = req.get_header_value("Content-Type");
    seen.body = req.body;
    constexpr std::string_view grant = "grant_type=refresh_token&";
    constexpr std::string_view token_name = "refresh_token=";
    // The body must be exactly these two fields in this order:
    // "grant_type=refresh_token&refresh_token=abc" gives the token "abc". The fields swapped count
    // as a wrong grant type, and a further "&" as a missing token.
    const bool grant_first = seen.body.compare(0, grant.size(), grant) == 0;
    const std::string rest = grant_first ? seen.body.substr(grant.size()) : std::string();
    const bool has_token = grant_first && rest.compare(0, token_name.size(), token_name) == 0 &&
                           rest.find('&') == std::string::npos;
    if (has_token) seen.refresh_token = form_decode(rest.substr(token_name.size()));

    ScriptedReply reply;
    {
      std::lock_guard lock(mutex_);
      ++count_;
      // The first check that fails names the refusal, so a request with several faults reports
      // only the earliest in this chain. The token is dereferenced only after has_token was
      // checked, and while accepted_ is unset every token passes.
      if (!req.has_param("key") || req.get_param_value("key") != api_key_) {
        seen.refused = "API_KEY_INVALID";
      } else if (seen.content_type != "application/x-www-form-urlencoded") {
        seen.refused = "INVALID_CONTENT_TYPE";
      } else if (!grant_first) {
        seen.refused = "INVALID_GRANT_TYPE";
      } else if (!has_token) {
        seen.refused = "MISSING_REFRESH_TOKEN";
      } else if (accepted_ && *seen.refresh_token != *accepted_) {
        seen.refused = "INVALID_REFRESH_TOKEN";
      }
      // A refused request leaves the script untouched; the queued reply waits for the next request
      // that passes the checks.
      if (!seen.refused.empty()) {
        reply = ScriptedReply::json(400, refusal_body(seen.refused));
      } else if (!scripted_.empty()) {
        reply = std::move(scripted_.front());
        scripted_.pop_front();
      } else {
        // Numbered by the tokens issued here, so refused and scripted answers leave no gap. The
        // refresh token is handed back unchanged.
        std::string id = "id-token-" + std::to_string(issued_.size() + 1);
        issued_.push_back(id);
        reply = ScriptedReply::json(
            200, nlohmann::json{{"id_token", id}, {"refresh_token", *seen.refresh_token}, {"expires_in", "3600"}}.dump());
      }
      // Recorded before the answer goes out, so a test can see the request while its reply is
      // still held.
      refreshes_.push_back(std::move(seen));
    }
    answer(res, reply);
  });
  server_->Get("/auth", [this](const httplib::Request& req, httplib::Response& res) {
    Authorization seen;
    seen.target = req.target;
    // Without a "?" the minimum is the target's size and the query is empty; otherwise it starts
    // with the "?", which the next step drops.
    const std::string query = req.target.substr(std::min(req.target.find('?'), req.target.size()));
    if (auto pairs = form_pairs(query.empty() ? std::string() : query.substr(1))) {
      for (const auto& [name, value] : *pairs) {
        // Names are kept in the order sent, unknown and repeated ones too. Of a repeated name the
        // fields below keep the last value.
        seen.names.push_back(name);
        for (auto [key, slot] : {std::pair{"client_id", &seen.client_id}, {"redirect_uri", &seen.redirect_uri},
                                 {"response_type", &seen.response_type}, {"scope", &seen.scope},
                                 {"code_challenge", &seen.code_challenge},
                                 {"code_challenge_method", &seen.code_challenge_method}, {"state", &seen.state},
                                 {"prompt", &seen.prompt}}) {
          if (name == key) *slot = value;
        }
      }
    }
    // Nothing is refused on this route. The parameters are appended with "?", so the redirect URI
    // must not have a query of its own.
    std::string location = seen.redirect_uri;
    {
      std::lock_guard lock(mutex_);
      ++count_;
      // A queued error takes the place of the code: that authorization issues none, and the next
      // one is normal again.
      if (!auth_errors_.empty()) {
        location += "?error=" + httplib::detail::encode_query_param(auth_errors_.front());
        auth_errors_.pop_front();
      } else {
        // Shaped like the provider's codes: a "/" that the redirect must carry
        // encoded and the exchange must encode again.
        std::string code = "4/code-" + std::to_string(codes_.size() + 1) + "+x";
        codes_.push_back(code);
        // Unencoded, the "+" would be read as a blank: "4/code-1+x" would come back as "4/code-1
        // x", which is not in codes_, and the exchange would be refused.
        location += "?code=" + httplib::detail::encode_query_param(code);
      }
      location += "&state=" + httplib::detail::encode_query_param(seen.state);
      authorizations_.push_back(std::move(seen));
    }
    res.status = 302;
    res.set_header("Location", location);
  });
  server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    Seen seen{req.target, req.get_header_value("Content-Type"), req.body, {}};
    ScriptedReply reply;
    {
      std::lock_guard lock(mutex_);
      ++count_;
      const auto pairs = form_pairs(seen.body);
      // All six fields must be present in exactly this order, which is what lets the checks below
      // read values by index.
      const std::vector<std::string> order = {"code",         "client_id",  "client_secret",
                                              "redirect_uri", "grant_type", "code_verifier"};
      std::vector<std::string> names;
      if (pairs) {
        for (const auto& p : *pairs) names.push_back(p.first);
      }
      // Valid only once the names are known to equal `order`; before that, the pairs may be
      // missing or too few.
      const auto value = [&](std::size_t i) { return (*pairs)[i].second; };
      // The exchange is held against the newest authorization, so after a second /auth the
      // verifier of an earlier challenge no longer fits.
      const Authorization* auth = authorizations_.empty() ? nullptr : &authorizations_.back();
      if (seen.content_type != "application/x-www-form-urlencoded") {
        seen.refused = "INVALID_CONTENT_TYPE";
      } else if (!pairs || names != order) {
        seen.refused = "INVALID_FIELDS";
      } else if (auth == nullptr || value(1) != auth->client_id || value(1) != client_id_) {
        seen.refused = "INVALID_CLIENT_ID";
      } else if (value(2) != client_secret_) {
        seen.refused = "INVALID_CLIENT_SECRET";
      } else if (value(3) != auth->redirect_uri) {
        seen.refused = "REDIRECT_URI_MISMATCH";
      } else if (value(4) != "authorization_code") {
        seen.refused = "UNSUPPORTED_GRANT_TYPE";
      } else if (std::find(codes_.begin(), codes_.end(), value(0)) == codes_.end() ||
                 std::find(used_codes_.begin(), used_codes_.end(), value(0)) != used_codes_.end()) {
        seen.refused = "INVALID_GRANT";
      } else if (auth->code_challenge_method != "S256" || s256(value(5)) != auth->code_challenge) {
        seen.refused = "INVALID_CODE_VERIFIER";
      }
      // Any exchange with the right fields spends its code, even one refused for a wrong secret or
      // verifier or answered by a script. This comes after the checks, or a code's first use would
      // already count as its second.
      if (pairs && names == order) used_codes_.push_back(value(0));
      if (!seen.refused.empty()) {
        reply = ScriptedReply::json(400, refusal_body(seen.refused));
      } else if (!token_script_.empty()) {
        reply = std::move(token_script_.front());
        token_script_.pop_front();
      } else {
        // Only tokens made here are remembered, so /signInWithIdp does not know an id token that a
        // scripted reply made up.
        std::string id = "google-id-" + std::to_string(google_tokens_.size() + 1);
        google_tokens_.push_back(id);
        reply = ScriptedReply::json(200, nlohmann::json{{"id_token", id}, {"token_type", "Bearer"}}.dump());
      }
      token_requests_.push_back(std::move(seen));
    }
    answer(res, reply);
  });
  server_->Post("/signInWithIdp", [this](const httplib::Request& req, httplib::Response& res) {
    Seen seen{req.target, req.get_header_value("Content-Type"), req.body, {}};
    ScriptedReply reply;
    {
      std::lock_guard lock(mutex_);
      ++count_;
      // ordered_json keeps the members as sent, so their order can be checked. A body that does
      // not parse gives a discarded value, not an exception, and ends as INVALID_FIELDS with no
      // names.
      const nlohmann::ordered_json body = nlohmann::ordered_json::parse(seen.body, nullptr, false);
      std::vector<std::string> names;
      if (body.is_object()) {
        for (const auto& item : body.items()) names.push_back(item.key());
      }
      const std::vector<std::string> order = {"postBody", "requestUri", "returnIdpCredential", "returnSecureToken"};
      const Authorization* auth = authorizations_.empty() ? nullptr : &authorizations_.back();
      // To be called only once the names equal `order`, as a const lookup of a missing key is
      // undefined. A value that is not a string becomes "\x01", which matches none of the expected
      // texts.
      const auto text = [&](const char* name) {
        return body[name].is_string() ? body[name].get<std::string>() : std::string("\x01");
      };
      bool known_token = false;
      if (names == order) {
        // The post body must match in full, such as "id_token=google-id-1&providerId=google.com".
        // Tokens are not spent here, so one may sign in again.
        for (const auto& t : google_tokens_) {
          known_token |= text("postBody") == "id_token=" + t + "&providerId=google.com";
        }
      }
      if (!req.has_param("key") || req.get_param_value("key") != api_key_) {
        seen.refused = "API_KEY_INVALID";
      } else if (seen.content_type != "application/json") {
        seen.refused = "INVALID_CONTENT_TYPE";
      } else if (names != order) {
        seen.refused = "INVALID_FIELDS";
      } else if (!known_token) {
        seen.refused = "INVALID_IDP_RESPONSE";
      } else if (auth == nullptr || text("requestUri") != auth->redirect_uri) {
        seen.refused = "INVALID_REQUEST_URI";
      } else if (body["returnIdpCredential"] != true || body["returnSecureToken"] != true) {
        seen.refused = "INVALID_FLAGS";
      }
      if (!seen.refused.empty()) {
        reply = ScriptedReply::json(400, refusal_body(seen.refused));
      } else if (!sign_in_script_.empty()) {
        reply = std::move(sign_in_script_.front());
        sign_in_script_.pop_front();
      } else {
        // Counts the requests recorded so far, refused and scripted ones too: after one refusal
        // the first sign-in gets "fb-id-2".
        const std::string n = std::to_string(sign_in_requests_.size() + 1);
        const std::string id = "fb-id-" + n;
        const std::string refresh = "fb-refresh-" + n;
        sign_in_tokens_.push_back(id);
        sign_in_tokens_.push_back(refresh);
        // From here /refresh takes this token alone, in place of an earlier sign-in's or the one a
        // test had set.
        accepted_ = refresh;
        reply = ScriptedReply::json(
            200, nlohmann::json{{"idToken", id}, {"refreshToken", refresh}, {"expiresIn", "3600"}}.dump());
      }
      sign_in_requests_.push_back(std::move(seen));
    }
    answer(res, reply);
  });
  server_->set_error_handler([this](const httplib::Request&, httplib::Response&) {
    std::lock_guard lock(mutex_);
    ++count_;
  });
  // The system picks a free port, so several doubles can run side by side.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("identity double: cannot bind 127.0.0.1");
  // The thread starts only after a successful bind, and the constructor returns once the server
  // runs, so a client can connect at once.
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The holds are released first because joining the listener waits for handlers still at work. The
// lock ends with its block: a handler may need it to finish, and stopping under it could deadlock.
IdentityDouble::~IdentityDouble() {
  {
    std::lock_guard lock(mutex_);
    for (auto& h : holds_) h->release();
  }
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

std::string IdentityDouble::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void IdentityDouble::accept_refresh_token(std::string token) {
  std::lock_guard lock(mutex_);
  accepted_ = std::move(token);
}

// Replies are used once each, in the order queued. The hold is copied to holds_ before the reply
// is moved, so the destructor can still release it after the reply has left the queue.
void IdentityDouble::script_refresh(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  if (reply.hold) holds_.push_back(reply.hold);
  scripted_.push_back(std::move(reply));
}

// Only /token compares these; /auth records whatever client id it is sent.
void IdentityDouble::expect_client(std::string client_id, std::string client_secret) {
  std::lock_guard lock(mutex_);
  client_id_ = std::move(client_id);
  client_secret_ = std::move(client_secret);
}

void IdentityDouble::script_auth_error(std::string error) {
  std::lock_guard lock(mutex_);
  auth_errors_.push_back(std::move(error));
}

void IdentityDouble::script_token(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  if (reply.hold) holds_.push_back(reply.hold);
  token_script_.push_back(std::move(reply));
}

// A scripted sign-in leaves accepted_ as it was, so a refresh token in its body has to be made
// known through accept_refresh_token if another is set.
void IdentityDouble::script_sign_in(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  if (reply.hold) holds_.push_back(reply.hold);
  sign_in_script_.push_back(std::move(reply));
}

// This and the getters below return copies made under the lock, so a test can walk them while the
// server goes on recording.
std::vector<IdentityDouble::Authorization> IdentityDouble::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

std::vector<IdentityDouble::Seen> IdentityDouble::token_requests() const {
  std::lock_guard lock(mutex_);
  return token_requests_;
}

std::vector<IdentityDouble::Seen> IdentityDouble::sign_in_requests() const {
  std::lock_guard lock(mutex_);
  return sign_in_requests_;
}

std::vector<std::string> IdentityDouble::codes() const {
  std::lock_guard lock(mutex_);
  return codes_;
}

// Each sign-in answered without a script adds two entries, the id token and then the refresh
// token.
std::vector<std::string> IdentityDouble::sign_in_tokens() const {
  std::lock_guard lock(mutex_);
  return sign_in_tokens_;
}

std::vector<IdentityDouble::Refresh> IdentityDouble::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

std::size_t IdentityDouble::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::vector<std::string> IdentityDouble::issued() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

}  // namespace tova::test
