#pragma once

// An in-process double of the service's HTTP API for tests and benchmarks, built on
// cpp-httplib and independent of the product's HTTP code.
//
// It listens on 127.0.0.1 (a free port), logs every request it receives (method,
// path, raw target, headers, body), and answers from scripts: a queue of replies
// per method and path, then a default reply per method and path. A reply can be
// delayed, or held until the test releases it, so that a transfer is surely in
// flight while the test does something else (aborts, signs out, ...).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tova::test {

// A gate that held replies wait on. The test waits until the request arrived,
// then releases it (or lets the double's destruction release it).
class Hold {
 public:
  // [server thread] Counts the arrival and blocks until released.
  void arrive_and_wait();
  // [test thread] Waits until `n` requests arrived; false after `limit` (a guard
  // against a hanging test, never a timing rule).
  [[nodiscard]] bool wait_arrived(int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void release();
  [[nodiscard]] int arrived() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool released_ = false;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // a plain wait before answering
  std::shared_ptr<Hold> hold;          // wait for release before answering
  // A body that breaks off: the head announces the whole body, then only its
  // first `stop_after` bytes go out (in pieces of `piece` bytes) before the
  // connection is closed, or, with `stop_silent`, kept open without another
  // byte until the double is destroyed.
  std::optional<std::size_t> stop_after{};
  bool stop_silent = false;
  std::size_t piece = 16384;
  std::chrono::milliseconds piece_gap{0};  // a wait before each piece after the first
  // The body in the chunked transfer coding, its pieces as above: the head
  // announces no length.
  bool chunked = false;

  static ScriptedReply json(int status, std::string body) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  ScriptedReply& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// One part of a multipart/form-data body, as cpp-httplib's parser read it.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct LoggedRequest {
  std::string method;
  std::string path;    // decoded by the server
  std::string target;  // exactly as sent: path and query, still encoded
  std::vector<std::pair<std::string, std::string>> headers;  // as received (server order)
  std::string body;  // empty for a multipart/form-data body, which `form` holds
  std::vector<FormPart> form;  // in ascending name order
  std::string remote_addr;
  int remote_port = 0;

  // The first value of a header, names compared without case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Every header name, lower-cased and sorted.
  [[nodiscard]] std::vector<std::string> header_names() const;
};

struct TlsFiles {
  std::string cert_file;  // the server's certificate chain (PEM)
  std::string key_file;   // its private key (PEM)
};

class ServiceDouble {
 public:
  struct Options {
    std::optional<TlsFiles> tls;  // serve https with these
    int threads = 32;             // server threads: each open connection holds one
    bool keep_log = true;         // false: log() stays empty (a long-running double)
  };

  ServiceDouble();
  explicit ServiceDouble(Options options);
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:{port}" (or https).
  [[nodiscard]] std::string base_url() const;

  // The next request to `method path` gets `reply` (replies queue in order).
  void script(const std::string& method, const std::string& path, ScriptedReply reply);
  // Every request to `method path` without a queued reply gets `reply`.
  void set_default(const std::string& method, const std::string& path, ScriptedReply reply);

  // The next request to `method path` is held, whoever answers it (a script or
  // the responder), until the returned gate is released (or the double is
  // destroyed): a service slow to answer that one request.
  [[nodiscard]] std::shared_ptr<Hold> hold_next(const std::string& method, const std::string& path);

  // A service with state of its own: asked first for every request (after it is
  // logged), it answers those it knows and leaves the rest (none) to the scripts.
  // Runs on the server's threads, several at once; it may block (a long poll).
  using Responder = std::function<std::optional<ScriptedReply>(const LoggedRequest&)>;
  void set_responder(Responder responder);

  [[nodiscard]] std::vector<LoggedRequest> log() const;
  [[nodiscard]] std::size_t count() const;
  [[nodiscard]] std::size_t count(const std::string& method, const std::string& path) const;
  // Distinct client ports seen: how many connections were opened to the double.
  [[nodiscard]] std::size_t connections() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;
  bool tls_ = false;
  bool keep_log_ = true;

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ScriptedReply>> queued_;
  std::map<std::string, ScriptedReply> defaults_;
  std::vector<LoggedRequest> log_;
  std::vector<std::shared_ptr<Hold>> holds_;  // released on destruction
  std::map<std::string, std::deque<std::shared_ptr<Hold>>> held_next_;  // "METHOD path" -> gates, in order
  bool stopping_ = false;
  std::shared_ptr<const Responder> responder_;
};

}  // namespace tova::test
