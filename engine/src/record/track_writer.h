#pragma once

// The writer of a recording: the thread "record" that drains the fourteen track
// rings into one 24-bit 48 kHz WAV file per requested track, keeps the files
// readable while they grow, and at the end cuts them to one length and writes
// their final headers.
//
// File format (all numbers little-endian), a canonical 44-byte header:
//
//   offset size field
//    0      4   "RIFF"
//    4      4   data size + 36 (0xFFFFFFFF once data passes 0xFFFFFFDB)
//    8      4   "WAVE"
//   12      4   "fmt "
//   16      4   16
//   20      2   1 (PCM)
//   22      2   channels (1 or 2)
//   24      4   48000
//   28      4   144000 x channels (bytes per second)
//   32      2   3 x channels (block align)
//   34      2   24 (bits per sample)
//   36      4   "data"
//   40      4   data size (saturating at 0xFFFFFFFF)
//   44      ... samples, 3 bytes each, least significant first, left first

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/src/rt/clock.h"
#include "engine/src/record/record_shared.h"
#include "engine/src/record/record_taps.h"

namespace tova {

// Fixed when the engine context is built and copied at every start.
struct RecordLimits {
  // No file's data chunk grows beyond this: 2^32 - 1 - 36, so the RIFF size
  // (data + 36) still fits its 32 bits.
  std::uint64_t max_file_data_bytes = 0xFFFFFFDBu;
  // A start refuses below 1 GiB free where the folder is (or would be).
  std::uint64_t min_free_bytes = 1073741824u;
  // How often the writer patches the open files' sizes and syncs them: at most
  // this much of a recording is not covered by its headers after a crash.
  std::chrono::nanoseconds header_refresh = std::chrono::seconds(10);
};

// Every file call of the writer. Tests put errors, short writes and stalls in
// here; the engine uses the system's (posix_record_files). Results follow the
// system calls: a count or a descriptor at or above 0, else -errno.
class RecordFiles {
 public:
  virtual ~RecordFiles() = default;
  // Creates `path` exclusively (fails with -EEXIST when it exists), for reading
  // and writing, permission bits 0o666 before the process's mask.
  virtual int create(const std::filesystem::path& path) = 0;
  // Writes at the file position; may write fewer bytes than given.
  virtual long write(int fd, std::span<const std::uint8_t> bytes) = 0;
  // Writes at `offset`, leaving the file position alone; may write fewer.
  virtual long write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) = 0;
  // Forces the file's contents to stable storage.
  virtual int sync(int fd) = 0;
  // Sets the file's length: a shorter file is cut, a longer one grows by a hole
  // that reads as zeros (no data written, none of the disk used until it is).
  virtual int truncate(int fd, std::uint64_t length) = 0;
  // Moves the file position to `offset`; the new position, or -errno.
  virtual long long seek(int fd, std::uint64_t offset) = 0;
  // The file's size on disk.
  virtual long long size(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int unlink(const std::filesystem::path& path) = 0;
};

// [any-thread] The system's file calls (interrupted calls are the caller's to
// repeat).
std::shared_ptr<RecordFiles> posix_record_files();

// Everything the thread "record" is given at start and owns from then on.
struct WriterSetup {
  std::shared_ptr<TrackRings> rings;  // the consumer ends, one per slot
  std::filesystem::path folder;       // the recording folder, made by start
  RecordLimits limits;
  std::shared_ptr<RecordShared> shared;
  std::shared_ptr<RecordFiles> files;
  const Clock* clock = &system_clock();  // the refresh interval's clock
};

// [record-thread] The writer's body: passes at most 20 ms apart (woken early by
// new requests and stop) until a pass that saw the stop flag, or a failure; then
// the files are finished. Never throws: a crash inside is recorded as the
// recording's failure and the files are still finished.
void write_tracks(WriterSetup setup) noexcept;

// [any-thread] The failure of an I/O error `err` (an errno value): disk full for
// ENOSPC and EDQUOT, else a write error naming the system's text.
RecordFailure write_error_reason(int err);

// [any-thread] One sample as 24-bit PCM: limited to -1..1, times 8,388,607,
// rounded half away from zero; not-a-number is 0.
std::int32_t pcm24(float x) noexcept;

// [any-thread] The 44-byte header of a file of `channels` with `data_bytes` of
// samples (the sizes saturate as the table above says).
std::array<std::uint8_t, 44> wav_header(std::uint16_t channels, std::uint64_t data_bytes) noexcept;

}  // namespace tova
