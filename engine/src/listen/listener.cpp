/*
 * Runs one listen from start to end: fetch the playlist, choose the entries not yet handled, fetch
 * their segments and pass them to demux_segment, then publish the position and wait. run_listener
 * builds the HTTP client and the decoder for a Listener, whose run and play loops work on the
 * calling thread while the requests run as tasks of the ApiThread. An aborted fetch, a stopped
 * read or the stop flag ends the loop. Failures that end a pass are logged when the message
 * changes; faults of single entries are tallied by kind.
 */
#include "engine/src/listen/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/src/text/log_escape.h"
#include "core/src/text/utf8.h"
#include "engine/src/listen/listen_control.h"
#include "engine/src/listen/playlist.h"
#include "engine/src/listen/segment_reader.h"

namespace tova {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kWaitNap = 50ms;

// A URI line can be megabytes long: a log line shows its start.
constexpr std::size_t kLoggedChars = 300;

std::string clipped(std::string_view text) {
  if (char_count(text) <= kLoggedChars) return std::string(text);
  return truncate_chars(text, kLoggedChars) + "…";
}

// What can go wrong with one entry of a playlist, each URI refusal apart.
enum class EntryFault : std::size_t { uri_parent, uri_elsewhere, uri_rooted, gone, unreadable };
constexpr std::size_t kEntryFaults = 5;

EntryFault refused(std::string_view uri) {
  switch (uri_refusal(uri)) {
    case UriRefusal::parent: return EntryFault::uri_parent;
    case UriRefusal::elsewhere: return EntryFault::uri_elsewhere;
    case UriRefusal::rooted: break;
  }
  return EntryFault::uri_rooted;
}

// A playlist may list any number of entries that fail one by one, and a broken
// or hostile one lists new ones at every poll: one line each filled the disk at
// hundreds of megabytes a minute. So each kind is logged once per listen, after
// the pass it first happened in, with one example and how many entries of that
// playlist it hit; later ones are only counted, and the count is logged when the
// listen ends.
class EntryFaultLog {
 public:
  explicit EntryFaultLog(ListenHooks& hooks) : hooks_(hooks) {}

  void note(EntryFault fault, std::string_view message) {
    Tally& t = tallies_[static_cast<std::size_t>(fault)];
    if (t.logged) {
      ++t.later;
      return;
    }
    // Only the first message of a kind is copied and the rest add to the count, so a playlist with
    // thousands of bad entries holds one clipped string per kind.
    if (t.in_pass++ == 0) t.example = clipped(message);
  }

  void end_pass() {
    for (std::size_t k = 0; k < kEntryFaults; ++k) {
      Tally& t = tallies_[k];
      if (t.logged || t.in_pass == 0) continue;
      hooks_.log(fmt::format("收聽直播:{}({}這份播放清單共 {} 段,同類的之後只計數)", escape_for_log(t.example),
                             kDetail[k], t.in_pass));
      t.logged = true;
      t.example.clear();
    }
  }

  void finish() {
    end_pass();
    for (std::size_t k = 0; k < kEntryFaults; ++k) {
      if (tallies_[k].later > 0) hooks_.log(fmt::format("收聽直播:{},這次收聽之後又有 {} 段", kKind[k], tallies_[k].later));
    }
  }

 private:
  struct Tally {
    bool logged = false;
    std::uint64_t in_pass = 0;  // before it is logged
    std::uint64_t later = 0;    // after
    std::string example;
  };
  static constexpr std::array<std::string_view, kEntryFaults> kDetail = {
      "網址含有「..」;", "網址不在收聽伺服器底下;", "網址以「/」開頭;", "", ""};
  static constexpr std::array<std::string_view, kEntryFaults> kKind = {
      "含有「..」的片段網址", "不在收聽伺服器底下的片段網址", "以「/」開頭的片段網址",
      "後面已經有段了而跳過、放靜音的片段", "拆不開的片段"};

  ListenHooks& hooks_;
  std::array<Tally, kEntryFaults> tallies_{};
};

// The listener's view of its own state while it runs.
class Listener {
 public:
  // The reader borrows raw pointers to the rings, the stop flag and the decoder, so `args` and
  // `decoder` must outlive this object. The consumer stays a weak pointer, since a strong one
  // would keep it from expiring when the tap is dropped.
  Listener(ListenerArgs& args, http::Client client, ListenDecoder& decoder)
      : args_(args), client_(std::move(client)), faults_(*args.hooks) {
    reader_.decoder = &decoder;
    reader_.audio = args.audio.get();
    reader_.meters = args.meters.get();
    reader_.stop = args.stop.get();
    reader_.consumer = args.consumer;
    reader_.nap = [hooks = args.hooks](std::chrono::milliseconds d) { hooks->nap(d); };
    position_ = args.position;
  }

  void run() {
    while (!stopped()) {
      const FetchOutcome playlist = fetch_bytes_blocking(args_.api, client_, args_.playlist_url);
      if (std::holds_alternative<FetchAborted>(playlist)) break;
      if (const FetchError* e = std::get_if<FetchError>(&playlist)) {
        report(e->message);
        if (!wait(std::chrono::milliseconds(2000))) break;
        continue;
      }
      const std::optional<MediaPlaylist> parsed = parse_playlist(utf8_lossy(std::get<std::string>(playlist)));
      if (!parsed) {
        report(fmt::format("{}:看不懂的播放清單", args_.playlist_url));
        if (!wait(std::chrono::milliseconds(2000))) break;
        continue;
      }
      const bool go_on = play(*parsed);
      // Comes before the stop check, so that a pass that ends the thread still logs its entry
      // faults.
      faults_.end_pass();
      if (!go_on) break;
      publish();
      if (!wait(pass_wait(parsed->target_duration))) break;
    }
    // play moves the position entry by entry, so a pass cut short has progress that the loop did
    // not publish.
    publish();
    faults_.finish();
  }

 private:
  bool stopped() const { return args_.stop->load(std::memory_order_acquire); }

  void publish() {
    // Without a position nothing is stored and `played` keeps its initial value. A listen begun
    // from a resume point publishes that point even if it handles nothing new.
    if (position_.has_value()) args_.played->store(static_cast<std::int64_t>(*position_), std::memory_order_release);
  }

  // Each different failure once: a server down for an hour writes one line.
  // These end a pass, so at most one comes per wait.
  void report(const std::string& message) {
    // Compared with the previous message only: failures A, A, B, A write three lines, and a good
    // pass in between does not reset it.
    if (message == last_logged_) return;
    last_logged_ = message;
    args_.hooks->log(fmt::format("收聽直播:{}", escape_for_log(clipped(message))));
  }

  // Sleeps `d` in naps, checking the stop flag before each; false when stopped.
  bool wait(std::chrono::milliseconds d) {
    const Instant deadline = args_.hooks->now() + d;
    while (true) {
      if (stopped()) return false;
      const Instant now = args_.hooks->now();
      if (now >= deadline) return true;
      // Rounding up matters: 0.3 ms left becomes a 1 ms nap, where rounding down would give 0 ms
      // and spin until the deadline.
      args_.hooks->nap(std::min(kWaitNap, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    }
  }

  // One pass over a playlist; false when the thread must end.
  bool play(const MediaPlaylist& playlist) {
    const std::optional<EntryChoice> choice = choose_entries(playlist, position_);
    // No choice is not a failure: the list has no entries or the position is already at its end,
    // so the thread just polls again later.
    if (!choice) return true;
    // `reference` follows the entries whose body went to the reader, `position_` also those
    // skipped. After 7 is read and 8 is gone, `position_` is 8 but `reference` is still 7, so 9
    // does not count as contiguous.
    std::optional<std::uint64_t> reference = position_;
    std::uint64_t skip = choice->skip;
    reader_.silence_limit = playlist.target_duration;
    const std::vector<PlaylistEntry>& entries = playlist.entries;
    for (std::size_t i = choice->first; i < entries.size(); ++i) {
      const PlaylistEntry& entry = entries[i];
      const std::optional<std::string> url = segment_url(args_.segment_base, entry.uri);
      if (!url) {
        faults_.note(refused(entry.uri), fmt::format("略過看不懂的片段網址 {}", entry.uri));
        // Counted as handled, or the next poll would choose the same entry again and not get past
        // it.
        position_ = entry.sequence;
        continue;
      }
      const FetchOutcome segment = fetch_bytes_blocking(args_.api, client_, *url);
      if (std::holds_alternative<FetchAborted>(segment)) return false;
      if (const FetchError* e = std::get_if<FetchError>(&segment)) {
        const bool gone = e->status == 403 || e->status == 404;
        // A newer entry behind it shows that the broadcast has moved on past a 403 or 404. The
        // last entry may just not be there yet, and a 503 or a timeout says nothing about the
        // entry itself, so those cases leave `position_` alone.
        if (!gone || i + 1 == entries.size()) {
          // The pass ends; the entry is asked for again at the next poll.
          report(e->message);
          return true;
        }
        faults_.note(EntryFault::gone, fmt::format("{}(後面已經有段了,跳過、放靜音)", e->message));
        const ReadResult silence = demux_segment(entry, std::nullopt, false, 0, reader_);
        if (silence.kind == ReadResult::Kind::stopped) return false;
        position_ = entry.sequence;
        continue;
      }
      const std::string& body = std::get<std::string>(segment);
      const bool contiguous = reference.has_value() && entry.sequence == *reference + 1;
      const ReadResult read =
          demux_segment(entry, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), contiguous,
                        skip, reader_);
      if (read.kind == ReadResult::Kind::stopped) return false;
      reference = entry.sequence;
      if (read.kind == ReadResult::Kind::failed) {
        faults_.note(EntryFault::unreadable, read.message);
      } else {
        skip = 0;  // only the first decoded segment of a pass starts inside
      }
      // A segment that could not be read also counts as handled, so the listen goes on with the
      // next one instead of fetching the same one at the next poll.
      position_ = entry.sequence;
    }
    return true;
  }

  ListenerArgs& args_;
  http::Client client_;
  ReaderContext reader_;
  std::optional<std::uint64_t> position_;
  std::string last_logged_;
  EntryFaultLog faults_;
};

}  // namespace

void ListenHooks::nap(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

void ListenHooks::log(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

http::ClientConfig ListenHooks::client_config() const {
  http::ClientConfig config;
  config.timeout = std::chrono::seconds(10);
  return config;
}

std::shared_ptr<ListenHooks> real_listen_hooks() { return std::make_shared<ListenHooks>(); }

std::chrono::milliseconds pass_wait(double target_duration) noexcept {
  const double half = target_duration / 2.0;
  // NaN is caught first because std::clamp passes it through and llround has no defined result for
  // it. A 6 s target gives 3000 ms, 0.4 s gives 500 ms and 60 s gives 10000 ms.
  const double seconds = std::isnan(half) ? kListenRetrySeconds : std::clamp(half, 0.5, 10.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// Both parameters are taken by value: the coroutine frame then owns them across the co_await, when
// a caller's references might already be dead.
asio::awaitable<std::variant<std::string, FetchError>> fetch_bytes(http::Client client, std::string url) {
  http::Request request;
  request.method = http::Method::Get;
  request.url = http::escape_url_bytes(url);
  http::Outcome outcome = co_await client.send(std::move(request));
  if (!outcome.has_value()) co_return FetchError{fmt::format("{}:{}", url, outcome.error().message), std::nullopt};
  http::Reply& reply = *outcome;
  // Checked before body_error, so that a 404 with a broken body keeps its status, which play needs
  // to tell a gone segment from a failed transfer.
  if (reply.status < 200 || reply.status > 299) {
    const std::string_view phrase = reason_phrase(reply.status);
    std::string status = phrase.empty() ? fmt::format("{}", reply.status) : fmt::format("{} {}", reply.status, phrase);
    co_return FetchError{fmt::format("{}:{}", url, status), reply.status};
  }
  if (reply.body_error.has_value()) co_return FetchError{fmt::format("{}:{}", url, *reply.body_error), std::nullopt};
  co_return std::move(reply.body);
}

FetchOutcome fetch_bytes_blocking(const ApiThread& api, const http::Client& client, const std::string& url) {
  auto work = [client, url] { return fetch_bytes(client, url); };
  std::optional<std::variant<std::string, FetchError>> arrived =
      api.call<std::variant<std::string, FetchError>>(std::move(work));
  // No value means the task delivered no outcome. It is kept apart from a FetchError so that run
  // and play end the thread instead of trying again.
  if (!arrived.has_value()) return FetchAborted{};
  if (std::string* body = std::get_if<std::string>(&*arrived)) return std::move(*body);
  return std::get<FetchError>(std::move(*arrived));
}

void run_listener(ListenerArgs args) {
  Result<http::Client> client = http::Client::make(args.api.runtime().io(), args.hooks->client_config());
  if (!client.has_value()) {
    args.hooks->log(fmt::format("收聽直播:建不了 HTTP 用戶端:{}", client.error().full()));
    return;
  }
  Result<OpusDecoder> opus = args.hooks->open_decoder();
  if (!opus.has_value()) return;
  // Declared before the listener, which keeps a pointer to it, so that it is destroyed after the
  // listener.
  ListenDecoder decoder(std::move(*opus));
  Listener listener(args, std::move(*client), decoder);
  listener.run();
}

}  // namespace tova
