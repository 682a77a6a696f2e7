/*
 * Runs an HTTP or HTTPS server on loopback that turns requests into log entries and answers them
 * from what the test set up. Worker threads enter handle(), which may first park on a Hold, then
 * asks the responder, then the queued replies for that method and path, then the default. One
 * mutex guards the log, the scripts and the list of holds, and it is not held while a request
 * sleeps, waits or runs the responder. The destructor opens the holds before it stops the server,
 * so that parked workers can finish.
 */
#include "tests/support/service_double/service_double.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include <sys/socket.h>

#include <httplib.h>

namespace tova::test {

namespace {

std::string lower(std::string s) {
  // Taken as unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool is_pseudo_header(const std::string& name) {
  // cpp-httplib adds these to the headers it hands us; no client sent them.
  static const std::set<std::string> pseudo = {"remote_addr", "remote_port", "local_addr", "local_port"};
  return pseudo.count(lower(name)) != 0;
}

}  // namespace

// Announces the arrival before blocking, so a test in wait_arrived() can see that the request is
// parked. Both sides share one condition variable, hence notify_all.
void Hold::arrive_and_wait() {
  std::unique_lock lock(mutex_);
  ++arrived_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_; });
}

// Arrivals are a running total and do not drop on release, so n counts from the Hold's creation.
// Returns false if the limit passes first.
bool Hold::wait_arrived(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return arrived_ >= n; });
}

// Stays open for good: later arrivals pass straight through.
void Hold::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

int Hold::arrived() const {
  std::lock_guard lock(mutex_);
  return arrived_;
}

// Names match without regard to case, and the first of several equal headers wins.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  const std::string want = lower(std::string(name));
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

// Lowercased and sorted so that tests can compare lists; a header sent twice appears twice.
std::vector<std::string> LoggedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& [k, v] : headers) names.push_back(lower(k));
  std::sort(names.begin(), names.end());
  return names;
}

ServiceDouble::ServiceDouble() : ServiceDouble(Options{}) {}

ServiceDouble::ServiceDouble(Options options) : keep_log_(options.keep_log) {
  if (options.tls) {
    server_ = std::make_unique<httplib::SSLServer>(options.tls->cert_file.c_str(), options.tls->key_file.c_str());
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("service double: the server cannot start (certificate?)");
  const int threads = options.threads;
  // A parked request keeps its worker, so this number also bounds how many can be held at once.
  // The server takes ownership of the pool.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // Replies go out in two writes (head, body); without this, Nagle holds the
  // second for the client's delayed ACK: 40 ms a request.
  server_->set_tcp_nodelay(true);
  // The high count lets a client reuse one connection for a long run of requests, while the
  // timeout drops a connection left idle for a second and frees its worker.
  server_->set_keep_alive_max_count(1'000'000);
  server_->set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  // cpp-httplib listens with a backlog of 5: a burst of connections (the
  // concurrency tests and benchmark open a hundred at once) would lose SYNs and
  // wait a whole second for TCP to retry. Keep the socket and widen the backlog.
  int listen_fd = -1;
  // The callback runs inside bind_to_any_port below, while listen_fd is still in scope. It
  // replaces the library's own socket setup, so the defaults have to be applied by hand.
  server_->set_socket_options([&listen_fd](socket_t fd) {
    httplib::default_socket_options(fd);
    listen_fd = fd;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("service double: cannot bind 127.0.0.1");
  if (listen_fd >= 0) ::listen(listen_fd, 1024);
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket is bound and listening already; wait until the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServiceDouble::~ServiceDouble() {
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that guards holds_: a hold made later by hold_next() or handle()
    // sees the flag and is released on the spot. Without the releases here, a parked worker would
    // keep the join below from returning.
    stopping_ = true;
    for (auto& h : holds_) h->release();
    for (auto& [k, q] : queued_) {
      for (auto& r : q) {
        if (r.hold) r.hold->release();
      }
    }
    for (auto& [k, r] : defaults_) {
      if (r.hold) r.hold->release();
    }
  }
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

std::string ServiceDouble::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Replies for the same method and path queue up and are used once each, in the order given.
void ServiceDouble::script(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  // Remembered separately because the reply leaves the queue when it is served, and the destructor
  // must still be able to open its hold.
  if (reply.hold) holds_.push_back(reply.hold);
  queued_[method + " " + path].push_back(std::move(reply));
}

// Used when the queue for this key is empty. A second call replaces the first, and requests
// answered by it share its hold.
void ServiceDouble::set_default(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  if (reply.hold) holds_.push_back(reply.hold);
  defaults_[method + " " + path] = std::move(reply);
}

// Parks one coming request for this key before its answer is worked out, whereas a reply's own
// hold parks it afterwards. Several calls line up, one request each.
std::shared_ptr<Hold> ServiceDouble::hold_next(const std::string& method, const std::string& path) {
  auto hold = std::make_shared<Hold>();
  std::lock_guard lock(mutex_);
  holds_.push_back(hold);
  if (stopping_) hold->release();
  held_next_[method + " " + path].push_back(hold);
  return hold;
}

void ServiceDouble::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  // Shared ownership lets handle() copy the pointer under the lock and call it unlocked; replacing
  // the responder does not destroy one still running.
  responder_ = responder ? std::make_shared<const Responder>(std::move(responder)) : nullptr;
}

std::vector<LoggedRequest> ServiceDouble::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t ServiceDouble::count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::size_t ServiceDouble::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) {
    return r.method == method && r.path == path;
  }));
}

// Tells connections apart by client port: requests from ports 5000, 5000 and 5001 make 2. It works
// from the log, so it gives 0 when no log is kept.
std::size_t ServiceDouble::connections() const {
  std::lock_guard lock(mutex_);
  std::set<int> ports;
  for (const auto& r : log_) ports.insert(r.remote_port);
  return ports.size();
}

// Runs on several workers at once. The lock is taken in short stretches, with the waiting and the
// responder call between them.
void ServiceDouble::handle(const httplib::Request& req, httplib::Response& res) {
  LoggedRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  entry.target = req.target;
  for (const auto& [k, v] : req.headers) {
    if (!is_pseudo_header(k)) entry.headers.emplace_back(k, v);
  }
  entry.body = req.body;
  for (const auto& [name, part] : req.files) entry.form.push_back(FormPart{part.name, part.filename, part.content_type, part.content});
  entry.remote_addr = req.remote_addr;
  entry.remote_port = req.remote_port;

  ScriptedReply reply;
  bool found = false;
  std::shared_ptr<const Responder> responder;
  std::shared_ptr<Hold> held;
  {
    std::lock_guard lock(mutex_);
    responder = responder_;
    // With a responder the request is logged on arrival, before any hold from hold_next(). Without
    // one it is logged further down, once that hold has opened. Both places test the same local
    // pointer, so a change of responder in between cannot log it twice.
    if (responder && keep_log_) log_.push_back(entry);
    if (auto it = held_next_.find(req.method + " " + req.path); it != held_next_.end() && !it->second.empty()) {
      held = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  // Before the answer is worked out, as a slow service is slow before it acts.
  if (held) held->arrive_and_wait();
  if (responder) {
    // Called without the lock, so it may block or run on several threads at once. An empty answer
    // falls through to the scripted replies.
    if (auto answer = (*responder)(entry)) {
      reply = std::move(*answer);
      found = true;
    }
  }
  if (!found) {
    std::lock_guard lock(mutex_);
    if (!responder && keep_log_) log_.push_back(std::move(entry));
    const std::string key = req.method + " " + req.path;
    if (auto it = queued_.find(key); it != queued_.end() && !it->second.empty()) {
      reply = std::move(it->second.front());
      it->second.pop_front();
      found = true;
    } else if (auto d = defaults_.find(key); d != defaults_.end()) {
      // Copied, not moved, so that the default can answer again.
      reply = d->second;
      found = true;
    }
  }
  if (!found) {
    // An unusual status, so that a request nobody scripted stands out from a scripted error.
    res.status = 599;
    res.set_content("unscripted request", "text/plain");
    return;
  }
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  if (reply.hold) reply.hold->arrive_and_wait();
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (reply.chunked) {
    // At least one byte, since a piece of 0 would send nothing and the offset would not advance.
    const std::size_t piece = std::max<std::size_t>(1, reply.piece);
    // The library calls this repeatedly after handle() has returned, so it owns copies of what it
    // needs. A 10-byte body in pieces of 4 goes out as 4, 4 and 2 bytes, and the call at offset 10
    // ends the stream.
    res.set_chunked_content_provider(reply.content_type, [body = reply.body, piece, gap = reply.piece_gap](
                                                             size_t offset, httplib::DataSink& sink) {
      if (offset > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      return sink.write(body.data() + offset, std::min(piece, body.size() - offset));
    });
    return;
  }
  // Taken when a body of known length must be cut short or paced; other replies go out whole at
  // the end.
  if (reply.stop_after || reply.piece < reply.body.size() || reply.piece_gap.count() > 0) {
    std::shared_ptr<Hold> silence;
    if (reply.stop_after && reply.stop_silent) {
      silence = std::make_shared<Hold>();
      std::lock_guard lock(mutex_);
      // Registered so that the destructor can end the silence; nothing else releases this hold.
      holds_.push_back(silence);
      if (stopping_) silence->release();
    }
    const std::size_t stop = std::min(reply.stop_after.value_or(reply.body.size()), reply.body.size());
    const std::size_t piece = std::max<std::size_t>(1, reply.piece);
    // Declares the full body length even when less will be sent. With 100 bytes, stop_after 30 and
    // pieces of 20, the client gets 20 and then 10 bytes, and the call at offset 30 breaks off 70
    // short. With no stop_after the library has its full length and does not call again.
    res.set_content_provider(reply.body.size(), reply.content_type,
                             [body = reply.body, stop, piece, silence, gap = reply.piece_gap](
                                 size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
                               if (offset >= stop) {
                                 // Keeps the connection open without sending more until the double
                                 // is destroyed.
                                 if (silence) silence->arrive_and_wait();
                                 return false;  // the connection closes mid-body
                               }
                               const std::size_t n = std::min(piece, stop - offset);
                               return sink.write(body.data() + offset, n);
                             });
    return;
  }
  // An empty body sets no content, so the reply's content_type is not sent either.
  if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
}

}  // namespace tova::test
