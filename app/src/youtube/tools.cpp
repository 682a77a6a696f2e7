/*
 * Checks which tool files in a folder match the digests of a table and downloads the ones that do
 * not. An install takes the process-wide busy flag, hashes the files on disk, then fetches the
 * failing rows one after another over one io_context and one client. Each body streams through a
 * PartFile, which writes and hashes it in the same pass; the file gets its final name only after
 * the flush, the digest comparison and the mode change have succeeded. The status query shares the
 * hash check but not the flag, so it can run during an install.
 */
#include "app/src/youtube/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "core/src/json/writer.h"

namespace tova::app {
namespace {

std::atomic<bool> busy_flag{false};

constexpr std::size_t kHashPiece = 8192;

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High four bits first, so 0xaf gives "af"; lower case because the result is compared as text
    // with the table's digest.
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string final_hex(crypto_hash_sha256_state& state) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  // Finishing uses the state up: it has to be initialised again before it can hash anything else.
  crypto_hash_sha256_final(&state, digest);
  return hex(digest, sizeof digest);
}

std::string errno_text(int error) { return std::system_category().message(error); }

// Writes all of `bytes`, across short writes and signals.
bool write_all(int fd, std::string_view bytes, int& error) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same bytes are offered again.
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    // If 4 of 10 bytes went out, the next round offers the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One tool's download into its part file. The part file is made at the first
// byte of a 2xx body, so a refused request leaves none behind.
struct PartFile {
  std::filesystem::path path;
  // -1 means no open descriptor, both before the first chunk and after close_file(), so the
  // destructor knows whether there is one to close.
  int fd = -1;
  crypto_hash_sha256_state digest{};
  std::uint64_t received = 0;

  explicit PartFile(std::filesystem::path p) : path(std::move(p)) { crypto_hash_sha256_init(&digest); }
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    // Gone on every way out but the rename (which moved it).
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  // A copy would close the same descriptor and remove the same file a second time.
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool take(std::string_view chunk, std::string& reason) {
    if (fd < 0) {
      // O_TRUNC empties a part file left by an interrupted run, since the digest starts at the
      // first byte of this download.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) {
        reason = errno_text(errno);
        return false;
      }
    }
    int error = 0;
    if (!write_all(fd, chunk, error)) {
      reason = errno_text(error);
      return false;
    }
    // Hashed and counted only after the whole chunk was written, so a failed write never reaches
    // the digest or the progress figure.
    crypto_hash_sha256_update(&digest, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    received += chunk.size();
    return true;
  }

  // Flushes and closes; the error text when that failed.
  std::optional<std::string> close_file() {
    if (fd < 0) {
      // An empty body: an empty file, so the rest of the steps stand.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) return errno_text(errno);
    }
    std::optional<std::string> error;
    if (::fsync(fd) != 0) error = errno_text(errno);
    // Closed even when the flush failed; the first error is the one reported.
    if (::close(fd) != 0 && !error) error = errno_text(errno);
    // Cleared even after a failed close, or the destructor would close a number that another open
    // may have been given by then.
    fd = -1;
    return error;
  }
};

// Sends one download on its own io_context, on this thread, to its end.
http::Outcome run_download(asio::io_context& io, const http::Client& client, http::Request request) {
  std::optional<http::Outcome> outcome;
  // The coroutine writes to the local outcome by reference, which holds because run() below keeps
  // this frame alive until the work is done.
  asio::co_spawn(
      io,
      [&outcome, client, request = std::move(request)]() mutable -> asio::awaitable<void> {
        outcome = co_await client.send(std::move(request));
      },
      asio::detached);
  // run() leaves the context stopped once its work is done, and the same io serves each tool in
  // turn; without the restart the next download would return at once with no outcome.
  io.restart();
  io.run();
  if (!outcome) return http::Outcome(tl::unexpect, http::TransportError{"下載沒有結果"});
  return std::move(*outcome);
}

Result<void> download_tool(asio::io_context& io, const http::Client& client, const YoutubeContext& context,
                           const YoutubeTool& tool, std::uint64_t done_before, std::uint64_t total) {
  std::error_code ec;
  std::filesystem::create_directories(context.tools_dir, ec);
  if (ec) return fail(fmt::format("小工具的資料夾建不起來:{}", ec.message()));

  // In the same folder as the final name, which keeps the rename within one filesystem.
  PartFile part(context.tools_dir / (tool.name + ".part"));
  http::Request request{http::Method::Get, tool.url, {}, std::nullopt};
  http::Download download = context.download;
  // The table's size bounds the body: a server that sends more never gets
  // more than that written, and the digest cannot match what it cut off.
  download.max_bytes = tool.size;
  // Progress spans the whole install: with tools of 10 and 30 bytes, 5 bytes into the second one
  // it reports 15 of 40.
  download.sink = [&part, &context, done_before, total](std::string_view chunk, std::string& reason) {
    if (!part.take(chunk, reason)) return false;
    if (context.progress) context.progress({"tool", done_before + part.received, total});
    return true;
  };
  request.download = std::move(download);

  const http::Outcome outcome = run_download(io, client, std::move(request));
  if (!outcome) return fail(fmt::format("小工具下載失敗,檢查網路再試一次({})", outcome.error().message));
  if (outcome->status < 200 || outcome->status >= 300) {
    return fail(fmt::format("小工具下載失敗,檢查網路再試一次(HTTP {})", outcome->status));
  }
  constexpr std::string_view kMismatch = "下載的小工具不對(SHA-256 不符),沒有執行";
  if (outcome->body_error) {
    switch (outcome->body_stop) {
      case http::BodyStop::sink:
        return fail(fmt::format("小工具存不進去:{}", *outcome->body_error));
      // A body longer than the table's size cannot be the listed file, so it gets the same message
      // as a wrong digest.
      case http::BodyStop::too_large:
        return fail(std::string(kMismatch));
      default:
        return fail(fmt::format("小工具下載到一半斷了,再試一次({})", *outcome->body_error));
    }
  }
  if (auto error = part.close_file()) return fail(fmt::format("小工具存不進去:{}", *error));
  if (final_hex(part.digest) != tool.sha256) return fail(std::string(kMismatch));
  // Done before the rename because tool_is_current looks only at the contents: a file in place
  // without the execute bit would count as current and not be downloaded again.
  if (::chmod(part.path.c_str(), 0755) != 0) return fail(errno_text(errno));
  // Replaces an existing file of that name in one step, so an outdated tool stays whole until the
  // new one is ready.
  std::filesystem::rename(part.path, context.tools_dir / tool.name, ec);
  if (ec) return fail(fmt::format("小工具存不進去:{}", ec.message()));
  return {};
}

}  // namespace

std::string YoutubeStatus::json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ready");
  w.boolean(ready);
  w.key("mb");
  w.integer(mb);
  w.end_object();
  return out;
}

std::string YoutubeProgress::json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("stage");
  w.string(stage);
  w.key("done");
  w.integer(done);
  w.key("total");
  w.integer(total);
  w.end_object();
  return out;
}

std::optional<YoutubeBusy> YoutubeBusy::take() {
  // exchange returns the previous value: true means another guard holds the flag, which stays set
  // for it.
  if (busy_flag.exchange(true)) return std::nullopt;
  // The temporary is moved into the optional, which clears its held_, so destroying it here does
  // not free the flag.
  return YoutubeBusy();
}

YoutubeBusy::~YoutubeBusy() {
  if (held_) busy_flag.store(false);
}

bool YoutubeBusy::held() { return busy_flag.load(); }

std::string sha256_hex(std::string_view bytes) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return final_hex(state);
}

bool tool_is_current(const std::filesystem::path& folder, const YoutubeTool& tool) {
  const std::filesystem::path path = folder / tool.name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char piece[kHashPiece];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, piece, static_cast<unsigned long long>(n));
  }
  ::close(fd);
  if (!ok) return false;
  const std::string digest = final_hex(state);
  return digest.size() == tool.sha256.size() && digest == tool.sha256;
}

std::vector<YoutubeTool> tools_needing_download(const std::filesystem::path& folder,
                                                const std::vector<YoutubeTool>& tools) {
  std::vector<YoutubeTool> missing;
  for (const auto& tool : tools) {
    if (!tool_is_current(folder, tool)) missing.push_back(tool);
  }
  return missing;
}

YoutubeStatus youtube_status(const YoutubeContext& context) {
  if (!context.tools) return {false, 0};
  std::uint64_t missing = 0;
  for (const auto& tool : tools_needing_download(context.tools_dir, *context.tools)) missing += tool.size;
  // Rounds up from the remainder instead of adding first, which could overflow: 3,145,729 bytes
  // give 3 with 1 left over, so 4.
  constexpr std::uint64_t kMiB = 1u << 20;
  return {missing == 0, missing / kMiB + (missing % kMiB != 0 ? 1 : 0)};
}

Result<void> youtube_install(const YoutubeContext& context) {
  if (!context.tools) return fail(std::string(kYoutubeOff));
  // Taken before the files are hashed and held until return, so no second install can change the
  // folder between the check and the downloads.
  auto busy = YoutubeBusy::take();
  if (!busy) return fail(std::string(kYoutubeBusy));

  const std::vector<YoutubeTool> needed = tools_needing_download(context.tools_dir, *context.tools);
  if (needed.empty()) return {};
  std::uint64_t total = 0;
  for (const auto& tool : needed) total += tool.size;

  asio::io_context io;
  auto client = http::Client::make(io, context.client);
  if (!client) return fail(fmt::format("小工具下載失敗,檢查網路再試一次({})", client.error().message));
  Result<void> result;
  std::uint64_t done_before = 0;
  for (const auto& tool : needed) {
    result = download_tool(io, *client, context, tool, done_before, total);
    // Tools finished earlier stay in place; the next call finds them current and fetches only the
    // rest.
    if (!result) break;
    done_before += tool.size;
  }
  // The client's last handle posts its teardown to the io_context: run it here.
  client = tl::unexpected(Error("released"));
  io.restart();
  io.run();
  return result;
}

}  // namespace tova::app
