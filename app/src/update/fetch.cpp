#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/src/update/updater.h"
#include "engine/src/http/http_client.h"

namespace tova::app::update {

Fetch https_fetch(std::string ca_file) {
  return [ca_file = std::move(ca_file)](const std::string& url, std::size_t max_bytes) -> Result<std::string> {
    if (!url.starts_with("https://")) return fail("位址不是 https:" + url);
    asio::io_context io;
    http::ClientConfig config;
    config.ca_file = ca_file;
    config.max_body_bytes = max_bytes;
    config.timeout = std::chrono::minutes(10);
    auto client = http::Client::make(io, std::move(config));
    if (!client) return tl::unexpected(client.error());
    std::optional<http::Outcome> outcome;
    http::Request request;
    request.url = url;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome = co_await client->send(std::move(request)); }, asio::detached);
    io.run();
    if (!outcome) return fail("連線中斷");
    if (!*outcome) return fail((*outcome).error().message);
    if ((*outcome)->body_error) return fail("下載中斷:" + *(*outcome)->body_error);
    if ((*outcome)->status != 200) return fail("伺服器回應 " + std::to_string((*outcome)->status));
    return std::move((*outcome)->body);
  };
}

}  // namespace tova::app::update
