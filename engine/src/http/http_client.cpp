#include "engine/src/http/http_client.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <unordered_map>

#include <curl/curl.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace tova::http {

namespace {

// Type-erased completion of one send: the awaiting coroutine's handler.
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(asio::error_code ec, Outcome outcome) = 0;
};

template <class Handler>
struct CompletionFor final : Completion {
  CompletionFor(Handler h, asio::io_context::executor_type fallback) : handler(std::move(h)), fallback(fallback) {}
  Handler handler;
  asio::io_context::executor_type fallback;

  // Never resumes the coroutine from inside curl: the resumption is posted.
  void complete(asio::error_code ec, Outcome outcome) override {
    asio::get_associated_cancellation_slot(handler).clear();
    auto ex = asio::get_associated_executor(handler, fallback);
    asio::post(ex, [h = std::move(handler), ec, o = std::move(outcome)]() mutable { std::move(h)(ec, std::move(o)); });
  }
};

bool valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    // RFC 9110 token characters.
    const bool ok = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                    std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || b == 0) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Proxies come from the environment as curl reads them, but never for loopback:
// the service doubles of the tests and a local service are reached directly.
std::string no_proxy_list() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list = v;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

}  // namespace

// One watched socket of curl's. We watch a duplicate of curl's descriptor, so curl
// may close its own whenever it likes without confusing the reactor; ours is closed
// when curl stops caring about the socket.
struct SocketWatch {
  SocketWatch(asio::io_context& io, int dup_fd, curl_socket_t s) : descriptor(io, dup_fd), fd(s) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int want = 0;  // CURL_POLL_IN / OUT / INOUT
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Request request;
  Reply reply;
  bool headers_done = false;
  bool too_large = false;
  std::size_t max_body = 0;
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<Completion> completion;
  // A paced body: where the next byte comes from, the chunk size, what the
  // current chunk still allows, and the timer that opens the next chunk (none
  // when the client's pace_wait does).
  std::size_t body_sent = 0;
  std::size_t chunk = 0;
  std::size_t chunk_left = 0;
  std::unique_ptr<asio::steady_timer> pace_timer;
  std::function<void()> arm_pace;  // starts the gap before the next chunk
  // A streamed download: bytes handed to the sink, why it stopped, and the
  // stall watch (the time of the peer's last byte, and the timer that looks
  // at it).
  std::uint64_t streamed = 0;
  BodyStop stop = BodyStop::none;
  std::string stop_reason;
  std::chrono::steady_clock::time_point last_byte;
  std::unique_ptr<asio::steady_timer> stall_timer;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  Impl(asio::io_context& io, ClientConfig config) : io_(io), config_(std::move(config)), timer_(io) {}

  ~Impl() {
    // Runs on the io thread (see make). Cleanup closes the kept-alive connections,
    // calling back into on_socket while the members still stand.
    for (auto& [id, t] : transfers_) curl_multi_remove_handle(multi_, t->easy);
    transfers_.clear();
    if (multi_) curl_multi_cleanup(multi_);
    for (auto& [p, w] : watches_) close_watch(*w);
  }

  Result<void> init() {
    multi_ = curl_multi_init();
    if (!multi_) return fail("curl_multi_init 失敗");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    no_proxy_ = no_proxy_list();
    if (config_.local_address) interface_ = "host!" + config_.local_address->to_string();
    return {};
  }

  const ClientConfig& config() const noexcept { return config_; }
  asio::io_context& io() noexcept { return io_; }

  // [api-thread] Prepares and starts one transfer; the completion gets its outcome.
  void start(Request request, std::unique_ptr<Completion> completion, asio::cancellation_slot slot) {
    auto t = std::make_unique<Transfer>();
    t->id = ++next_id_;
    t->request = std::move(request);
    t->completion = std::move(completion);
    t->max_body = config_.max_body_bytes;
    if (auto bad = prepare(*t)) {
      finish(std::move(t), Outcome(tl::unexpect, TransportError{*bad}));
      return;
    }
    const auto id = t->id;
    if (t->request.download) {
      t->last_byte = std::chrono::steady_clock::now();
      t->stall_timer = std::make_unique<asio::steady_timer>(io_);
      watch_stall(*t);
    }
    if (slot.is_connected()) {
      // Inside the abort's emit on this thread: stop the transfer from a fresh
      // handler, never re-entering curl from within the signal.
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        if (auto self = weak.lock()) {
          asio::post(self->io_, [self, id] { self->abort(id); });
        }
      });
    }
    CURL* easy = t->easy;
    transfers_.emplace(id, std::move(t));
    if (const CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
      auto node = transfers_.extract(id);
      finish(std::move(node.mapped()), Outcome(tl::unexpect, TransportError{curl_multi_strerror(rc)}));
    }
  }

 private:
  // Sets up the easy handle; returns a description when the request cannot be sent.
  std::optional<std::string> prepare(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return std::string("curl_easy_init 失敗");
    CURL* e = t.easy;

    Headers headers = t.request.headers;
    for (const auto& d : config_.default_headers) {
      if (!find_header(headers, d.name)) headers.push_back(d);
    }
    for (const auto& h : headers) {
      if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
        return fmt::format("{} 標頭放不進去", h.name);
      }
      // "Name;" is curl's way of sending a header with an empty value.
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    // Suppress what curl would add on its own.
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
      if (!find_header(headers, name)) t.header_list = curl_slist_append(t.header_list, (std::string(name) + ":").c_str());
    }

    t.request.url = escape_url_bytes(t.request.url);
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config_.ca_file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, config_.ca_file.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (const auto& d = t.request.download) {
      // The stall watch stands in for the whole-exchange limit (see Download).
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, d->connect_timeout.count())));
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, d->max_redirects > 0 ? 1L : 0L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, d->max_redirects)));
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout.count()));
    }
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_.c_str());
    if (!interface_.empty()) curl_easy_setopt(e, CURLOPT_INTERFACE, interface_.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    const Method m = t.request.method;
    const bool has_body = t.request.body.has_value();
    // POST, PUT and PATCH always carry a Content-Length (0 without a body), so
    // servers that insist on one accept a body-less write.
    if (has_body || m == Method::Post || m == Method::Put || m == Method::Patch) {
      const std::string& body = has_body ? *t.request.body : (t.request.body.emplace());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      if (t.request.pace_steps > 1 && !body.empty()) {
        // Read piecewise: the read callback pauses the transfer at each chunk's
        // end and a timer on this io_context resumes it.
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
        t.chunk = std::max<std::size_t>(1, (body.size() + t.request.pace_steps - 1) / t.request.pace_steps);
        t.chunk_left = t.chunk;
        if (!config_.pace_wait) t.pace_timer = std::make_unique<asio::steady_timer>(io_);
        t.arm_pace = [this, &t, weak = weak_from_this(), id = t.id] {
          if (config_.pace_wait) {
            // The resumption may come from another thread, or from inside the
            // hook while curl is still in the read callback: it always goes
            // through the io_context, and finds nothing once the transfer ended.
            config_.pace_wait(t.request.pace_gap, [weak, id, ex = io_.get_executor()] {
              asio::post(ex, [weak, id] {
                if (auto self = weak.lock()) self->resume_paced(id);
              });
            });
            return;
          }
          t.pace_timer->expires_after(t.request.pace_gap);
          t.pace_timer->async_wait([weak, id](asio::error_code ec) {
            if (ec) return;  // the transfer ended meanwhile
            if (auto self = weak.lock()) self->resume_paced(id);
          });
        };
      } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      }
      if (m != Method::Post) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_name(m).data());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (m != Method::Get) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_name(m).data());
    }
    return std::nullopt;
  }

  static size_t on_header_line(char* data, size_t size, size_t count, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const std::string_view line(data, size * count);
    t.last_byte = std::chrono::steady_clock::now();
    // Once the final status's headers are done, curl hands on a chunked body's
    // trailer fields here too. They are not the reply's headers: a Retry-After
    // or a date sent only there must not change what the reply means.
    if (t.headers_done) return line.size();
    if (line.starts_with("HTTP/")) {
      // A new status line (after a 1xx, or the first): its headers start afresh.
      t.reply.headers.clear();
      t.headers_done = false;
      return line.size();
    }
    const std::string_view trimmed = trim_ows(line);
    if (trimmed.empty()) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      // A redirect that a download follows is not the reply: the next status
      // line's headers are.
      const bool followed = t.request.download && t.request.download->max_redirects > 0 && code >= 300 &&
                            code < 400 && find_header(t.reply.headers, "Location");
      if (code >= 200 && !followed) {
        t.headers_done = true;
        if (code < 300 && t.request.download && t.request.download->head) t.request.download->head(t.reply.headers);
      }
      return line.size();
    }
    if (const auto colon = trimmed.find(':'); colon != std::string_view::npos) {
      t.reply.headers.push_back({std::string(trim_ows(trimmed.substr(0, colon))), std::string(trim_ows(trimmed.substr(colon + 1)))});
    }
    return line.size();
  }

  // [api-thread, inside curl] The next piece of a paced body; a pause at the end
  // of each chunk but the last.
  static size_t on_read(char* buffer, size_t size, size_t count, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const std::string& body = *t.request.body;
    const std::size_t remaining = body.size() - t.body_sent;
    if (remaining == 0) return 0;
    if (t.chunk_left == 0) {
      t.arm_pace();
      return CURL_READFUNC_PAUSE;
    }
    const std::size_t n = std::min({size * count, remaining, t.chunk_left});
    std::memcpy(buffer, body.data() + t.body_sent, n);
    t.body_sent += n;
    t.chunk_left -= n;
    return n;
  }

  // [api-thread] The gap before a paced chunk has passed.
  void resume_paced(std::uint64_t id) {
    const auto found = transfers_.find(id);
    if (found == transfers_.end()) return;
    Transfer& t = *found->second;
    t.chunk_left = t.chunk;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }

  static size_t on_body(char* data, size_t size, size_t count, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const size_t n = size * count;
    if (t.request.download) {
      t.last_byte = std::chrono::steady_clock::now();
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 && code < 300) {
        const Download& d = *t.request.download;
        if (n > d.max_bytes - t.streamed) {
          t.stop = BodyStop::too_large;
          t.stop_reason = fmt::format("回應超過 {} 位元組", d.max_bytes);
          return 0;  // curl stops with a write error
        }
        if (n > 0 && !d.sink(std::string_view(data, n), t.stop_reason)) {
          t.stop = BodyStop::sink;
          return 0;
        }
        t.streamed += n;
        return n;
      }
    }
    if (t.reply.body.size() + n > t.max_body) {
      t.too_large = true;
      t.stop = BodyStop::too_large;
      t.stop_reason = fmt::format("回應超過 {} 位元組", t.max_body);
      return 0;  // curl stops with a write error
    }
    t.reply.body.append(data, n);
    return n;
  }

  // curl's socket callback: start, change or stop watching one socket.
  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* self = static_cast<Impl*>(userp);
    auto* watch = static_cast<SocketWatch*>(socketp);
    if (what == CURL_POLL_REMOVE) {
      if (watch) {
        curl_multi_assign(self->multi_, s, nullptr);
        if (auto it = self->watches_.find(watch); it != self->watches_.end()) {
          close_watch(*it->second);
          self->watches_.erase(it);
        }
      }
      return 0;
    }
    if (!watch) {
      const int copy = ::dup(s);
      if (copy < 0) return -1;
      auto fresh = std::make_shared<SocketWatch>(self->io_, copy, s);
      watch = fresh.get();
      self->watches_.emplace(watch, std::move(fresh));
      curl_multi_assign(self->multi_, s, watch);
    }
    watch->want = what;
    self->arm(self->watches_.at(watch));
    return 0;
  }

  static void close_watch(SocketWatch& w) {
    w.closed = true;
    asio::error_code ignored;
    w.descriptor.close(ignored);
  }

  void arm(const std::shared_ptr<SocketWatch>& w) {
    if ((w->want & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this(), w](asio::error_code ec) {
        w->reading = false;
        auto self = weak.lock();
        if (!self || ec || w->closed) return;
        if (w->want & CURL_POLL_IN) self->act(w->fd, CURL_CSELECT_IN);
        if (!w->closed) self->arm(w);
      });
    }
    if ((w->want & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write, [weak = weak_from_this(), w](asio::error_code ec) {
        w->writing = false;
        auto self = weak.lock();
        if (!self || ec || w->closed) return;
        if (w->want & CURL_POLL_OUT) self->act(w->fd, CURL_CSELECT_OUT);
        if (!w->closed) self->arm(w);
      });
    }
  }

  // curl's timer callback: one timer per multi handle.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->timer_.cancel();
    if (timeout_ms < 0) return 0;
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](asio::error_code ec) {
      if (ec) return;
      if (auto me = weak.lock()) me->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void act(curl_socket_t s, int events) {
    auto keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(multi_, s, events, &running);
    collect_done();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi_, msg->easy_handle);
      auto node = transfers_.extract(raw->id);
      if (node.empty()) continue;
      finish(std::move(node.mapped()), outcome_of(*raw, rc));
    }
  }

  static Outcome outcome_of(Transfer& t, CURLcode rc) {
    if (rc == CURLE_OK) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      t.reply.status = static_cast<std::uint16_t>(code);
      return std::move(t.reply);
    }
    std::string why = t.stop != BodyStop::none
                          ? t.stop_reason
                          : (t.error_text[0] ? fmt::format("{}: {}", curl_easy_strerror(rc), t.error_text)
                                             : std::string(curl_easy_strerror(rc)));
    return failed(t, std::move(why));
  }

  // A transfer that ended before its reply was whole: a body failure once the
  // head arrived, else a transport failure.
  static Outcome failed(Transfer& t, std::string why) {
    if (t.headers_done) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      t.reply.status = static_cast<std::uint16_t>(code);
      t.reply.body_error = std::move(why);
      t.reply.body_stop = t.stop == BodyStop::none ? BodyStop::broken : t.stop;
      return std::move(t.reply);
    }
    return Outcome(tl::unexpect, TransportError{std::move(why)});
  }

  // [api-thread] Waits until the stall limit after the peer's last byte; a byte
  // that came meanwhile moves the deadline instead of re-arming per chunk.
  void watch_stall(Transfer& t) {
    const auto limit = t.request.download->stall_timeout;
    t.stall_timer->expires_at(t.last_byte + limit);
    t.stall_timer->async_wait([weak = weak_from_this(), id = t.id](asio::error_code ec) {
      if (ec) return;  // the transfer ended
      auto self = weak.lock();
      if (!self) return;
      const auto found = self->transfers_.find(id);
      if (found == self->transfers_.end()) return;
      Transfer& tr = *found->second;
      const auto limit_now = tr.request.download->stall_timeout;
      if (std::chrono::steady_clock::now() - tr.last_byte < limit_now) {
        self->watch_stall(tr);
        return;
      }
      auto node = self->transfers_.extract(id);
      curl_multi_remove_handle(self->multi_, tr.easy);
      auto owned = std::move(node.mapped());
      auto outcome = failed(*owned, fmt::format("{} 毫秒沒有收到任何資料", limit_now.count()));
      finish(std::move(owned), std::move(outcome));
    });
  }

  void abort(std::uint64_t id) {
    auto node = transfers_.extract(id);
    if (node.empty()) return;  // finished meanwhile
    curl_multi_remove_handle(multi_, node.mapped()->easy);
    auto t = std::move(node.mapped());
    t->completion->complete(asio::error::operation_aborted, Outcome(tl::unexpect, TransportError{"aborted"}));
  }

  static void finish(std::unique_ptr<Transfer> t, Outcome outcome) {
    t->completion->complete(asio::error_code{}, std::move(outcome));
  }

  asio::io_context& io_;
  ClientConfig config_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::unordered_map<SocketWatch*, std::shared_ptr<SocketWatch>> watches_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::uint64_t next_id_ = 0;
  std::string no_proxy_;
  std::string interface_;
};

Result<Client> Client::make(asio::io_context& io, ClientConfig config) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return fail(curl_easy_strerror(global));
  // The last handle may go on any thread; the multi handle and its sockets belong
  // to the io thread, so the destruction is posted there.
  std::shared_ptr<Impl> impl(new Impl(io, std::move(config)),
                             [&io](Impl* p) { asio::post(io, [p] { delete p; }); });
  if (auto ok = impl->init(); !ok) return tl::unexpected(ok.error());
  return Client(std::move(impl));
}

asio::awaitable<Outcome> Client::send(Request request) const {
  auto impl = impl_;
  // The request rides in the initiation's captures; the initiation and the
  // operation are named before the co_await (see the GCC 12 note in api_thread.h).
  auto initiation = [impl, req = std::move(request)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto completion = std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler), impl->io().get_executor());
    impl->start(std::move(req), std::move(completion), slot);
  };
  auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code, Outcome)>(
      std::move(initiation), asio::use_awaitable);
  Outcome outcome = co_await std::move(operation);
  // A transfer that completed just before the abort reached it (the reply was
  // already in the socket) resumes us as usual; the abort still wins.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) asio::detail::throw_error(asio::error::operation_aborted);
  co_return outcome;
}

const ClientConfig& Client::config() const noexcept { return impl_->config(); }

std::string escape_url_bytes(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 32 || b >= 127) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool credentials_allowed(std::string_view url) {
  auto starts_with_ci = [](std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && header_name_equal(s.substr(0, prefix.size()), prefix);
  };
  if (starts_with_ci(url, "https://")) return true;
  if (!starts_with_ci(url, "http://")) return false;
  std::string_view rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (header_name_equal(host, "localhost")) return true;
  asio::error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

}  // namespace tova::http
