#pragma once

// Recordings for tests: a private folder to record into, and a real start into
// it with the free-space check out of the way.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "engine/src/context/engine_context.h"
#include "engine/src/record/recorder.h"
#include "engine/tests/file_test_support.h"

namespace tova::test {

// A private folder for the recordings, removed with everything in it.
struct RecordDir : TempFolder {
  RecordDir() : TempFolder("tova-record") {}
};

// Starts a recording of `plan` in `dir` (any free space will do); the test fails
// when the start is refused.
inline void start_test_recording(EngineContext& ctx, const std::filesystem::path& dir, const RecordPlan& plan = {},
                                 const std::optional<RoomView>& view = std::nullopt, bool stereo = false) {
  ctx.recorder.limits.with([](RecordLimits& l) { l.min_free_bytes = 0; });
  const std::optional<std::string> refused = start_recording(ctx, dir.string(), plan, "Me", stereo, view);
  EXPECT_EQ(refused, std::nullopt);
}

// The system's file calls with faults put in. Before each call `fault` is asked
// with the call and the file's path: 0 goes ahead, an errno value fails the call
// with it; it may also wait (a stalled disk) or throw (a crash). A short write is
// asked for by `short_writes`: every write takes at most that many bytes.
class FaultyFiles final : public RecordFiles {
 public:
  enum class Call { create, write, write_at, sync, truncate, seek, size, close, unlink };
  using Fault = std::function<int(Call, const std::filesystem::path&)>;

  explicit FaultyFiles(Fault f = {}) : fault_(std::move(f)) {}
  std::size_t short_writes = 0;

  int create(const std::filesystem::path& path) override {
    if (const int err = ask(Call::create, path)) return -err;
    const int fd = real_->create(path);
    if (fd >= 0) {
      const std::lock_guard lock(mutex_);
      paths_[fd] = path;
    }
    return fd;
  }
  long write(int fd, std::span<const std::uint8_t> bytes) override {
    if (const int err = ask(Call::write, path_of(fd))) return -err;
    if (short_writes != 0 && bytes.size() > short_writes) bytes = bytes.first(short_writes);
    return real_->write(fd, bytes);
  }
  long write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
    if (const int err = ask(Call::write_at, path_of(fd))) return -err;
    return real_->write_at(fd, bytes, offset);
  }
  int sync(int fd) override {
    if (const int err = ask(Call::sync, path_of(fd))) return -err;
    return real_->sync(fd);
  }
  int truncate(int fd, std::uint64_t length) override {
    if (const int err = ask(Call::truncate, path_of(fd))) return -err;
    return real_->truncate(fd, length);
  }
  long long seek(int fd, std::uint64_t offset) override {
    if (const int err = ask(Call::seek, path_of(fd))) return -err;
    return real_->seek(fd, offset);
  }
  long long size(int fd) override {
    if (const int err = ask(Call::size, path_of(fd))) return -err;
    return real_->size(fd);
  }
  int close(int fd) override {
    const std::filesystem::path path = path_of(fd);
    // The descriptor is closed whatever the answer, as the system does.
    const int err = ask(Call::close, path);
    const int r = real_->close(fd);
    return err != 0 ? -err : r;
  }
  int unlink(const std::filesystem::path& path) override {
    if (const int err = ask(Call::unlink, path)) return -err;
    return real_->unlink(path);
  }

 private:
  int ask(Call c, const std::filesystem::path& path) { return fault_ ? fault_(c, path) : 0; }
  std::filesystem::path path_of(int fd) {
    const std::lock_guard lock(mutex_);
    const auto it = paths_.find(fd);
    return it == paths_.end() ? std::filesystem::path() : it->second;
  }

  Fault fault_;
  std::shared_ptr<RecordFiles> real_ = posix_record_files();
  std::mutex mutex_;
  std::map<int, std::filesystem::path> paths_;
};

}  // namespace tova::test
