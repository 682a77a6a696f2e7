#pragma once

// Files for tests: a private folder, a private folder standing as TMPDIR, the
// bytes of a WAV file with chosen header values, a process out of file
// descriptors, and one short of memory.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tova::test {

// A private folder under the temporary directory, removed with everything in it.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "tova-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::filesystem::path path_;
};

// A private folder that stands as TMPDIR while this lives (a test may point
// TMPDIR elsewhere meanwhile); the TMPDIR before it, or none, comes back after.
class TempTmpdir {
 public:
  TempTmpdir() : folder_("tova-tmpdir") {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder_.path().c_str(), 1);
  }
  ~TempTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TempTmpdir(const TempTmpdir&) = delete;
  TempTmpdir& operator=(const TempTmpdir&) = delete;
  const std::filesystem::path& path() const { return folder_.path(); }
  bool empty() const { return folder_.empty(); }

 private:
  TempFolder folder_;
  std::optional<std::string> old_;
};

// The header values of a WAV file that make_wav writes, the well-formed 16-bit
// stereo 48 kHz PCM by default; each field makes one kind of damage or variant.
struct WavParts {
  std::uint16_t format = 1;
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  std::uint16_t bits = 16;
  // The fmt chunk's length; bytes past the first 16 are zero unless
  // `pcm_sub_format` fills them.
  std::uint32_t fmt_length = 16;
  // The extensible format's extension (24 bytes, needing fmt_length 40) naming
  // PCM as its sub-format.
  bool pcm_sub_format = false;
  // An odd-length LIST chunk, padded, before the fmt chunk.
  bool list_first = false;
  bool data_first = false;
  // The data chunk's length as written, in place of the samples' own.
  std::optional<std::uint32_t> data_claims = std::nullopt;
};

// A WAV file of `p`'s header values whose data chunk holds `samples` (16-bit,
// little-endian, whatever the header says).
inline std::vector<std::uint8_t> make_wav(const WavParts& p, const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> b;
  const auto put = [&](const char* s) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(s[i]));
  };
  const auto u16 = [&](std::uint32_t v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
  };
  const auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const auto fmt = [&] {
    put("fmt ");
    u32(p.fmt_length);
    const std::size_t start = b.size();
    u16(p.format);
    u16(p.channels);
    u32(p.rate);
    u32(p.rate * p.channels * p.bits / 8);
    u16(p.channels * p.bits / 8);
    u16(p.bits);
    if (p.pcm_sub_format) {
      u16(22);      // the extension's length
      u16(p.bits);  // valid bits
      u32(0);       // channel mask
      u16(1);       // the sub-format's first two bytes: PCM
      for (int i = 0; i < 14; ++i) b.push_back(0);
    }
    b.resize(start + p.fmt_length);
  };
  const auto data = [&] {
    put("data");
    u32(p.data_claims.value_or(static_cast<std::uint32_t>(samples.size() * 2)));
    for (const std::int16_t s : samples) u16(static_cast<std::uint16_t>(s));
  };
  put("RIFF");
  u32(0);
  put("WAVE");
  if (p.list_first) {
    put("LIST");
    u32(3);
    for (std::uint8_t v : {1, 2, 3, 0}) b.push_back(v);  // odd length, padded
  }
  if (p.data_first) {
    data();
    fmt();
  } else {
    fmt();
    data();
  }
  return b;
}

// Lowers this process's descriptor limit to its lowest free descriptor, so that
// the next file or socket it opens fails with EMFILE. For a child process only
// (a death test's or a fork's); false when the limit could not be set.
inline bool use_up_descriptors() {
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest_free < 0) return false;
  ::close(lowest_free);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(lowest_free);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Runs `body` in a forked child whose address space is capped at what it uses
// now plus `room` bytes, and returns the child's exit code (body's result; 124 when it threw), or
// 128 + the signal that ended it. A load that would hold gigabytes fails there
// (bad_alloc) instead of taking the machine's memory. Nothing is capped under
// the sanitizers, whose shadow memory needs the address space: those builds
// skip (`capped` false).
inline int run_with_memory_room(std::uint64_t room, const std::function<int()>& body, bool* capped = nullptr) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)room;
  (void)body;
  if (capped != nullptr) *capped = false;
  return 0;
#else
  if (capped != nullptr) *capped = true;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The process's own size, read without allocating (statm's first field).
    char text[64] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
    if (fd >= 0) ::close(fd);
    if (n <= 0) ::_exit(125);
    const std::uint64_t used = std::strtoull(text, nullptr, 10) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{static_cast<rlim_t>(used + room), static_cast<rlim_t>(used + room)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    // Whatever happens, the child ends here: an exception must not go on to
    // run the rest of the test program a second time.
    int code = 124;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

}  // namespace tova::test
