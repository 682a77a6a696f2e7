#include "tests/support/identity_double/identity_double.h"

#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace tova::test {

namespace {

// application/x-www-form-urlencoded value decoding: "+" is a blank, "%XY" a byte.
std::string form_decode(const std::string& s) { return httplib::detail::decode_url(s, true); }

std::string refusal_body(const std::string& problem) {
  return nlohmann::json{{"error", {{"code", 400}, {"message", problem}}}}.dump();
}

}  // namespace

struct IdentityDouble::Server : httplib::Server {};

IdentityDouble::IdentityDouble(std::string api_key) : server_(std::make_unique<Server>()), api_key_(std::move(api_key)) {
  server_->set_tcp_nodelay(true);
  server_->Post("/refresh", [this](const httplib::Request& req, httplib::Response& res) {
    Refresh seen;
    seen.target = req.target;
    seen.content_type = req.get_header_value("Content-Type");
    seen.body = req.body;
    constexpr std::string_view grant = "grant_type=refresh_token&";
    constexpr std::string_view token_name = "refresh_token=";
    const bool grant_first = seen.body.compare(0, grant.size(), grant) == 0;
    const std::string rest = grant_first ? seen.body.substr(grant.size()) : std::string();
    const bool has_token = grant_first && rest.compare(0, token_name.size(), token_name) == 0 &&
                           rest.find('&') == std::string::npos;
    if (has_token) seen.refresh_token = form_decode(rest.substr(token_name.size()));

    ScriptedReply reply;
    {
      std::lock_guard lock(mutex_);
      ++count_;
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
      if (!seen.refused.empty()) {
        reply = ScriptedReply::json(400, refusal_body(seen.refused));
      } else if (!scripted_.empty()) {
        reply = std::move(scripted_.front());
        scripted_.pop_front();
      } else {
        std::string id = "id-token-" + std::to_string(issued_.size() + 1);
        issued_.push_back(id);
        reply = ScriptedReply::json(
            200, nlohmann::json{{"id_token", id}, {"refresh_token", *seen.refresh_token}, {"expires_in", "3600"}}.dump());
      }
      refreshes_.push_back(std::move(seen));
    }
    if (reply.hold) reply.hold->arrive_and_wait();
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type);
  });
  server_->set_error_handler([this](const httplib::Request&, httplib::Response&) {
    std::lock_guard lock(mutex_);
    ++count_;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("identity double: cannot bind 127.0.0.1");
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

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

void IdentityDouble::script_refresh(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  if (reply.hold) holds_.push_back(reply.hold);
  scripted_.push_back(std::move(reply));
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
