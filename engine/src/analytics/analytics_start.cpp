/*
 * Decides whether this start may report usage and, if so, builds what reporting needs.
 * start_analytics first settles the variables, the API address and the collector's host, then gets
 * the installation's id, spawns the API thread, makes the HTTP client and hands the results over
 * in one configuration. The id comes after those first checks, so a start they turn away neither
 * reads nor writes the id file. Only a failure to get an id comes back as an error; the other
 * obstacles give false.
 */
#include "engine/src/analytics/analytics_start.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/src/text/env.h"
#include "core/src/text/log_escape.h"
#include "core/src/text/utf8.h"
#include "engine/src/analytics/track_event.h"
#include "engine/src/api/api_gen.h"
#include "engine/src/api_thread/api_thread.h"
#include "engine/src/http/http_client.h"

namespace tova {

namespace {

// The collector's time limit for one post.
constexpr std::chrono::milliseconds kPostTimeout{10'000};

std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0x0F];
  }
  return out;
}

// Gives nullopt when the file cannot be opened or reading breaks off. An empty file sets the fail
// bit on `text`, not on `in`, and so comes back as an empty string, which read_analytics_id then
// turns down by its length.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Writes `text` beside `path` and renames it into place, so a cut-off write never
// leaves half an id behind. The folder is made first.
std::optional<std::string> write_id_file(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  // An existing folder makes this return false without an error, so `ec` is tested and not the
  // return value.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return ec.message();
  // Formatted rather than `"." + name + ".tmp"`, which GCC 12 at -O3 takes for an
  // overlapping copy (a false -Wrestrict).
  const std::filesystem::path temporary = path.parent_path() / fmt::format(".{}.tmp", path.filename().string());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::system_category().message(errno);
    out << text;
    // The text may still sit in the stream's buffer. Flushing before the test brings out a full
    // disk here, while an error in the destructor would go unnoticed and the rename would put a
    // short file in place.
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary, ec);
      return std::system_category().message(errno);
    }
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    // A separate code, so that the clean-up does not overwrite the rename's error in `ec`, which
    // is the one reported.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return ec.message();
  }
  return std::nullopt;
}

}  // namespace

// Without a folder nothing is read or stored, so each call draws a new id. With one, a missing,
// unreadable or malformed file leads to a new id that is written over the old text.
Result<std::string> analytics_app_id(const std::optional<std::filesystem::path>& folder, const AnalyticsHooks& hooks) {
  const AnalyticsLog log = hooks.log ? hooks.log : stderr_analytics_log();
  if (folder) {
    if (auto text = read_file(*folder / kAnalyticsIdFile)) {
      if (auto id = read_analytics_id(*text)) return *id;
    }
  }
  std::array<std::uint8_t, 16> bytes{};
  const bool drawn = hooks.random ? hooks.random(bytes) : ::getentropy(bytes.data(), bytes.size()) == 0;
  if (!drawn) return fail("讀不到系統亂數");
  std::string id = hex_of(bytes);
  if (folder) {
    const std::filesystem::path path = *folder / kAnalyticsIdFile;
    if (auto failed = write_id_file(path, id)) {
      log(fmt::format("App 編號存不了({}):{}", escape_for_log(path.string()), escape_for_log(*failed)));
    }
  }
  return id;
}

std::optional<std::string> read_analytics_id(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // Counted after trimming, so 32 digits followed by a line end are accepted and 33 digits are
  // not. The digits keep their case, unlike a newly drawn id, which is lower-case.
  if (trimmed.size() != 32) return std::nullopt;
  for (const char c : trimmed) {
    if (!is_hex(c)) return std::nullopt;
  }
  return std::string(trimmed);
}

Result<bool> start_analytics(const AnalyticsBuiltIns& built_in, const AnalyticsStart& start,
                             const AnalyticsHooks& hooks) {
  const AnalyticsLog log = hooks.log ? hooks.log : stderr_analytics_log();
  auto variable = [&](const char* name) { return hooks.env ? hooks.env(name) : env_text(name); };
  // Trimmed; unset takes the built-in value; set but blank is no value at all,
  // which is how a member turns reporting off.
  auto setting = [&](const char* name, const std::string& fallback) {
    const std::optional<std::string> value = variable(name);
    return env_or_default(value ? std::optional<std::string_view>(*value) : std::nullopt,
                          fallback.empty() ? std::nullopt : std::optional<std::string_view>(fallback));
  };
  const std::optional<std::string> measurement_id = setting("TOVALUNE_GA_MEASUREMENT_ID", built_in.measurement_id);
  const std::optional<std::string> api_secret = setting("TOVALUNE_GA_API_SECRET", built_in.api_secret);
  const bool debug = variable("TOVALUNE_GA_DEBUG") == std::optional<std::string>("1");

  if (!measurement_id || !api_secret || start.dev_account) return false;
  // Only the service the app was built for: another server is a developer's.
  const std::string_view base = without_trailing_slashes(built_in.api_base);
  // An empty base is refused first, since two empty addresses would otherwise count as equal. The
  // rest is an exact text comparison: one more trailing slash does not matter, a different letter
  // case does.
  if (base.empty() || without_trailing_slashes(start.api_base) != base) return false;
  const std::string host(without_trailing_slashes(built_in.collection_host));
  if (host.empty()) return false;
  // The collection URL carries the API secret: never in the clear.
  if (!http::credentials_allowed(host + "/")) {
    log("使用量回報開不了:收集主機不是 https");
    return false;
  }
  const std::string url = fmt::format("{}/{}?{}", host, debug ? kDebugCollectPath : kCollectPath,
                                      form_encode({{"measurement_id", *measurement_id}, {"api_secret", *api_secret}}));

  Result<std::string> app_id = analytics_app_id(start.data_folder, hooks);
  if (!app_id) return tl::unexpected(std::move(app_id.error()));

  const auto since_epoch = hooks.clock->wall_now().time_since_epoch();
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();

  Result<ApiThread> thread = spawn_api_thread();
  if (!thread) {
    log(fmt::format("使用量回報開不了:{}", thread.error().message));
    return false;
  }
  http::ClientConfig client_config;
  client_config.timeout = kPostTimeout;
  client_config.ca_file = hooks.ca_file;
  Result<http::Client> client = http::Client::make(thread->runtime().io(), client_config);
  if (!client) {
    log(fmt::format("使用量回報開不了:{}", client.error().message));
    return false;
  }

  AnalyticsConfig config;
  config.url = url;
  config.app_id = std::move(*app_id);
  // The session id is the start's wall time in whole seconds; a clock set before 1970 gives a
  // negative count, which becomes "0".
  config.session_id = std::to_string(std::max<std::int64_t>(seconds, 0));
  config.platform = start.platform;
  config.app_version = start.app_version;
  config.debug = debug;
  config.post = ga4_poster(*thread, *client, log);
  config.clock = hooks.clock;
  // A later start keeps the first configuration; its own runtime list and client
  // go with the dropped one.
  (void)configure_analytics(std::move(config));
  if (!analytics_enabled()) return false;
  track_event("app_open", {});
  return true;
}

}  // namespace tova
