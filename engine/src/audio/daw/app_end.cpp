/*
 * Manages the app's half of the DAW link and decides from one shared probe whether the DAW device
 * can be offered. A device lists its token before it claims the app side and removes it after
 * release, so daw_available can tell this process's own hold from another app's.
 */
#include "engine/src/audio/daw/app_end.h"

#include <algorithm>

#include <fmt/format.h>

namespace tova {

AppEnd::AppEnd(daw::OpenedLink link) noexcept : mapping_(std::move(link.mapping)), token_(link.token) {}

AppEnd::~AppEnd() {
  // Runs before the members are destroyed, so the header is still mapped while the side is
  // released.
  if (mapping_) daw::release_app_side(mapping_.header(), token_);
}

void OwnTokens::add(std::uint64_t token) {
  const std::lock_guard lock(mutex_);
  tokens_.push_back(token);
}

void OwnTokens::remove(std::uint64_t token) {
  const std::lock_guard lock(mutex_);
  tokens_.erase(std::remove(tokens_.begin(), tokens_.end(), token), tokens_.end());
}

bool OwnTokens::contains(std::uint64_t token) const {
  const std::lock_guard lock(mutex_);
  return std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end();
}

OwnTokens& own_tokens() noexcept {
  static OwnTokens tokens;
  return tokens;
}

std::shared_ptr<const AppEnd> open_link_probe(const Result<std::filesystem::path>& path, AudioLog& log) {
  // A path error takes the same route as a failed open: one log line, then null.
  auto link = path ? daw::daw_link_open(*path) : tl::unexpected(path.error());
  if (!link) {
    log.write(fmt::format("DAW 外掛的共享檔案打不開:{}\n", link.error().full()));
    return nullptr;
  }
  return std::make_shared<const AppEnd>(std::move(*link));
}

std::shared_ptr<const AppEnd> link_probe(const Result<std::filesystem::path>& path, AudioLog& log) {
  static std::once_flag once;
  static std::shared_ptr<const AppEnd> probe;
  // Concurrent first callers block here until the probe is set, so returning it needs no lock.
  std::call_once(once, [&] { probe = open_link_probe(path, log); });
  return probe;
}

bool daw_available(const AppEnd* probe, std::uint64_t now_ms, const OwnTokens& tokens) {
  if (probe == nullptr) return false;
  const daw::DawLinkHeader& h = probe->header();
  if (h.plugin_token.load(std::memory_order_acquire) == 0) return false;
  if (!daw::is_fresh(h.plugin_heartbeat_ms.load(std::memory_order_acquire), now_ms)) return false;
  const std::uint64_t app = h.app_token.load(std::memory_order_acquire);
  if (app == 0) return true;
  // A holder whose heartbeat has gone stale counts as gone, whoever it was.
  if (!daw::is_fresh(h.app_heartbeat_ms.load(std::memory_order_acquire), now_ms)) return true;
  return tokens.contains(app);
}

}  // namespace tova
