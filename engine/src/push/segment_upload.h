#pragma once

// The "push-upload" thread and the service's storage as a segment destination:
// signed upload forms (credentials) from the API, cached for 30 s and fetched
// ahead while idle, and multipart form posts straight to storage.
//
// Segments go out one at a time in queue order; a failed one is retried after
// 250, 500 and 1000 ms and then dropped, never holding up the broadcast longer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/src/error.h"
#include "core/src/rt/clock.h"
#include "engine/src/api/api.h"
#include "engine/src/api/live_upload.h"
#include "engine/src/push/packager.h"
#include "engine/src/push/segment_uploader.h"

namespace tova {

// A segment name taken apart.
struct InitName {
  std::uint32_t epoch = 0;
  bool operator==(const InitName&) const = default;
};
struct MediaName {
  std::uint32_t epoch = 0;
  std::uint32_t index = 0;
  bool operator==(const MediaName&) const = default;
};
using SegmentName = std::variant<std::monostate, InitName, MediaName>;  // monostate: invalid

// [any-thread] "[.../]EPOCH-init.mp4" or "[.../]EPOCH-INDEX.m4s", numbers decimal
// and unsigned 32-bit (the epoch may carry a leading "+").
[[nodiscard]] SegmentName parse_segment_name(std::string_view name);

// [any-thread] "live/STREAM/s/FILE" when `allowed` allows it: equal to it, or
// starting with it when it ends with "-" (a prefix credential).
[[nodiscard]] std::optional<std::string> segment_object_key(std::string_view allowed, std::string_view stream_id,
                                                            std::string_view name);

// Credentials by (epoch, init or index), fresh for 30 s. Only "push-upload" uses it.
class CredentialCache {
 public:
  static constexpr std::chrono::seconds kFresh{30};

  // A fresh credential of this stream for the segment, if cached.
  [[nodiscard]] std::optional<LiveUpload> find(std::string_view stream_id, const SegmentName& name, Instant now) const;
  // Stores a credential for exactly this segment's key; a prefix credential or
  // one for another key is refused (false). Sweeps other epochs, older media
  // entries of this epoch and stale entries first.
  bool store(std::string_view stream_id, const SegmentName& name, LiveUpload credential, Instant now);
  void forget(const SegmentName& name);
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  // Index: -1 for the init segment.
  using Key = std::pair<std::uint32_t, std::int64_t>;
  std::map<Key, std::pair<LiveUpload, Instant>> entries_;
};

// [any-thread] The multipart/form-data body: the fields in ascending name order,
// then "key", then "file" with the segment's bytes.
[[nodiscard]] std::string form_body(std::string_view boundary, const FormFields& fields, std::string_view object_key,
                                    std::string_view name, Bytes bytes);
// [any-thread] "tovalune-" and 24 lowercase hex digits from the system's random
// source; the process ends with "讀不到系統亂數" when that fails.
[[nodiscard]] std::string form_boundary();

// The pieces of an ApiUploader.
struct ApiUploaderParts {
  Api api;                  // a clone on the push's runtime and task list
  http::Client storage;     // bare: no app headers ever reach the storage
  std::int64_t room_id = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<PushWaits> waits;
  std::chrono::milliseconds pace_gap{100};  // between the chunks of a paced post
};

// Uploads to the service's storage with signed forms.
class ApiUploader final : public SegmentUploader {
 public:
  explicit ApiUploader(ApiUploaderParts parts) : p_(std::move(parts)) {}

  // [push-upload thread] upload_segment.
  [[nodiscard]] Result<void> upload(std::string_view stream_id, std::string_view name, Bytes bytes,
                                    std::chrono::milliseconds pacing) override;
  // [push-upload thread] prefetch_credential: one silent request.
  void prefetch(std::string_view stream_id, std::string_view next_name) override;

  const CredentialCache& cache() const noexcept { return cache_; }

 private:
  ApiResult<LiveUpload> request_credential(const SegmentName& name);
  Result<LiveUpload> obtain_credential(std::string_view stream_id, std::string_view name, const SegmentName& parsed);
  // Waits up to `d` in naps of at most 50 ms; false when the stop flag rose.
  bool wait(std::chrono::milliseconds d);
  bool stopped() const { return p_.stop->load(); }

  ApiUploaderParts p_;
  CredentialCache cache_;
};

// An ApiUploader and the push's own API task list it runs on.
struct ApiDestination {
  std::unique_ptr<ApiUploader> uploader;
  ApiThread tasks;
};

// [control-thread] The push's own "api" runtime list, a 30-s client with the
// engine's default headers for the credential requests (on a clone of `api`) and
// a bare 30-s client for the storage posts. Fails with "開不了 API 執行緒:{}" or
// "建不了 HTTPS 用戶端:{}".
[[nodiscard]] tl::expected<ApiDestination, std::string> make_api_uploader(const Api& api, std::int64_t room_id,
                                                                          std::shared_ptr<std::atomic<bool>> stop,
                                                                          std::shared_ptr<PushWaits> waits,
                                                                          std::chrono::milliseconds pace_gap);

// Everything "push-upload" owns or shares.
struct UploaderRun {
  UploadQueue::Receiver queue;
  std::string stream_id;
  std::unique_ptr<SegmentUploader> uploader;
  std::shared_ptr<Guarded<std::optional<SegmentMark>>> last_uploaded;
  std::shared_ptr<std::atomic<std::size_t>> queued;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<PushWaits> waits;
};

// [push-upload thread] Uploads every queued segment in order until the queue
// closes or the stop flag is seen after a take.
void run_uploader(UploaderRun run);

}  // namespace tova
