#include "engine/src/pgm/pgm_load.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/process/spawn.h"
#include "engine/src/threads/engine_thread.h"

namespace tova {

std::string pgm_too_large_error() { return fmt::format("檔案太大(最多 {} MB)", 400); }

std::string unreadable_file_error(std::string_view path, std::string_view system_error) {
  return fmt::format("讀不到「{}」:{}", path, system_error);
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Decodes one UTF-8 character at `i`; an invalid sequence is one byte of U+FFFD.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  char32_t cp = 0;
  if (c < 0x80) {
    ++i;
    return c;
  }
  if ((c & 0xE0) == 0xC0) {
    n = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
  if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text.has_value() || std::all_of(text->begin(), text->end(), is_space)) return std::nullopt;
  return text;
}

std::string file_name_string(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  return strip_control_chars(name, name.size());
}

std::string strip_control_chars(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < limit;) {
    const char32_t c = next_char(text, i);
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

std::string pgm_title(const std::optional<std::string>& name, const std::filesystem::path& path) {
  constexpr std::size_t TITLE_CHARACTERS = 80;
  const std::optional<std::string> given = non_empty_trimmed(name);
  return strip_control_chars(given.has_value() ? *given : file_name_string(path), TITLE_CHARACTERS);
}

std::string pgm_temp_extension(std::string_view title) {
  const std::size_t dot = title.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos) {
    for (const char c : title.substr(dot + 1)) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (alnum) ext += c;
      if (ext.size() == 5) break;
    }
  }
  return ext.empty() ? std::string("audio") : ext;
}

// ---------------------------------------------------------------------------
// Loudness.

namespace {

// One biquad in direct form I, coefficients normalised to a0 = 1.
struct Biquad {
  double b0, b1, b2, a1, a2;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double run(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// The K-weighting of ITU-R BS.1770 at 48 kHz: the high shelf of the head's
// acoustics, then the RLB high-pass.
Biquad pre_filter() { return Biquad{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585}; }
Biquad rlb_filter() { return Biquad{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621}; }

constexpr std::size_t SUB_BLOCK = 4800;  // 100 ms
constexpr double BLOCK_SAMPLES = 4.0 * SUB_BLOCK;

}  // namespace

std::optional<double> integrated_loudness(const PcmClip& clip) {
  const std::size_t channels = clip.channels == 0 ? 1 : clip.channels;
  const std::size_t frames = clip.samples.size() / channels;
  const std::size_t subs = frames / SUB_BLOCK;
  if (subs < 4) return std::nullopt;
  // Squared K-weighted sums per sub-block and channel (a mono clip: its channel twice).
  std::vector<double> sums(subs, 0.0);
  for (std::size_t c = 0; c < std::min<std::size_t>(channels, 2); ++c) {
    Biquad a = pre_filter();
    Biquad b = rlb_filter();
    for (std::size_t s = 0; s < subs; ++s) {
      double sum = 0;
      for (std::size_t f = s * SUB_BLOCK; f < (s + 1) * SUB_BLOCK; ++f) {
        const double y = b.run(a.run(clip.samples[f * channels + c] / 32767.0));
        sum += y * y;
      }
      sums[s] += channels == 1 ? 2 * sum : sum;
    }
  }
  std::vector<double> z(subs - 3);
  for (std::size_t k = 0; k + 3 < subs; ++k) z[k] = (sums[k] + sums[k + 1] + sums[k + 2] + sums[k + 3]) / BLOCK_SAMPLES;
  const auto loudness = [](double v) { return 10.0 * std::log10(v) - 0.691; };
  const auto gated_mean = [&](double gate) -> std::optional<double> {
    double total = 0;
    std::size_t n = 0;
    for (const double v : z) {
      if (v > 0 && loudness(v) > gate) {
        total += v;
        ++n;
      }
    }
    if (n == 0) return std::nullopt;
    return total / static_cast<double>(n);
  };
  const std::optional<double> absolute = gated_mean(-70.0);
  if (!absolute.has_value()) return std::nullopt;
  const double relative = loudness(*absolute) - 10.0;
  const std::optional<double> second = gated_mean(std::max(relative, -70.0));
  if (!second.has_value()) return std::nullopt;
  return loudness(*second);
}

float pgm_gain_for(std::optional<double> loudness, double peak) {
  if (!loudness.has_value()) return 1.0f;
  double g = std::pow(10.0, std::min(-30.0 - *loudness, 12.0) / 20.0);
  // A boost stops where the peak reaches 0.891 (about -1 dBFS), and never turns
  // into a cut; a cut has no limit.
  if (peak > 0 && g > 1) g = std::min(g, std::max(0.891 / peak, 1.0));
  return static_cast<float>(g);
}

float pgm_gain(const PcmClip& clip) {
  int peak = 0;
  for (const std::int16_t s : clip.samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return pgm_gain_for(integrated_loudness(clip), peak / 32767.0);
}

// ---------------------------------------------------------------------------
// Conversion.

namespace {

std::string system_text(int error) { return std::strerror(error); }

// A private folder for one conversion, emptied and removed when it goes.
class PrivateFolder {
 public:
  static std::optional<PrivateFolder> make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string pattern = base + "/tovalune-pgm-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;  // mkdtemp makes it 0700
    return PrivateFolder(std::move(pattern));
  }
  PrivateFolder(PrivateFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // Whatever the converter left there too; the folder is ours alone.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

bool write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

enum class RunOutcome { exited_zero, failed, not_started, timed_out };

// Waits for `pid` until `limit` has passed; kills and reaps it then.
RunOutcome wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return RunOutcome::failed;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (pidfd >= 0) ::close(pidfd);
      return RunOutcome::timed_out;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<std::int64_t>(left.count(), 10) * 1000));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? RunOutcome::exited_zero : RunOutcome::failed;
}

// Runs `program` with `args`, standard streams on the null device (its output
// into `output` when one is given) and no descriptor of the engine beyond them.
// The engine blocks or ignores some signals on its threads; the child starts
// with the defaults, so SIGKILL aside a stuck one can also be stopped.
RunOutcome run_converter(const std::filesystem::path& program, std::chrono::milliseconds limit,
                         const std::vector<std::string>& args, int output = -1) {
  ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.input = ChildStream::null_device();
  spec.output = output >= 0 ? ChildStream::descriptor(output) : ChildStream::null_device();
  spec.errors = ChildStream::null_device();
  const auto pid = spawn_process(spec);
  if (!pid) return RunOutcome::not_started;
  return wait_for(*pid, limit);
}

// The whitelists keep ffmpeg and ffprobe to local files and plain audio
// containers (an HLS or concat list would otherwise read other local files).
constexpr const char* AUDIO_FORMATS = "mp3,mov,flac,wav,ogg,matroska,aac,aiff,caf,w64";

// The channels of the input's first audio stream as the prober reads them; none
// when it cannot tell, and the conversion then goes ahead as it would without
// the answer, with the converter the judge of the file.
std::optional<unsigned> probe_channels(const PgmConverter& converter, const std::filesystem::path& folder,
                                       const std::filesystem::path& in) {
  const std::filesystem::path answer = folder / "channels.txt";
  const int fd = ::open(answer.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  const std::vector<std::string> args = {"-v", "error", "-protocol_whitelist", "file", "-format_whitelist",
                                         AUDIO_FORMATS, "-select_streams", "a:0", "-show_entries",
                                         "stream=channels", "-of", "csv=p=0", "file:" + in.string()};
  std::optional<unsigned> channels;
  if (run_converter(converter.prober, converter.limit, args, fd) == RunOutcome::exited_zero) {
    char text[32] = {};
    ssize_t n = 0;
    do {
      n = ::pread(fd, text, sizeof text - 1, 0);
    } while (n < 0 && errno == EINTR);
    unsigned value = 0;
    ssize_t digits = 0;
    while (digits < n && digits < 6 && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits > 0) channels = value;
  }
  ::close(fd);
  return channels;
}

}  // namespace

tl::expected<PgmSong, std::string> decode_with_afconvert(const PgmConverter& converter,
                                                         std::span<const std::uint8_t> bytes,
                                                         const std::string& title, ConvertPhases* phases) {
  if (bytes.size() > MAX_PGM_FILE_BYTES) return tl::unexpected(pgm_too_large_error());
  const std::string extension = pgm_temp_extension(title);
  static std::atomic<std::uint64_t> conversions{0};
  const std::uint64_t n = conversions.fetch_add(1);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::string base = fmt::format("tovalune-pgm-{}-{}-{}", ::getpid(), since_epoch.count(), n);

  std::optional<PrivateFolder> folder = PrivateFolder::make();
  if (!folder.has_value()) return tl::unexpected(std::string(PGM_TEMP_FAILED));
  const std::filesystem::path in = folder->path() / fmt::format("{}.{}", base, extension);
  // Not "{base}.wav": a WAV input is named that already, and ffmpeg would
  // overwrite the file it is reading.
  const std::filesystem::path out = folder->path() / fmt::format("{}-48k.wav", base);
  if (!write_new_file(in, bytes)) return tl::unexpected(std::string(PGM_TEMP_FAILED));

  // "file:" keeps a path that begins with "-" or names a protocol a path. -t
  // cuts a long file just past the 15-minute limit, so it is refused without
  // the whole of it on disk.
  std::vector<std::string> args = {"-nostdin", "-protocol_whitelist", "file", "-format_whitelist", AUDIO_FORMATS,
                                   "-i", "file:" + in.string(), "-map", "0:a:0", "-vn"};
  const auto started = std::chrono::steady_clock::now();
  // A song keeps its first two channels: of a file of more, only those are
  // converted, taken as they are (a map, not a downmix), so 64 channels of a
  // quarter of an hour are not written out as gigabytes to be dropped.
  if (const std::optional<unsigned> channels = probe_channels(converter, folder->path(), in);
      channels.has_value() && *channels > 2) {
    args.insert(args.end(), {"-af", "channelmap=map=0|1:channel_layout=stereo"});
  }
  args.insert(args.end(), {"-t", "900.5", "-c:a", "pcm_s16le", "-ar", "48000", "-f", "wav", "-bitexact", "-y",
                           "file:" + out.string()});
  const RunOutcome ran = run_converter(converter.program, converter.limit, args);
  const auto converted = std::chrono::steady_clock::now();
  if (phases != nullptr) phases->convert = converted - started;
  if (ran == RunOutcome::not_started) return tl::unexpected(std::string(PGM_NO_CONVERTER));
  if (ran != RunOutcome::exited_zero) return tl::unexpected(std::string(PGM_UNREADABLE));

  auto clip = read_wav_pcm16(out);
  if (phases != nullptr) phases->parse = std::chrono::steady_clock::now() - converted;
  if (!clip.has_value()) return tl::unexpected(clip.error().message);
  // A song of no frames would be queued as loaded and play nothing.
  if (clip->frames == 0) return tl::unexpected(std::string(PGM_UNREADABLE));
  PgmSong song;
  song.channels = clip->channels;
  song.samples = std::move(clip->samples);
  song.title = title;
  return song;
}

tl::expected<std::vector<std::uint8_t>, std::string> read_pgm_file(const std::filesystem::path& path,
                                                                   std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(system_text(errno));
  struct stat st {};
  std::vector<std::uint8_t> bytes;
  // One byte beyond the size, so the read that finds the end needs no growth:
  // a vector grown at the end of a big file would briefly hold it twice.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit) {
    bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  constexpr std::size_t CHUNK = 1 << 20;
  for (;;) {
    const std::uint64_t room = limit == std::numeric_limits<std::uint64_t>::max() ? CHUNK : limit + 1 - bytes.size();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, room));
    if (bytes.capacity() > bytes.size()) want = std::min(want, bytes.capacity() - bytes.size());
    if (want == 0) break;
    const std::size_t at = bytes.size();
    bytes.resize(at + want);
    const ssize_t n = ::read(fd, bytes.data() + at, want);
    if (n < 0 && errno == EINTR) {
      bytes.resize(at);
      continue;
    }
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return tl::unexpected(system_text(e));
    }
    bytes.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  if (bytes.size() > limit) return tl::unexpected(pgm_too_large_error());
  return bytes;
}

// ---------------------------------------------------------------------------
// The load slot.

void load_pgm_file(const PgmLoadRequest& request) {
  const auto load = [&]() -> tl::expected<PgmSong, std::string> {
    auto bytes = read_pgm_file(request.path, MAX_PGM_FILE_BYTES);
    if (!bytes.has_value()) return tl::unexpected(bytes.error());
    const PgmConverter converter = request.pgm->converter.get();
    auto song = decode_with_afconvert(converter, *bytes, request.title);
    if (!song.has_value()) return song;
    PcmClip clip;
    clip.channels = song->channels;
    clip.samples = std::move(song->samples);
    song->level = pgm_gain(clip);
    song->samples = std::move(clip.samples);
    song->source = request.source;
    return song;
  };
  // A load that fails by an exception (memory short of a big file, above all)
  // still ends in the slot: the thread is detached, and nobody else would ever
  // clear "loading". The text for memory is made before the load, when there is
  // memory to make it; the load's result replaces it only when there is one.
  tl::expected<PgmSong, std::string> result = tl::unexpected(std::string(PGM_OUT_OF_MEMORY));
  try {
    result = load();
  } catch (const std::bad_alloc&) {
    // `result` still holds the memory text.
  } catch (const std::exception& e) {
    result = tl::unexpected(fmt::format("讀不了這個檔案({})", e.what()));
  } catch (...) {
    result = tl::unexpected(std::string(PGM_UNREADABLE));
  }
  if (!result.has_value()) std::fprintf(stderr, "伴奏讀不了:%s\n", result.error().c_str());

  PgmState& pgm = *request.pgm;
  bool current = false;
  {
    const std::lock_guard lock(pgm.load_mutex);
    current = pgm.load.generation == request.generation;
    if (current) {
      pgm.load.loading.reset();
      if (result.has_value()) {
        // The song moves in; the one it replaces (none, as the request emptied
        // the slot) would be freed here.
        pgm.load.queued = std::move(*result);
        pgm.load.error.reset();
      } else {
        pgm.load.error = std::move(result.error());
      }
    }
  }
  if (!current) std::fprintf(stderr, "伴奏準備好時已經取消或換了另一首:丟掉\n");
}

std::optional<std::string> spawn_pgm_load(std::shared_ptr<PgmState> pgm, std::string title, PgmSource source,
                                          std::filesystem::path path) {
  std::optional<PgmSong> dropped;
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(pgm->load_mutex);
    generation = ++pgm->load.generation;
    dropped = std::exchange(pgm->load.queued, std::nullopt);
    pgm->load.loading = title;
    pgm->load.error.reset();
  }
  PgmLoadRequest request{std::move(path), std::move(title), source, std::move(pgm), generation};
  auto thread = start_engine_thread("pgm-load", [request = std::move(request)] { load_pgm_file(request); });
  if (!thread.has_value()) return thread.error().message;
  thread->detach();
  return std::nullopt;
}

}  // namespace tova
