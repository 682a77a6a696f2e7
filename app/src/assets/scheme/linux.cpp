#include "app/src/assets/scheme/scheme.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <libsoup/soup.h>

#include "app/src/assets/serve.h"
#include "app/src/context/context.h"

namespace tova::app {

namespace {

// WebKit calls this on the main thread for each request, and each gets its answer
// before the call returns: decompressing even the largest page file takes a few
// milliseconds (app/bench), under half a frame, and only while the page loads.
// A damaged file (500) is logged on standard error, the shell's log.
void answer_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* table = static_cast<const AssetTable*>(user_data);
  const AppContext& context = generate_context();
  AssetResponse answer = serve_asset(*table, context.scheme, context.host, webkit_uri_scheme_request_get_uri(request));
  if (answer.status == 500) {
    std::fprintf(stderr, "app scheme: %s\n", answer.error.c_str());
  }

  // The body's buffer moves into a GBytes, which frees it when WebKit has read it.
  // GLib calls the free function with the user data, not the data: the buffer
  // goes in as both. (An empty body has no buffer: GLib takes null, size 0.)
  const std::size_t size = answer.body.size();
  std::uint8_t* buffer = answer.body.release();
  GBytes* bytes = g_bytes_new_with_free_func(buffer, size, &std::free, buffer);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  g_object_unref(stream);

  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!answer.content_type.empty()) {
    const std::string type(answer.content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
  }
  // The response takes the headers.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const AssetTable& table) {
  const AppContext& app = generate_context();
  const std::string scheme(app.scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &answer_request,
                                         const_cast<AssetTable*>(&table), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
}

}  // namespace tova::app
