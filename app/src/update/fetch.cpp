#include <charconv>
#include <cstdint>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/src/update/updater.h"
#include "engine/src/http/http_client.h"

namespace tova::app::update {
namespace {

// The body's length as the head tells it: a Content-Length of digits alone,
// and no transfer coding (which would make the length meaningless).
std::optional<std::uint64_t> body_length(const http::Headers& headers) {
  if (http::find_header(headers, "Transfer-Encoding") != nullptr) return std::nullopt;
  const std::string* length = http::find_header(headers, "Content-Length");
  if (length == nullptr || length->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = length->data() + length->size();
  const auto [at, error] = std::from_chars(length->data(), end, value);
  if (error != std::errc{} || at != end) return std::nullopt;
  return value;
}

}  // namespace

Fetch https_fetch(FetchOptions options) {
  return [options = std::move(options)](const std::string& url, std::size_t max_bytes,
                                        const ProgressSink& progress) -> Result<std::string> {
    // Redirects are held to https by the client; the first address is ours to check.
    if (!url.starts_with("https://")) return fail("位址不是 https:" + url);
    asio::io_context io;
    http::ClientConfig config;
    config.ca_file = options.ca_file;
    auto client = http::Client::make(io, std::move(config));
    if (!client) return tl::unexpected(client.error());

    std::string body;
    http::Request request;
    request.url = http::escape_url_bytes(url);
    http::Download download;
    std::optional<std::uint64_t> total;
    download.head = [&total](const http::Headers& headers) { total = body_length(headers); };
    download.sink = [&body, &total, &progress](std::string_view chunk, std::string&) {
      body.append(chunk);
      if (progress) progress(FetchProgress{body.size(), total});
      return true;
    };
    download.max_bytes = max_bytes;
    download.connect_timeout = options.connect_timeout;
    download.stall_timeout = options.stall_timeout;
    request.download = std::move(download);

    std::optional<http::Outcome> outcome;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome = co_await client->send(std::move(request)); }, asio::detached);
    io.run();
    // The client's last handle posts its teardown (the connection, its
    // descriptors) to `io`: run it before `io` goes, or every check leaves a
    // connection open.
    client = tl::unexpected(Error("released"));
    io.restart();
    io.run();
    if (!outcome) return fail("連線中斷");
    if (!*outcome) return fail(outcome->error().message);
    const http::Reply& reply = **outcome;
    if (reply.status < 200 || reply.status >= 300) {
      return fail("伺服器回應 " + std::to_string(reply.status));
    }
    if (reply.body_error) return fail("下載中斷:" + *reply.body_error);
    return body;
  };
}

}  // namespace tova::app::update
