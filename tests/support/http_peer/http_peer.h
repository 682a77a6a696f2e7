#pragma once

// Drives the HTTP peer (http_peer.py beside this file, Python's http.server) from
// C++ tests: the requests it read, as it read them, and the answers it gives.
// See the Python file for the commands.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/line_double/line_double.h"

namespace tova::test {

// One request as the peer read it off the socket.
struct PeerRequest {
  std::string request_line;  // e.g. "GET /v1/me HTTP/1.1"
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
};

class HttpPeer : public LineDouble {
 public:
  HttpPeer()
      : LineDouble((std::filesystem::path(__FILE__).parent_path() / "http_peer.py").string(), "HTTP peer") {}

  // The port it listens on at 127.0.0.1.
  std::uint16_t port() { return call({{"cmd", "port"}})["port"].get<std::uint16_t>(); }
  std::string base_url() { return "http://127.0.0.1:" + std::to_string(port()); }

  // Queues the answer to the next request not yet answered.
  void reply(int status, const std::string& body = "") { call({{"cmd", "reply"}, {"status", status}, {"body", body}}); }

  // Every request read since the last call, in order.
  std::vector<PeerRequest> requests() {
    const nlohmann::json reply = call({{"cmd", "requests"}});  // alive through the loop
    std::vector<PeerRequest> out;
    for (const auto& r : reply["requests"]) {
      PeerRequest p{r["request_line"], r["method"], r["target"], r["version"], {}, r["body"]};
      for (const auto& h : r["headers"]) p.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(p));
    }
    return out;
  }
};

}  // namespace tova::test
