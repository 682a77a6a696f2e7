#pragma once

// Signed upload forms for the live broadcast's segment files.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/src/api/api.h"
#include "engine/src/api/date_time.h"
#include "engine/src/api/frame.h"

namespace tova {

// The form's fields: a JSON object of texts. A name given twice keeps its last
// value (the storage service would see one field either way).
struct FormFields {
  std::map<std::string, std::string> values;  // posted in ascending order of name
  bool operator==(const FormFields&) const = default;
};

struct LiveUpload {
  UtcTime expires_at;
  FormFields fields;
  std::string key_prefix;
  std::string url;
  bool operator==(const LiveUpload&) const = default;
  static auto json_fields() {
    using namespace json;
    return json::fields(field("expires_at", &LiveUpload::expires_at), field("fields", &LiveUpload::fields),
                  field("key_prefix", &LiveUpload::key_prefix), field("url", &LiveUpload::url));
  }
};

// The body: the keys only when given; {"init":true} for the initialisation
// segment, {"seq":n} for media segment n.
struct LiveUploadBody {
  std::optional<bool> init;
  std::optional<std::int64_t> seq;
  static auto json_fields() {
    using namespace json;
    return fields(field("init", &LiveUploadBody::init), field("seq", &LiveUploadBody::seq));
  }
};

// [api-thread] POST /v1/rooms/{id}/live/uploads through the frame.
asio::awaitable<ApiResult<LiveUpload>> issue_live_upload(Api api, std::uint64_t generation, std::int64_t room_id,
                                                         LiveUploadBody body);

// [any-thread, never the "api" thread; blocks] The upload-form job.
[[nodiscard]] ApiResult<LiveUpload> issue_live_upload_blocking(const Api& api, std::int64_t room_id, LiveUploadBody body);

}  // namespace tova

template <>
struct tova::json::Codec<tova::FormFields> {
  static Result<void> read(Cursor& c, FormFields& v);
  static void write(Writer& w, const FormFields& v);
};
