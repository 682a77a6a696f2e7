#include "engine/src/record/track_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/src/text/log_escape.h"

namespace tova {

namespace {

constexpr const char* DISK_FULL = "硬碟滿了,錄音停止;已經錄好的檔案留著";
constexpr const char* SIZE_CAP = "單一錄音檔到 4 GB 上限,錄音停止;已經錄好的檔案留著";
constexpr const char* WRITER_CRASHED = "寫檔執行緒當掉了,錄音停止;已經錄好的檔案留著";

constexpr std::size_t HEADER_BYTES = 44;
// Each file writes through a buffer of this size: a pass's few kilobytes per
// track become one system call every third of a second or so.
constexpr std::size_t WRITE_BUFFER_BYTES = 65536;
// One ring chunk is converted in pieces of at most this many output samples,
// so the conversion buffer stays at its first 24,576 bytes.
constexpr std::size_t CONVERT_SAMPLES = 8192;
// The longest sleep between passes: 20 ms of audio is 1/100 of a ring.
constexpr auto PASS_INTERVAL = std::chrono::milliseconds(20);
// Files after the plain name: "name-2.wav" to "name-100.wav".
constexpr int LAST_NAME_NUMBER = 100;

class PosixFiles final : public RecordFiles {
 public:
  int create(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd < 0 ? -errno : fd;
  }
  long write(int fd, std::span<const std::uint8_t> bytes) override {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    return n < 0 ? -errno : static_cast<long>(n);
  }
  long write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    return n < 0 ? -errno : static_cast<long>(n);
  }
  int sync(int fd) override { return ::fsync(fd) < 0 ? -errno : 0; }
  int truncate(int fd, std::uint64_t length) override {
    return ::ftruncate(fd, static_cast<off_t>(length)) < 0 ? -errno : 0;
  }
  long long seek(int fd, std::uint64_t offset) override {
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    return at < 0 ? -errno : static_cast<long long>(at);
  }
  long long size(int fd) override {
    struct stat st {};
    return ::fstat(fd, &st) < 0 ? -errno : static_cast<long long>(st.st_size);
  }
  int close(int fd) override { return ::close(fd) < 0 ? -errno : 0; }
  int unlink(const std::filesystem::path& path) override { return ::unlink(path.c_str()) < 0 ? -errno : 0; }
};

void put_u16(std::uint8_t* at, std::uint16_t v) noexcept {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* at, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t riff_size(std::uint64_t data_bytes) noexcept {
  return data_bytes > 0xFFFFFFDBu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data_bytes + 36);
}
std::uint32_t data_size(std::uint64_t data_bytes) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes, 0xFFFFFFFFu));
}

std::string error_text(int err) { return std::generic_category().message(err); }

// One open track file behind its write buffer.
struct TrackFile {
  int fd = -1;
  std::filesystem::path path;
  std::vector<std::uint8_t> buffer;  // what is not written yet; at most 64 KiB
  std::uint64_t data_bytes = 0;      // leading silence and samples so far
  std::uint16_t channels = 1;
};

class Writer {
 public:
  explicit Writer(WriterSetup setup) : s_(std::move(setup)), last_refresh_(s_.clock->now()) {
    conversion_.reserve(CONVERT_SAMPLES * 3);
  }

  void run() {
    try {
      while (true) {
        const bool stop = s_.shared->stop_requested.load(std::memory_order_acquire);
        if (!pass(stop) || stop) break;
        (void)s_.shared->wait_for_wake(PASS_INTERVAL);
      }
    } catch (...) {
      fail(RecordFailure{RecordFailureKind::write_error, WRITER_CRASHED});
    }
    finish();
    if (failure_.has_value()) {
      std::fprintf(stderr, "%s\n", fmt::format("錄音寫檔出錯:{}", escape_for_log(failure_->message)).c_str());
      (void)s_.shared->record_failure(*failure_);
      s_.shared->failed.store(true, std::memory_order_release);
    }
  }

 private:
  // One pass; false once the recording failed.
  bool pass(bool stop) {
    RecordShared& shared = *s_.shared;
    for (TrackRequest& r : shared.take_requests()) pending_.push_back(std::move(r));

    std::array<std::size_t, kRecordSlots> available{};
    for (std::size_t slot = 0; slot < kRecordSlots; ++slot) available[slot] = s_.rings->ring(slot).readable() / 2;

    for (auto it = pending_.begin(); it != pending_.end();) {
      const std::size_t slot = it->slot;
      shared.claimed[slot].store(1, std::memory_order_release);
      std::uint16_t channels = 0;
      if (it->channels.has_value()) {
        channels = *it->channels;
      } else if (const std::uint8_t seen = shared.channels[slot].load(std::memory_order_acquire); seen != 0) {
        channels = seen;
      } else if (stop) {
        channels = 1;  // never heard: a mono file of silence
      }
      if (channels == 0) {
        ++it;
        continue;
      }
      const TrackRequest request = std::move(*it);
      it = pending_.erase(it);
      if (!open(request, std::clamp<std::uint16_t>(channels, 1, 2))) return false;
    }

    // The cap is checked before anything is read, so the block that would pass
    // it never reaches the file.
    for (std::size_t slot = 0; slot < kRecordSlots; ++slot) {
      const auto& f = files_[slot];
      if (f && f->data_bytes + available[slot] * f->channels * 3 > s_.limits.max_file_data_bytes) {
        return fail(RecordFailure{RecordFailureKind::write_error, SIZE_CAP});
      }
    }

    for (std::size_t slot = 0; slot < kRecordSlots; ++slot) {
      if (available[slot] == 0) continue;
      rt::SpscRing<float>& ring = s_.rings->ring(slot);
      const std::size_t samples = 2 * available[slot];
      if (files_[slot]) {
        const auto pieces = ring.peek(samples);
        if (!write_samples(*files_[slot], pieces.first) || !write_samples(*files_[slot], pieces.second)) return false;
      } else {
        skipped_[slot] += available[slot];
      }
      (void)ring.discard(samples);
    }

    const Instant now = s_.clock->now();
    if (now - last_refresh_ >= s_.limits.header_refresh) {
      last_refresh_ = now;
      if (!refresh()) return false;
    }
    shared.bytes.store(bytes_, std::memory_order_relaxed);
    return true;
  }

  // Records the first failure; the audio path stops feeding at once. Always
  // false, so a step can end a pass with `return fail(...)`.
  bool fail(RecordFailure f) noexcept {
    if (!failure_.has_value()) failure_ = std::move(f);
    s_.shared->failed.store(true, std::memory_order_release);
    s_.shared->bytes.store(bytes_, std::memory_order_relaxed);
    return false;
  }

  bool open(const TrackRequest& request, std::uint16_t channels) {
    RecordFiles& io = *s_.files;
    TrackFile f;
    f.channels = channels;
    int fd = -EEXIST;
    for (int n = 1; n <= LAST_NAME_NUMBER && fd == -EEXIST; ++n) {
      f.path = s_.folder / (n == 1 ? fmt::format("{}.wav", request.name) : fmt::format("{}-{}.wav", request.name, n));
      do {
        fd = io.create(f.path);
      } while (fd == -EINTR);
    }
    if (fd < 0) {
      if (fd == -ENOSPC || fd == -EDQUOT) return fail(write_error_reason(-fd));
      return fail(RecordFailure{RecordFailureKind::write_error,
                                fmt::format("開不了錄音檔 {}({}),錄音停止;已經錄好的檔案留著", f.path.string(),
                                            error_text(-fd))});
    }
    f.fd = fd;
    f.buffer.reserve(WRITE_BUFFER_BYTES);
    const auto header = wav_header(channels, 0);
    f.buffer.assign(header.begin(), header.end());

    const std::uint64_t silence = skipped_[request.slot] * channels * 3;
    const auto drop_file = [&] {
      (void)io.close(f.fd);
      (void)io.unlink(f.path);
    };
    if (silence > s_.limits.max_file_data_bytes) {
      drop_file();
      return fail(RecordFailure{RecordFailureKind::write_error, SIZE_CAP});
    }
    // The silence in front of a late track is a hole: the file grows past it
    // at once, and it reads as zeros, which 24-bit PCM plays as silence.
    // Writing it would take one pass as long as the disk needs for hours of
    // zeros (gigabytes for a member joining late), while the rings of every
    // track overflow; a member never heard would cost as much during stop.
    if (silence > 0) {
      try {
        int err = flush(f);  // the header, at the start
        if (err == 0) {
          int r = 0;
          do {
            r = io.truncate(f.fd, HEADER_BYTES + silence);
          } while (r == -EINTR);
          err = -r;
        }
        if (err == 0) {
          long long at = 0;
          do {
            at = io.seek(f.fd, HEADER_BYTES + silence);
          } while (at == -EINTR);
          if (at < 0) err = static_cast<int>(-at);
        }
        if (err != 0) {
          drop_file();
          return fail(write_error_reason(err));
        }
      } catch (...) {
        drop_file();  // a file without its silence is nobody's
        throw;
      }
    }
    f.data_bytes = silence;
    bytes_ += HEADER_BYTES + silence;
    s_.shared->files.fetch_add(1, std::memory_order_relaxed);
    files_[request.slot] = std::move(f);
    return true;
  }

  // Converts interleaved stereo frames to the file's samples and writes them.
  bool write_samples(TrackFile& f, std::span<const float> frames) {
    const std::size_t per_piece = f.channels == 2 ? CONVERT_SAMPLES : 2 * CONVERT_SAMPLES;
    for (std::size_t at = 0; at < frames.size(); at += per_piece) {
      const std::span<const float> piece = frames.subspan(at, std::min(per_piece, frames.size() - at));
      conversion_.clear();
      const auto put = [&](float x) {
        const std::int32_t v = pcm24(x);
        conversion_.push_back(static_cast<std::uint8_t>(v));
        conversion_.push_back(static_cast<std::uint8_t>(v >> 8));
        conversion_.push_back(static_cast<std::uint8_t>(v >> 16));
      };
      if (f.channels == 2) {
        for (const float x : piece) put(x);
      } else {
        for (std::size_t i = 0; i + 1 < piece.size(); i += 2) put((piece[i] + piece[i + 1]) * 0.5f);
      }
      if (const int err = buffered(f, conversion_); err != 0) return fail(write_error_reason(err));
      f.data_bytes += conversion_.size();
      bytes_ += conversion_.size();
    }
    return true;
  }

  // Appends to the file's buffer, writing it out whenever it fills; 0 or errno.
  int buffered(TrackFile& f, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), WRITE_BUFFER_BYTES - f.buffer.size());
      f.buffer.insert(f.buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (f.buffer.size() == WRITE_BUFFER_BYTES) {
        if (const int err = flush(f); err != 0) return err;
      }
    }
    return 0;
  }

  // Writes the whole buffer (a short write goes on with the rest); 0 or errno.
  int flush(TrackFile& f) {
    std::size_t done = 0;
    while (done < f.buffer.size()) {
      const long n = s_.files->write(f.fd, std::span<const std::uint8_t>(f.buffer).subspan(done));
      if (n == -EINTR) continue;
      if (n < 0) {
        f.buffer.erase(f.buffer.begin(), f.buffer.begin() + static_cast<std::ptrdiff_t>(done));
        return static_cast<int>(-n);
      }
      // A regular file that takes nothing without an error has no room left.
      if (n == 0) return ENOSPC;
      done += static_cast<std::size_t>(n);
    }
    f.buffer.clear();
    return 0;
  }

  int write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
      const long n = s_.files->write_at(fd, bytes, offset);
      if (n == -EINTR) continue;
      if (n < 0) return static_cast<int>(-n);
      if (n == 0) return ENOSPC;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return 0;
  }

  // fsync, repeated while it is interrupted (the full sync of the platform).
  int sync(int fd) {
    int r = 0;
    do {
      r = s_.files->sync(fd);
    } while (r == -EINTR);
    return r < 0 ? -r : 0;
  }

  int write_sizes(const TrackFile& f, std::uint64_t data_bytes) {
    std::array<std::uint8_t, 4> riff{};
    std::array<std::uint8_t, 4> data{};
    put_u32(riff.data(), riff_size(data_bytes));
    put_u32(data.data(), data_size(data_bytes));
    if (const int err = write_all_at(f.fd, riff, 4); err != 0) return err;
    return write_all_at(f.fd, data, 40);
  }

  // Every open file becomes a valid WAV file of its present length on disk.
  bool refresh() {
    for (auto& f : files_) {
      if (!f) continue;
      int err = flush(*f);
      if (err == 0) err = write_sizes(*f, f->data_bytes);
      if (err == 0) err = sync(f->fd);
      if (err != 0) return fail(write_error_reason(err));
    }
    return true;
  }

  // Cuts every file to the shortest one's frames and writes its final header.
  // Each file is handled on its own: whatever goes wrong with one (an error, a
  // crash inside), the others are still finished.
  void finish() {
    RecordFiles& io = *s_.files;
    std::array<std::optional<std::uint64_t>, kRecordSlots> frames{};
    for (std::size_t slot = 0; slot < kRecordSlots; ++slot) {
      auto& f = files_[slot];
      if (!f) continue;
      try {
        if (const int err = flush(*f); err != 0) (void)fail(write_error_reason(err));
        const long long size = io.size(f->fd);
        // A file whose size cannot be read is left as it is: guessing would cut
        // the other files, or this one, short.
        if (size < 0) continue;
        frames[slot] = size < static_cast<long long>(HEADER_BYTES)
                           ? 0
                           : (static_cast<std::uint64_t>(size) - HEADER_BYTES) / (3u * f->channels);
      } catch (...) {
        (void)fail(RecordFailure{RecordFailureKind::write_error, WRITER_CRASHED});
      }
    }
    std::optional<std::uint64_t> shortest;
    for (const auto& n : frames) {
      if (n && (!shortest || *n < *shortest)) shortest = *n;
    }
    for (std::size_t slot = 0; slot < kRecordSlots; ++slot) {
      auto& f = files_[slot];
      if (!f) continue;
      try {
        if (frames[slot] && shortest) {
          const std::uint64_t data = *shortest * 3u * f->channels;
          int err = io.truncate(f->fd, HEADER_BYTES + data);
          if (err < 0) {
            err = -err;
          } else {
            const auto header = wav_header(f->channels, data);
            err = write_all_at(f->fd, header, 0);
            if (err == 0) err = sync(f->fd);
          }
          if (err != 0) (void)fail(write_error_reason(err));
        }
      } catch (...) {
        (void)fail(RecordFailure{RecordFailureKind::write_error, WRITER_CRASHED});
      }
      try {
        (void)io.close(f->fd);
      } catch (...) {
        (void)fail(RecordFailure{RecordFailureKind::write_error, WRITER_CRASHED});
      }
      f.reset();
    }
  }

  WriterSetup s_;
  std::array<std::optional<TrackFile>, kRecordSlots> files_;
  std::array<std::uint64_t, kRecordSlots> skipped_{};
  std::vector<TrackRequest> pending_;
  std::vector<std::uint8_t> conversion_;
  std::uint64_t bytes_ = 0;
  Instant last_refresh_;
  std::optional<RecordFailure> failure_;
};

}  // namespace

std::shared_ptr<RecordFiles> posix_record_files() {
  static const auto files = std::make_shared<PosixFiles>();
  return files;
}

void write_tracks(WriterSetup setup) noexcept {
  const std::shared_ptr<RecordShared> shared = setup.shared;
  try {
    Writer writer(std::move(setup));
    writer.run();
  } catch (...) {
    // Only the writer's own first allocation can end here, before any file.
    (void)shared->record_failure(RecordFailure{RecordFailureKind::write_error, WRITER_CRASHED});
    shared->failed.store(true, std::memory_order_release);
  }
}

RecordFailure write_error_reason(int err) {
  if (err == ENOSPC || err == EDQUOT) return RecordFailure{RecordFailureKind::disk_full, DISK_FULL};
  return RecordFailure{RecordFailureKind::write_error,
                       fmt::format("寫不進錄音檔({}),錄音停止;已經錄好的檔案留著", error_text(err))};
}

std::int32_t pcm24(float x) noexcept {
  if (std::isnan(x)) return 0;
  const double limited = std::clamp(static_cast<double>(x), -1.0, 1.0);
  return static_cast<std::int32_t>(std::round(limited * 8388607.0));
}

std::array<std::uint8_t, 44> wav_header(std::uint16_t channels, std::uint64_t data_bytes) noexcept {
  std::array<std::uint8_t, 44> h{};
  const auto id = [&](std::size_t at, const char* text) { std::copy_n(text, 4, h.begin() + static_cast<long>(at)); };
  id(0, "RIFF");
  put_u32(&h[4], riff_size(data_bytes));
  id(8, "WAVE");
  id(12, "fmt ");
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], channels);
  put_u32(&h[24], 48000);
  put_u32(&h[28], 144000u * channels);
  put_u16(&h[32], static_cast<std::uint16_t>(3 * channels));
  put_u16(&h[34], 24);
  id(36, "data");
  put_u32(&h[40], data_size(data_bytes));
  return h;
}

}  // namespace tova
