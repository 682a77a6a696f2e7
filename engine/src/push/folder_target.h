#pragma once

// The live folder: a development stand-in for the broadcast's storage, set with
// TOVALUNE_LIVE_DIR. Every object is written as a file at
// LIVE_FOLDER/live/STREAM/KEY, mirroring the storage's layout, so a broadcast can
// be made and inspected without the service.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "engine/src/push/segment_uploader.h"

namespace tova {

class FolderTarget final : public SegmentUploader {
 public:
  // [any-thread] Owns its copy of the folder; nothing is created until the first
  // object.
  explicit FolderTarget(std::filesystem::path live_folder) : live_folder_(std::move(live_folder)) {}

  // [push-upload thread] put(); the pacing is for network uploads and ignored.
  [[nodiscard]] Result<void> upload(std::string_view stream_id, std::string_view name, Bytes bytes,
                                    std::chrono::milliseconds pacing) override;
  // [push-upload thread] Nothing to get ready.
  void prefetch(std::string_view, std::string_view) override {}

  // [push-upload thread] Writes `bytes` to LIVE_FOLDER/live/STREAM/KEY: missing
  // folders are made (mode 0777 less the umask), the bytes go to ".FILE.tmp"
  // beside the final name and are renamed over it, so a reader sees either the
  // previous whole object or the new one, never part of one. A failed rename
  // leaves the temporary file, which the next store of the key writes over.
  //
  // The stream id and every "/"-separated component of the key must be a plain
  // name (not empty, ".", ".." and without NUL; the key not absolute): both come
  // from the room, and "../x" would write outside the live folder. Such a name
  // fails with "檔名不對:{}" before anything is written. Nothing is logged or
  // retried here; the push decides.
  [[nodiscard]] Result<void> put(std::string_view stream_id, std::string_view key, Bytes bytes) const;

  const std::filesystem::path& live_folder() const noexcept { return live_folder_; }

 private:
  std::filesystem::path live_folder_;
};

}  // namespace tova
