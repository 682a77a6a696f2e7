#pragma once

// The HTTP(S) client of the "api" runtime: libcurl's multi interface driven by the
// runtime's io_context (curl's socket and timer callbacks become Asio waits), so
// any number of transfers run at once on the one "api" thread.
//
// A Client is a cheap, copyable handle. Copies share one curl multi handle and
// with it one cache of kept-alive connections; distinct clients never share
// connections. Its transfers run, and it must be used, only on the thread that
// runs its io_context.
//
// What it sends is exactly the request's headers plus the client's default
// headers (a request header of the same name wins), plus what HTTP itself needs
// (Host, Content-Length): curl's own Accept, Expect and form Content-Type are
// suppressed. TLS peers are always verified; redirects are never followed; curl's
// verbose mode stays off, so no header (and no token) reaches a log.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include "core/src/error.h"
#include "engine/src/http/http_types.h"

namespace tova::http {

struct ClientConfig {
  Headers default_headers;                      // sent with every request
  std::chrono::milliseconds timeout{10'000};    // whole exchange: connect, send, read all
  std::optional<asio::ip::address> local_address;  // bind outgoing connections here
  // Replies above this size are refused while they arrive. The service's records
  // are a few kilobytes; 8 MiB leaves room for any list it may return.
  std::size_t max_body_bytes = 8u << 20;
  // Trusted root certificates (a PEM file) in place of the system's; empty for the
  // system's. Peer and name verification stay on either way.
  std::string ca_file;
  // What waits out the gap before each chunk of a paced body (Request::pace_steps):
  // called on the client's thread, from inside the transfer, with the gap and the
  // resumption. It must return at once; `resume` may then be called once, from any
  // thread, when the gap has passed (never: the transfer runs into its time limit).
  // Empty: an Asio timer on the client's io_context.
  std::function<void(std::chrono::milliseconds gap, std::function<void()> resume)> pace_wait;
};

class Client {
 public:
  // [any-thread] Makes a client whose transfers run on `io`. Fails with the HTTP
  // library's description.
  [[nodiscard]] static Result<Client> make(asio::io_context& io, ClientConfig config);

  // [api-thread] Sends `request` and waits for the whole reply. An abort of the
  // awaiting task stops the transfer and fails the await with operation_aborted.
  asio::awaitable<Outcome> send(Request request) const;

  // [any-thread]
  [[nodiscard]] const ClientConfig& config() const noexcept;

  // [any-thread] True when both handles share one connection cache.
  [[nodiscard]] bool same_as(const Client& other) const noexcept { return impl_ == other.impl_; }

  class Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// [any-thread] Percent-encodes the bytes that may not stand in a URL as they are
// (0 to 32, 127 and above) and leaves every other byte, '%' included, alone.
[[nodiscard]] std::string escape_url_bytes(std::string_view url);

// [any-thread] True when `url` is https, or http to a loopback host (localhost,
// 127.0.0.0/8, ::1): the only places a credential may be sent.
[[nodiscard]] bool credentials_allowed(std::string_view url);

}  // namespace tova::http
