// The loopback redirect's request as any browser or local program may send it:
// any bytes parse without a crash into valid UTF-8 parts without a blank or a
// CRLF, the redirect is only ever the exact path, and every query value reads
// back as valid UTF-8; a value percent-encoded and looked up again is the value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/fuzz/fuzz_support.h"
#include "core/src/text/utf8.h"
#include "engine/src/signin/loopback_http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tova::signin;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const LoopbackRequest r = parse_loopback_request(bytes, 53682);
  TOVA_FUZZ_CHECK(tova::valid_utf8(r.path) && tova::valid_utf8(r.query));
  // Lines end at CRLF only; a lone CR or LF may stand in the target.
  TOVA_FUZZ_CHECK(r.path.find("\r\n") == std::string::npos && r.path.find(' ') == std::string::npos);
  TOVA_FUZZ_CHECK(r.query.find("\r\n") == std::string::npos && r.query.find(' ') == std::string::npos);
  TOVA_FUZZ_CHECK(!is_redirect(r) || r.path == kRedirectPath);

  for (const std::string_view name : {"state", "code", "error", ""}) {
    const auto value = query_param(r.query, name);
    if (value) TOVA_FUZZ_CHECK(tova::valid_utf8(*value));
  }
  // The raw bytes as a query and as a value.
  if (const auto value = query_param(bytes, "state")) TOVA_FUZZ_CHECK(tova::valid_utf8(*value));
  const std::string lossy = tova::utf8_lossy(bytes);
  TOVA_FUZZ_CHECK(query_param("x=1&state=" + percent_encode(lossy), "state") == lossy);
  // Whatever the redirect target, the answer's head ends where it should.
  const std::string redirect = redirect_answer(bytes);
  TOVA_FUZZ_CHECK(redirect.find("\r\n\r\n") == redirect.size() - 4);
  return 0;
}
