/*
 * Sends queued live segments to storage one after another, each under a credential requested from
 * the API. run_uploader takes segments off the queue and retries failures, while
 * ApiUploader::upload finds or obtains a credential, wraps the bytes in a multipart form and posts
 * it. CredentialCache keeps credentials by epoch and index, so one fetched ahead after a segment
 * can serve the next without another request. A shared stop flag is checked between steps and
 * during waits, which are split into short naps so that a stop cuts them short.
 */
#include "engine/src/push/segment_upload.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "engine/src/api/run_blocking.h"

// GCC 12 takes Asio's own operator new and delete of coroutine frames for a
// mismatch in the optimised sanitizer build (see frame.h): a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tova {

namespace {

using namespace std::chrono_literals;

// The number of entries is also the number of retries, so a segment gets at most four attempts,
// with 1.75 s of waiting between them.
constexpr std::array<std::chrono::milliseconds, 3> kRetryWaits{250ms, 500ms, 1000ms};
// The longest nap of a wait: how late a stop is seen.
constexpr auto kNap = 50ms;
// An idle uploader spreads a segment over this long, so a 4-s segment does not
// leave as one burst on a member's uplink that also carries the rehearsal.
constexpr auto kIdlePacing = 3s;
// With five repeats this allows 10 s for the API to stop answering not_mixer before the file is
// given up.
constexpr auto kNotMixerWait = 2s;
constexpr int kNotMixerRepeats = 5;
// With two repeats this allows 1 s in which a refused index may come into range.
constexpr auto kOutOfRangeWait = 500ms;
constexpr int kOutOfRangeRepeats = 2;
constexpr auto kRestoreWait = 2s;
// The push's clients wait this long for a whole exchange: a 4-s segment on a
// slow uplink, with room for a retry inside the segment's own time budget.
constexpr std::chrono::seconds kPushHttpTimeout{30};

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Succeeds only when the whole text is a number that fits: from_chars stops at the first other
// character, which the end check catches, and reports overflow through ec.
bool parse_u32(std::string_view text, std::uint32_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view file_part(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The closing slash matters to the prefix checks: without it, stream "ab" would also match the
// keys of stream "abc".
std::string stream_prefix(std::string_view stream_id) { return fmt::format("live/{}/", stream_id); }

// The name must hold an InitName or a MediaName; std::get throws on an empty one, so callers rule
// that out first. Names come out in canonical form, without leading zeros.
std::string name_of(const SegmentName& name) {
  if (const auto* init = std::get_if<InitName>(&name)) return init_segment_name(init->epoch);
  const auto& media = std::get<MediaName>(name);
  return media_segment_name(media.epoch, media.index);
}

std::uint32_t epoch_of(const SegmentName& name) {
  if (const auto* init = std::get_if<InitName>(&name)) return init->epoch;
  return std::get<MediaName>(name).epoch;
}

// Waits `d` in naps; false as soon as the stop flag is seen.
bool nap_until_stop(PushWaits& waits, const std::atomic<bool>& stop, std::chrono::milliseconds d) {
  while (d > 0ms) {
    if (stop.load()) return false;
    const auto step = std::min<std::chrono::milliseconds>(d, kNap);
    waits.sleep(step);
    d -= step;
  }
  // Checks once more, because the flag may have been set during the last nap. A wait of 120 ms
  // sleeps 50, 50 and 20.
  return !stop.load();
}

}  // namespace

// Splits the last path component at its first dash: "s/7-12.m4s" gives epoch 7 and index 12,
// "s/7-init.mp4" gives the init name of epoch 7. Anything that does not parse yields the empty
// alternative, which callers must test for.
SegmentName parse_segment_name(std::string_view name) {
  const std::string_view file = file_part(name);
  const std::size_t dash = file.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view epoch_text = file.substr(0, dash);
  if (!epoch_text.empty() && epoch_text.front() == '+') epoch_text.remove_prefix(1);
  std::uint32_t epoch = 0;
  if (!parse_u32(epoch_text, epoch)) return {};
  const std::string_view rest = file.substr(dash + 1);
  if (rest == "init.mp4") return InitName{epoch};
  constexpr std::string_view kMedia = ".m4s";
  if (rest.size() <= kMedia.size() || !rest.ends_with(kMedia)) return {};
  const std::string_view digits = rest.substr(0, rest.size() - kMedia.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  std::uint32_t index = 0;
  if (!parse_u32(digits, index)) return {};
  return MediaName{epoch, index};
}

std::optional<std::string> segment_object_key(std::string_view allowed, std::string_view stream_id,
                                              std::string_view name) {
  std::string key = fmt::format("live/{}/s/{}", stream_id, file_part(name));
  // A permission that ends in a dash covers the keys that begin with it: "live/abc/s/7-" admits
  // "live/abc/s/7-12.m4s". Any other permission names exactly one key.
  const bool prefix = !allowed.empty() && allowed.back() == '-';
  if (prefix ? std::string_view(key).starts_with(allowed) : key == allowed) return key;
  return std::nullopt;
}

std::optional<LiveUpload> CredentialCache::find(std::string_view stream_id, const SegmentName& name,
                                                Instant now) const {
  if (std::holds_alternative<std::monostate>(name)) return std::nullopt;
  // The init file uses -1 as its index, which no media segment can have, so both kinds share one
  // map.
  const Key key = std::holds_alternative<InitName>(name)
                      ? Key{std::get<InitName>(name).epoch, -1}
                      : Key{std::get<MediaName>(name).epoch, std::get<MediaName>(name).index};
  const auto found = entries_.find(key);
  if (found == entries_.end() || now - found->second.second >= kFresh) return std::nullopt;
  // The map's key does not contain the stream, so a credential left from another stream is ruled
  // out by its path.
  if (!std::string_view(found->second.first.key_prefix).starts_with(stream_prefix(stream_id))) return std::nullopt;
  return found->second.first;
}

bool CredentialCache::store(std::string_view stream_id, const SegmentName& name, LiveUpload credential,
                            Instant now) {
  if (std::holds_alternative<std::monostate>(name)) return false;
  const std::optional<std::string> key = segment_object_key(credential.key_prefix, stream_id, name_of(name));
  // Only a credential for exactly this file is kept; one that covers a whole prefix is refused.
  // The request names an index but no epoch, so this comparison is also what notices a credential
  // issued for a different epoch.
  if (!key.has_value() || *key != credential.key_prefix) return false;
  const std::uint32_t epoch = epoch_of(name);
  const auto* media = std::get_if<MediaName>(&name);
  // Uploads move forward, so storing 7-12 drops the other epochs and 7-11 but keeps the init entry
  // of epoch 7 and a 7-13. Expired entries go as well, which keeps the map small.
  std::erase_if(entries_, [&](const auto& entry) {
    const auto& [k, value] = entry;
    if (k.first != epoch) return true;
    if (media != nullptr && k.second >= 0 && k.second < std::int64_t{media->index}) return true;
    return now - value.second >= kFresh;
  });
  const Key at = media != nullptr ? Key{epoch, media->index} : Key{epoch, -1};
  entries_.insert_or_assign(at, std::make_pair(std::move(credential), now));
  return true;
}

void CredentialCache::forget(const SegmentName& name) {
  if (const auto* init = std::get_if<InitName>(&name)) entries_.erase(Key{init->epoch, -1});
  if (const auto* media = std::get_if<MediaName>(&name)) entries_.erase(Key{media->epoch, media->index});
}

std::string form_boundary() {
  std::array<std::uint8_t, 12> random{};
  std::size_t got = 0;
  while (got < random.size()) {
    // A call may be interrupted or return fewer bytes than asked, so the loop continues from what
    // it already has.
    const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Without randomness a boundary could be guessed into a segment's bytes; no
      // safe way on exists.
      log_line("讀不到系統亂數");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out = "tovalune-";
  for (const std::uint8_t b : random) out += fmt::format("{:02x}", b);
  return out;
}

std::string form_body(std::string_view boundary, const FormFields& fields, std::string_view object_key,
                      std::string_view name, Bytes bytes) {
  std::string body;
  body.reserve(bytes.size() + 2048);
  const auto part = [&](std::string_view field, std::string_view value) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, field);
    body += value;
    body += "\r\n";
  };
  // The map keeps the names in ascending byte order, one value per name.
  for (const auto& [field, value] : fields.values) part(field, value);
  // The policy fields and the key go before the file part, because the storage expects the file to
  // be the last field of the form.
  part("key", object_key);
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n", boundary, name);
  body += "Content-Type: audio/mp4\r\n\r\n";
  body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  body += fmt::format("\r\n--{}--\r\n", boundary);
  return body;
}

// Returns false once a stop is seen; callers then give up instead of making another request.
bool ApiUploader::wait(std::chrono::milliseconds d) { return nap_until_stop(*p_.waits, *p_.stop, d); }

// Blocks the calling thread until the API task finishes. Anything that is not a MediaName is
// requested as the init file, so an empty name must be filtered out before this call.
ApiResult<LiveUpload> ApiUploader::request_credential(const SegmentName& name) {
  LiveUploadBody body;
  if (const auto* media = std::get_if<MediaName>(&name)) {
    body.seq = media->index;
  } else {
    body.init = true;
  }
  const std::int64_t room = p_.room_id;
  return p_.api.tasks().run_blocking(p_.api, [room, body](Api a, std::uint64_t g) -> asio::awaitable<ApiResult<LiveUpload>> {
    ApiResult<LiveUpload> r = co_await issue_live_upload(std::move(a), g, room, body);
    co_return r;
  });
}

Result<LiveUpload> ApiUploader::obtain_credential(std::string_view stream_id, std::string_view name,
                                                  const SegmentName& parsed) {
  // Runs at most twice. If the cache refuses the first credential, the loop waits 2 s and asks
  // again with fresh counters; a second refusal ends it.
  for (bool refused_once = false;; refused_once = true) {
    if (stopped()) return fail("不推了");
    int not_mixer = 0;
    int out_of_range = 0;
    ApiResult<LiveUpload> got = request_credential(parsed);
    while (!got.has_value()) {
      const ApiError& e = got.error();
      // The two temporary answers have separate counters, so one does not use up the repeats of
      // the other. Other errors, or a used-up counter, fail at once.
      if (e.code == "not_mixer" && not_mixer < kNotMixerRepeats) {
        ++not_mixer;
        if (!wait(kNotMixerWait)) return fail("不推了");
      } else if (e.code == "segment_out_of_range" && out_of_range < kOutOfRangeRepeats) {
        ++out_of_range;
        if (!wait(kOutOfRangeWait)) return fail("不推了");
      } else {
        return fail(fmt::format("拿不到 {} 的上傳憑證:{} {}", name, e.code, e.message));
      }
      got = request_credential(parsed);
    }
    // A credential for another stream fails without a second round, because the live this file
    // belongs to is no longer the current one.
    if (!std::string_view(got->key_prefix).starts_with(stream_prefix(stream_id))) {
      return fail(fmt::format("拿到的憑證是別場直播的({}),{} 已經不是現在的直播,丟掉這個檔", got->key_prefix,
                              stream_id));
    }
    if (cache_.store(stream_id, parsed, *got, p_.waits->now())) return std::move(*got);
    if (refused_once) return fail(fmt::format("上傳憑證({})寫不到 {}:已經換了紀元,丟掉這個檔", got->key_prefix, name));
    if (!wait(kRestoreWait)) return fail("不推了");
  }
}

Result<void> ApiUploader::upload(std::string_view stream_id, std::string_view name, Bytes bytes,
                                 std::chrono::milliseconds pacing) {
  // One step per 100 ms of pacing: 3 s gives 30 steps, and 0 still gives the one step a post
  // needs. The actual spread also depends on pace_gap.
  const std::size_t steps = std::max<std::size_t>(1, static_cast<std::size_t>(pacing.count() / 100));
  // The second round exists for a credential the storage rejects. It starts with an empty cache
  // entry and therefore requests a new one.
  for (bool refused_once = false;; refused_once = true) {
    const SegmentName parsed = parse_segment_name(name);
    if (std::holds_alternative<std::monostate>(parsed)) return fail(fmt::format("{} 不是直播片段的檔名", name));
    std::optional<LiveUpload> credential = cache_.find(stream_id, parsed, p_.waits->now());
    if (!credential.has_value()) {
      Result<LiveUpload> obtained = obtain_credential(stream_id, name, parsed);
      if (!obtained.has_value()) return tl::unexpected(obtained.error());
      credential = std::move(*obtained);
    }
    // Checks the name as the caller wrote it. The cache compares the canonical name, so
    // "s/07-12.m4s" passes there but is stopped here.
    const std::optional<std::string> key = segment_object_key(credential->key_prefix, stream_id, name);
    if (!key.has_value()) return fail(fmt::format("上傳憑證({})寫不到 {}", credential->key_prefix, name));

    const std::string boundary = form_boundary();
    http::Request request;
    request.method = http::Method::Post;
    request.url = credential->url;
    request.headers.push_back({"Content-Type", fmt::format("multipart/form-data; boundary={}", boundary)});
    request.body = form_body(boundary, credential->fields, *key, name, bytes);
    request.pace_steps = steps;
    request.pace_gap = p_.pace_gap;
    http::Client storage = p_.storage;
    // The body moves into the job: a post holds one copy of a segment besides the
    // queue's, however slowly the storage takes it.
    auto post = [storage, request = std::move(request)]() mutable -> asio::awaitable<http::Outcome> {
      http::Outcome outcome = co_await storage.send(std::move(request));
      co_return outcome;
    };
    const std::optional<http::Outcome> outcome = p_.api.tasks().call<http::Outcome>(std::move(post));
    // The result has two layers: an empty optional means the task gave no outcome and is treated
    // as a stop, while an inner error is a failed exchange with no HTTP status.
    if (!outcome.has_value()) return fail("不推了");
    if (!outcome->has_value()) return fail(outcome->error().message);
    const std::uint16_t status = (*outcome)->status;
    if (status >= 200 && status <= 299) return {};
    // Either status may mean that the credential is no longer accepted, so it is forgotten and
    // replaced once. A repeat is reported as a failure and left to run_uploader's retries.
    if ((status == 400 || status == 403) && !refused_once) {
      cache_.forget(parsed);
      continue;
    }
    return fail(fmt::format("GCS 回 HTTP {}", status));
  }
}

// Makes a single attempt and ignores failure, since upload obtains the credential itself when the
// cache has none.
void ApiUploader::prefetch(std::string_view stream_id, std::string_view next_name) {
  const SegmentName parsed = parse_segment_name(next_name);
  if (std::holds_alternative<std::monostate>(parsed) || stopped()) return;
  if (cache_.find(stream_id, parsed, p_.waits->now()).has_value()) return;
  ApiResult<LiveUpload> got = request_credential(parsed);
  if (!got.has_value() || !std::string_view(got->key_prefix).starts_with(stream_prefix(stream_id))) return;
  (void)cache_.store(stream_id, parsed, std::move(*got), p_.waits->now());
}

tl::expected<ApiDestination, std::string> make_api_uploader(const Api& api, std::int64_t room_id,
                                                            std::shared_ptr<std::atomic<bool>> stop,
                                                            std::shared_ptr<PushWaits> waits,
                                                            std::chrono::milliseconds pace_gap) {
  Result<ApiThread> thread = spawn_api_thread();
  if (!thread) return tl::unexpected(fmt::format("開不了 API 執行緒:{}", thread.error().message));
  // The credential requests go with the engine's headers; the storage posts go
  // bare, so the storage never sees app headers or a bearer token.
  const http::ClientConfig engine = api.request_client().config();
  http::ClientConfig config;
  // The order of the edits to this config matters: the API client is made while the default
  // headers are present, and they are cleared before the storage client is made from the same
  // config.
  config.default_headers = engine.default_headers;
  config.timeout = kPushHttpTimeout;
  config.local_address = engine.local_address;
  config.ca_file = engine.ca_file;
  Result<http::Client> requests = http::Client::make(thread->runtime().io(), config);
  if (!requests) return tl::unexpected(fmt::format("建不了 HTTPS 用戶端:{}", requests.error().message));
  config.default_headers.clear();
  // The gaps of a paced post run on the push's clock like every other wait of it.
  config.pace_wait = [waits, &io = thread->runtime().io()](std::chrono::milliseconds gap, std::function<void()> resume) {
    waits->after(gap, io, std::move(resume));
  };
  Result<http::Client> storage = http::Client::make(thread->runtime().io(), config);
  if (!storage) return tl::unexpected(fmt::format("建不了 HTTPS 用戶端:{}", storage.error().message));
  // The pace_wait callback holds its own copy of waits, so moving the pointer here does not affect
  // it.
  ApiUploaderParts parts{api.clone(std::move(*requests), *thread), std::move(*storage), room_id, std::move(stop),
                         std::move(waits), pace_gap};
  // Both clients run on this thread's io and the callback refers to it, so the thread is handed
  // over together with the uploader.
  return ApiDestination{std::make_unique<ApiUploader>(std::move(parts)), *thread};
}

void run_uploader(UploaderRun run) {
  for (;;) {
    std::optional<PendingSegment> segment = run.queue.receive();
    if (!segment.has_value()) return;
    // Taking the segment off the count first makes 0 mean that nothing else is waiting, which both
    // the pacing and the prefetch below rely on.
    run.queued->fetch_sub(1);
    if (run.stop->load()) return;
    const bool idle = run.queued->load() == 0;
    // Only a segment with a position is spread out, and only when nothing is queued behind it;
    // with a backlog, pacing would add to the delay.
    const std::chrono::milliseconds pacing =
        segment->position.has_value() && idle ? std::chrono::milliseconds(kIdlePacing) : 0ms;
    Result<void> sent = run.uploader->upload(run.stream_id, segment->name, segment->bytes, pacing);
    std::size_t retries = 0;
    while (!sent.has_value() && retries < kRetryWaits.size() && !run.stop->load()) {
      const auto wait = kRetryWaits[retries];
      log_line(fmt::format("直播片段 {} 傳不上去({}),{} ms 後重傳", segment->name, sent.error().message, wait.count()));
      if (!nap_until_stop(*run.waits, *run.stop, wait)) break;
      ++retries;
      // Retries go out unpaced, since the first attempt and the wait have already used up time.
      sent = run.uploader->upload(run.stream_id, segment->name, segment->bytes, 0ms);
    }
    if (!sent.has_value()) {
      log_line(fmt::format("直播片段 {} 重傳 {} 次還是傳不上去,放棄:{}", segment->name, retries,
                           sent.error().message));
      // Gives up on this segment alone and goes on to the next. last_uploaded stays as it was, so
      // after 12 fails and 13 succeeds it moves straight to 13.
      continue;
    }
    if (!segment->position.has_value() || run.stop->load()) continue;
    const SegmentMark done = *segment->position;
    run.last_uploaded->set(done);
    // Fetching ahead blocks this thread, so it is done only when no segment is waiting.
    if (run.queued->load() == 0) {
      // Stays at the maximum instead of wrapping to 0, which would name the epoch's first segment.
      const std::uint32_t next = done.seq == UINT32_MAX ? UINT32_MAX : done.seq + 1;
      run.uploader->prefetch(run.stream_id, media_segment_name(done.epoch, next));
    }
  }
}

}  // namespace tova
