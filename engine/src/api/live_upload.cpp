/*
 * Requests the upload form for a room's live segment and converts the form's fields to and from
 * JSON. The blocking entry passes a coroutine to run_blocking, which supplies the Api and
 * generation; the coroutine describes the call and leaves sending, token refresh and error mapping
 * to run_operation. The FormFields codec serves the decoding of the reply.
 */
#include "engine/src/api/live_upload.h"

#include "engine/src/api/run_blocking.h"

// GCC 12 takes Asio's own operator new and delete of coroutine frames for a
// mismatch in the optimised sanitizer build (see frame.h): a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tova {

asio::awaitable<ApiResult<LiveUpload>> issue_live_upload(Api api, std::uint64_t generation, std::int64_t room_id,
                                                         LiveUploadBody body) {
  OperationCall<LiveUpload> call{OperationId::issue_live_upload,
                                 OperationArgs{{std::to_string(room_id)}, {}, json::to_text(body)},
                                 record_decoder<LiveUpload>()};
  ApiResult<LiveUpload> r = co_await run_operation<LiveUpload>(std::move(api), generation, std::move(call));
  co_return r;
}

ApiResult<LiveUpload> issue_live_upload_blocking(const Api& api, std::int64_t room_id, LiveUploadBody body) {
  // Captured by value, so the started work holds no reference to this function's parameters.
  return run_blocking(api, [room_id, body](Api a, std::uint64_t g) -> asio::awaitable<ApiResult<LiveUpload>> {
    ApiResult<LiveUpload> r = co_await issue_live_upload(std::move(a), g, room_id, body);
    co_return r;
  });
}

}  // namespace tova

tova::Result<void> tova::json::Codec<tova::FormFields>::read(Cursor& c, FormFields& v) {
  if (c.kind() != TokenKind::begin_object) return detail::type_error(c, "an object");
  c.advance();
  // Entries from an earlier read must not mix with this object's.
  v.values.clear();
  for (;;) {
    const Token& t = c.peek();
    if (t.kind == TokenKind::end_object) break;
    if (t.kind != TokenKind::key) return detail::type_error(c, "a key");
    std::string name(c.text(t));
    c.advance();
    PathScope scope(c, name);
    std::string value;
    // A value that is not a text fails the whole read, leaving the fields read so far in v.
    if (auto r = read_value(c, value); !r) return r;
    v.values.insert_or_assign(std::move(name), std::move(value));
  }
  c.advance();
  return {};
}

void tova::json::Codec<tova::FormFields>::write(Writer& w, const FormFields& v) { write_value(w, v.values); }
