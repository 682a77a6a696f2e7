/*
 * Checks an address against the app's origin, then looks up its path and decompresses the file
 * found. Each mismatch returns the same empty 404, so only a stored file that fails to decompress
 * gives a 500 with its reason.
 */
#include "app/src/assets/serve.h"

#include <memory>
#include <string>

#include <glib.h>

namespace tova::app {

namespace {

AssetResponse not_found() { return AssetResponse{}; }

}  // namespace

AssetResponse serve_asset(const AssetTable& table, std::string_view scheme, std::string_view host,
                          std::string_view uri) {
  // g_uri_parse needs a terminated string, which a string_view does not promise.
  const std::string text(uri);
  // Parsed the standard way: a hand-made split would read
  // "tovalune://localhost@evil/..." or "...%2F.." differently from the engine.
  std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr),
                                                       &g_uri_unref);
  if (!parsed) return not_found();
  const char* parsed_scheme = g_uri_get_scheme(parsed.get());
  const char* parsed_host = g_uri_get_host(parsed.get());
  // GLib lowers the scheme while parsing but not the host, so `scheme` must be passed in lower
  // case.
  if (parsed_scheme == nullptr || parsed_scheme != scheme) return not_found();
  if (parsed_host == nullptr || parsed_host != host) return not_found();
  if (g_uri_get_userinfo(parsed.get()) != nullptr || g_uri_get_port(parsed.get()) != -1) return not_found();

  // A view into memory that `parsed` owns, so it must not outlive it.
  const std::string_view key = g_uri_get_path(parsed.get());
  const AssetEntry* entry = find_asset(table, key);
  if (entry == nullptr) return not_found();
  auto body = decompress_asset(*entry);
  if (!body) {
    AssetResponse failed;
    failed.status = 500;
    failed.error = body.error().message;
    return failed;
  }
  AssetResponse ok;
  ok.status = 200;
  ok.content_type = content_type_for(entry->key);
  ok.body = std::move(*body);
  return ok;
}

}  // namespace tova::app
