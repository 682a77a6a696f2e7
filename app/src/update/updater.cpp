/*
 * Runs the update as three steps, check, download and install, linked by the two slots of Pending:
 * an offer passes from the first to the second, a verified archive from the second to the third.
 * Each step works out the key, running version and layout afresh through build(), so a changed
 * installation is noticed. Taking from a slot empties it: after a failed download the next one
 * asks for the manifest again, and after a failed install the archive has to be downloaded again.
 */
#include "app/src/update/updater.h"

#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "app/src/update/install.h"
#include "core/src/json/writer.h"
#include "engine/src/http/http_client.h"

namespace tova::app::update {
namespace {

// The answer is JSON, so the version goes out quoted, unlike the bare text "null" used for no
// update.
std::string version_answer(std::string_view version) {
  std::string out;
  json::Writer writer(out);
  writer.string(version);
  return out;
}

tl::unexpected<Error> prefixed(std::string_view prefix, const Error& error) {
  return tl::unexpected(Error(std::string(prefix) + error.full()));
}

}  // namespace

std::string FetchProgress::json() const {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("done");
  writer.integer(done);
  writer.key("total");
  if (total) {
    writer.integer(*total);
  } else {
    writer.null();
  }
  writer.end_object();
  return out;
}

ProgressPacer::ProgressPacer(ProgressSink out, ProgressClock now) : out_(std::move(out)), now_(std::move(now)) {}

void ProgressPacer::update(const FetchProgress& progress) {
  if (!out_) return;
  // Recorded before the gap test, so that finish() can still deliver a figure held back here.
  latest_ = progress;
  const auto now = now_();
  // The gap runs from the last figure passed on, not the last received: of figures at 0, 100, 240
  // and 260 ms, those at 0 and 260 go out.
  if (passed_ && now - passed_at_ < kGap) return;
  passed_ = progress;
  passed_at_ = now;
  out_(progress);
}

void ProgressPacer::finish() {
  // Passes nothing when no figure came or the latest already went out, so a second call is
  // harmless.
  if (!out_ || !latest_ || latest_ == passed_) return;
  passed_ = latest_;
  passed_at_ = now_();
  out_(*latest_);
}

void Pending::set_found(std::optional<Found> found) {
  std::lock_guard lock(found_mutex_);
  found_ = std::move(found);
}

std::optional<Found> Pending::take_found() {
  std::lock_guard lock(found_mutex_);
  // The exchange leaves the slot empty, which a plain move out of an optional would not. Of two
  // callers at once, only one gets the offer.
  return std::exchange(found_, std::nullopt);
}

void Pending::set_downloaded(Downloaded downloaded) {
  std::optional<Downloaded> earlier;
  {
    std::lock_guard lock(downloaded_mutex_);
    earlier = std::exchange(downloaded_, std::move(downloaded));
  }
  // The earlier archive (up to the cap) is freed outside the lock.
}

std::optional<Downloaded> Pending::take_downloaded() {
  std::lock_guard lock(downloaded_mutex_);
  return std::exchange(downloaded_, std::nullopt);
}

Updater::Updater(UpdaterSettings settings, UpdaterHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {}

Result<Updater::Built> Updater::build() const {
  if (settings_.endpoint.empty() || settings_.public_key.empty()) return fail(std::string(kNotUpdatable));
  if (!settings_.endpoint.starts_with("https://")) {
    return fail("更新清單的位址不是 https:" + settings_.endpoint);
  }
  auto key = public_key_from_setting(settings_.public_key);
  if (!key) return tl::unexpected(key.error());
  auto running = parse_semver(settings_.running_version);
  if (!running) return tl::unexpected(running.error());
  // Checked on every call against the file system, so available() can change its answer while the
  // program runs.
  auto layout = find_layout(hooks_.probe);
  if (!layout) {
    // The member learns that this copy updates by hand, from the web site.
    return fail(std::string(kNotUpdatable));
  }
  return Built{*key, std::move(*running), std::move(*layout)};
}

bool Updater::available() const { return build().has_value(); }

Result<std::optional<Found>> Updater::check_for_update() const {
  auto built = build();
  if (!built) return tl::unexpected(built.error());
  // The empty sink means that fetching the manifest reports no progress.
  auto body = hooks_.fetch(settings_.endpoint, kMaxManifestBytes, {});
  if (!body) return prefixed("查不到新版:", body.error());
  auto offer = read_manifest(*body, built->running);
  if (!offer) return prefixed("查不到新版:", offer.error());
  return offer;
}

Result<std::string> Updater::check() {
  auto found = check_for_update();
  if (!found) return tl::unexpected(found.error());
  std::string answer = *found ? version_answer((*found)->version) : "null";
  // A check that finds nothing clears an offer stored earlier; a failed one returns above and
  // leaves it in place.
  pending_.set_found(std::move(*found));
  return answer;
}

Result<std::string> Updater::download() {
  // Uses the offer of an earlier check(), or looks for one itself when the slot is empty.
  std::optional<Found> found = pending_.take_found();
  if (!found) {
    auto checked = check_for_update();
    if (!checked) return tl::unexpected(checked.error());
    if (!*checked) return std::string("null");
    found = std::move(*checked);
  }
  auto built = build();
  if (!built) return tl::unexpected(built.error());
  ProgressPacer pacer(hooks_.progress, hooks_.now);
  ProgressSink progress;
  // The sink refers to the local pacer, which works because the fetch blocks until done. Without a
  // progress hook it stays empty.
  if (hooks_.progress) progress = [&pacer](const FetchProgress& p) { pacer.update(p); };
  auto archive = hooks_.fetch(found->url, settings_.max_archive_bytes, progress);
  // Comes before the result is looked at, so a failed transfer reports its last figure too.
  pacer.finish();
  if (!archive) return prefixed("新版下載失敗:", archive.error());
  if (auto verified = verify_release(built->key, *archive, *found); !verified) {
    return prefixed("新版下載失敗:", verified.error());
  }
  std::string answer = version_answer(found->version);
  // Reached only by a verified archive. The answer is built beforehand because the offer is moved
  // away here.
  pending_.set_downloaded(Downloaded{std::move(*found), std::move(*archive)});
  return answer;
}

Result<std::string> Updater::install() {
  std::optional<Downloaded> downloaded = pending_.take_downloaded();
  if (!downloaded) return fail("還沒下載新版");
  // Only after an archive was found in the slot: install() without a download leaves the engine
  // running.
  if (hooks_.stop_engine) hooks_.stop_engine();

  auto built = build();
  if (!built) return prefixed("新版裝不上:", built.error());
  // Refers into `downloaded`, so it must not be used after the reset below.
  const Offer& offer = downloaded->offer;
  // Checks the bytes in memory that are unpacked next, with the key build() has just read.
  if (auto verified = verify_release(built->key, downloaded->archive, offer); !verified) {
    return prefixed("新版裝不上:", verified.error());
  }
  // Tested against the version running now, so an equal or older offer is never unpacked.
  if (!(offer.semver > built->running)) {
    return fail("新版裝不上:" + offer.version + " 不比執行中的 " + settings_.running_version + " 新");
  }
  auto program = install_release(built->layout, offer.version, downloaded->archive);
  downloaded.reset();  // the archive's memory, before the new program starts
  if (!program) return prefixed("新版裝不上:", program.error());
  // From here the next start runs the new version, whatever happens.
  if (auto spawned = spawn_detached(*program); !spawned) return prefixed("新版裝不上:", spawned.error());
  // The exit is requested only once the new program was spawned; if that fails, this process keeps
  // running and reports the error.
  if (hooks_.request_exit) hooks_.request_exit(0);
  return std::string("null");
}

}  // namespace tova::app::update
