// The segment uploader: names and object keys, the credential cache, the form
// body, uploads against the service double as API and storage (the form read by
// cpp-httplib's parser), and the "push-upload" loop's retries, pacing, prefetch,
// full queue and stop, with every wait on a manual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/src/push/packager.h"
#include "engine/src/push/segment_upload.h"
#include "engine/tests/api_fixture.h"
#include "tests/support/service_double/raw_server.h"

namespace tova {
namespace segment_upload_tests {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

// Waits that pass at once and move a manual clock instead.
class ManualWaits final : public PushWaits {
 public:
  void sleep(std::chrono::milliseconds d) override {
    clock.advance(d);
    slept_ms.fetch_add(d.count());
  }
  Instant now() const override { return clock.now(); }
  void after(std::chrono::milliseconds d, asio::io_context&, std::function<void()> then) override {
    clock.advance(d);
    paced_ms.fetch_add(d.count());
    then();
  }
  ManualClock clock;
  std::atomic<long> slept_ms{0};
  std::atomic<long> paced_ms{0};
};

// Waits that pass at once like ManualWaits, except the gaps of a paced post:
// those are held until the test moves the clock past them.
class HeldPaceWaits final : public PushWaits {
 public:
  void sleep(std::chrono::milliseconds d) override { clock.advance(d); }
  Instant now() const override { return clock.now(); }
  void after(std::chrono::milliseconds d, asio::io_context&, std::function<void()> then) override {
    const std::lock_guard lock(mutex_);
    held_.push_back({clock.now() + d, std::move(then)});
    ++asked_;
    asked_changed_.notify_all();
  }
  // Moves the clock by `d` and lets out the gaps that have passed, earliest first.
  void advance(std::chrono::milliseconds d) {
    std::vector<Held> due;
    {
      const std::lock_guard lock(mutex_);
      clock.advance(d);
      std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.until < b.until; });
      while (!held_.empty() && held_.front().until <= clock.now()) {
        due.push_back(std::move(held_.front()));
        held_.erase(held_.begin());
      }
    }
    for (Held& h : due) h.then();
  }
  // Waits (10 s of real time at most) until `n` gaps have been asked for in all.
  bool asked(std::size_t n) {
    std::unique_lock lock(mutex_);
    return asked_changed_.wait_for(lock, 10s, [&] { return asked_ >= n; });
  }
  std::size_t asked_so_far() const {
    const std::lock_guard lock(mutex_);
    return asked_;
  }
  std::size_t held() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
  }

  ManualClock clock;

 private:
  struct Held {
    Instant until;
    std::function<void()> then;
  };
  mutable std::mutex mutex_;
  std::condition_variable asked_changed_;
  std::vector<Held> held_;
  std::size_t asked_ = 0;
};

TEST(SegmentNames, Parsing) {
  const struct {
    const char* name;
    SegmentName parsed;
  } cases[] = {
      {"s/12-init.mp4", InitName{12}},
      {"12-345.m4s", MediaName{12, 345}},
      {"s/+7-0.m4s", MediaName{7, 0}},
      {"s/4294967295-4294967295.m4s", MediaName{4294967295u, 4294967295u}},
      {"s/12-+5.m4s", {}},
      {"s/12-.m4s", {}},
      {"s/x-3.m4s", {}},
      {"s/12-3.mp4", {}},
      {"s/123", {}},
      {"s/4294967296-1.m4s", {}},
      {"s/1-4294967296.m4s", {}},
      {"s/-1-2.m4s", {}},
      {"s/12-init.mp4x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_segment_name(c.name), c.parsed) << c.name;
}

TEST(SegmentNames, ObjectKeys) {
  const struct {
    const char* allowed;
    const char* name;
    std::optional<std::string> key;
  } cases[] = {
      {"live/abc/s/12-345.m4s", "s/12-345.m4s", "live/abc/s/12-345.m4s"},
      {"live/abc/s/12-", "s/12-345.m4s", "live/abc/s/12-345.m4s"},
      {"live/abc/s/12-346.m4s", "s/12-345.m4s", std::nullopt},
      {"live/abc/s/13-", "s/12-345.m4s", std::nullopt},
      {"live/abc/", "s/12-345.m4s", std::nullopt},  // not a prefix credential: equality only
      {"", "s/12-345.m4s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(segment_object_key(c.allowed, "abc", c.name), c.key) << c.allowed;
}

LiveUpload credential(std::string key_prefix, std::string url = "https://bucket.example/") {
  LiveUpload u;
  u.key_prefix = std::move(key_prefix);
  u.url = std::move(url);
  return u;
}

TEST(CredentialCacheRules, FreshnessSweepsAndPrefixes) {
  ManualClock clock;
  CredentialCache cache;
  const SegmentName s41 = MediaName{7, 41};
  const SegmentName s42 = MediaName{7, 42};
  const SegmentName init7 = InitName{7};
  // A prefix credential, or one for another object, is never kept.
  EXPECT_FALSE(cache.store("abc", s41, credential("live/abc/s/7-"), clock.now()));
  EXPECT_FALSE(cache.store("abc", s41, credential("live/abc/s/7-42.m4s"), clock.now()));
  EXPECT_TRUE(cache.store("abc", init7, credential("live/abc/s/7-init.mp4"), clock.now()));
  EXPECT_TRUE(cache.store("abc", s41, credential("live/abc/s/7-41.m4s"), clock.now()));
  EXPECT_TRUE(cache.find("abc", s41, clock.now()).has_value());
  EXPECT_FALSE(cache.find("xyz", s41, clock.now()).has_value());  // another stream's
  clock.advance(29s);
  EXPECT_TRUE(cache.find("abc", s41, clock.now()).has_value());
  clock.advance(1s);
  EXPECT_FALSE(cache.find("abc", s41, clock.now()).has_value());
  // A later media credential sweeps the earlier ones and the stale.
  EXPECT_TRUE(cache.store("abc", s42, credential("live/abc/s/7-42.m4s"), clock.now()));
  EXPECT_EQ(cache.size(), 1u);
  // A new epoch sweeps the old one.
  EXPECT_TRUE(cache.store("abc", InitName{8}, credential("live/abc/s/8-init.mp4"), clock.now()));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.find("abc", s42, clock.now()).has_value());
}

TEST(UploadForm, ExactBytesInFieldOrder) {
  FormFields fields;
  fields.values = {{"x-b", "2"}, {"policy", "P"}, {"X-a", "1"}};
  const ByteList bytes = {0, 1, 0xFF, '\r', '\n'};
  const std::string body = form_body("B", fields, "live/abc/s/12-345.m4s", "s/12-345.m4s", bytes);
  const std::string expected =
      "--B\r\nContent-Disposition: form-data; name=\"X-a\"\r\n\r\n1\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"policy\"\r\n\r\nP\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"x-b\"\r\n\r\n2\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nlive/abc/s/12-345.m4s\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s/12-345.m4s\"\r\n"
      "Content-Type: audio/mp4\r\n\r\n" +
      std::string("\0\1\xFF\r\n", 5) + "\r\n--B--\r\n";
  EXPECT_EQ(body, expected);

  const std::string a = form_boundary();
  const std::string b = form_boundary();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 9u + 24u);
  EXPECT_TRUE(a.starts_with("tovalune-"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 9), std::string::npos);
}

constexpr std::int64_t kRoom = 9;
const std::string kUploads = "/v1/rooms/9/live/uploads";

class ApiUploaderTest : public test::ApiFixture {
 protected:
  std::string form(const std::string& key_prefix, const std::string& fields = R"({"x-b":"2","policy":"P","X-a":"1"})",
                   const std::string& storage = "") {
    return fmt::format(R"({{"expires_at":"2030-01-01T00:00:00Z","fields":{},"key_prefix":"{}","url":"{}/bucket"}})",
                       fields, key_prefix, storage.empty() ? svc.base_url() : storage);
  }
  std::unique_ptr<ApiUploader> make(std::chrono::milliseconds pace_gap = 100ms) {
    auto made = make_api_uploader(dev_api(), kRoom, stop, waits, pace_gap);
    EXPECT_TRUE(made.has_value());
    tasks = made->tasks;
    return std::move(made->uploader);
  }
  std::vector<test::LoggedRequest> requests(const std::string& path) {
    std::vector<test::LoggedRequest> out;
    for (auto& r : svc.log())
      if (r.path == path) out.push_back(r);
    return out;
  }

  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ManualWaits> waits = std::make_shared<ManualWaits>();
  std::optional<ApiThread> tasks;
  const ByteList bytes = ByteList(5000, 0xAB);
};

TEST_F(ApiUploaderTest, APostCarriesTheFormAndNothingOfTheApp) {
  svc.script("POST", kUploads, ScriptedReply::json(200, form("live/abc/s/12-345.m4s")));
  svc.script("POST", "/bucket", ScriptedReply::json(204, ""));
  // Paced: 30 chunks 100 ms apart on the manual clock, still one whole body
  // with its length.
  auto up = make();
  ASSERT_TRUE(up->upload("abc", "s/12-345.m4s", bytes, 3000ms).has_value());
  EXPECT_EQ(waits->paced_ms.load(), 29 * 100);
  EXPECT_EQ(waits->slept_ms.load(), 0);

  const auto asked = requests(kUploads);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, R"({"seq":345})");
  EXPECT_EQ(asked[0].header("x-dev-account"), "alice");
  EXPECT_EQ(asked[0].header("x-app-version"), "1.4.0");

  const auto posts = requests("/bucket");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header_names(), (std::vector<std::string>{"content-length", "content-type", "host"}));
  EXPECT_TRUE(posts[0].header("content-type")->starts_with("multipart/form-data; boundary=tovalune-"));
  ASSERT_EQ(posts[0].form.size(), 5u);
  std::map<std::string, test::FormPart> parts;
  for (const auto& p : posts[0].form) parts[p.name] = p;
  EXPECT_EQ(parts["X-a"].content, "1");
  EXPECT_EQ(parts["policy"].content, "P");
  EXPECT_EQ(parts["x-b"].content, "2");
  EXPECT_EQ(parts["key"].content, "live/abc/s/12-345.m4s");
  EXPECT_EQ(parts["file"].filename, "s/12-345.m4s");
  EXPECT_EQ(parts["file"].content_type, "audio/mp4");
  EXPECT_EQ(parts["file"].content, std::string(bytes.begin(), bytes.end()));
}

TEST_F(ApiUploaderTest, TheInitSegmentAsksWithInit) {
  svc.script("POST", kUploads, ScriptedReply::json(200, form("live/abc/s/12-init.mp4")));
  svc.script("POST", "/bucket", ScriptedReply::json(200, ""));
  ASSERT_TRUE(make()->upload("abc", "s/12-init.mp4", bytes, 0ms).has_value());
  EXPECT_EQ(requests(kUploads).at(0).body, R"({"init":true})");
}

TEST_F(ApiUploaderTest, StorageRefusals) {
  struct Case {
    std::vector<int> statuses;
    std::optional<std::string> error;
    std::size_t credentials;
  };
  const Case cases[] = {
      {{403, 204}, std::nullopt, 2},  // one new credential after a refusal
      {{400, 403}, "GCS 回 HTTP 403", 2},
      {{500}, "GCS 回 HTTP 500", 1},
  };
  for (const Case& c : cases) {
    const std::size_t before = requests(kUploads).size();
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      svc.script("POST", kUploads, ScriptedReply::json(200, form("live/abc/s/12-345.m4s")));
      svc.script("POST", "/bucket", ScriptedReply::json(c.statuses[i], ""));
    }
    const Result<void> r = make()->upload("abc", "s/12-345.m4s", bytes, 0ms);
    if (c.error.has_value()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, *c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
    EXPECT_EQ(requests(kUploads).size() - before, c.credentials);
  }
}

TEST_F(ApiUploaderTest, CredentialFailures) {
  struct Case {
    std::vector<ScriptedReply> replies;
    std::string error;
    long waited_ms;
  };
  std::vector<ScriptedReply> not_mixer(6, test::error_reply(403, "not_mixer", "不是混音的人"));
  std::vector<ScriptedReply> out_of_range(3, test::error_reply(410, "segment_out_of_range", "太舊"));
  const std::vector<Case> cases = {
      {not_mixer, "拿不到 s/12-345.m4s 的上傳憑證:not_mixer 不是混音的人", 5 * 2000},
      {out_of_range, "拿不到 s/12-345.m4s 的上傳憑證:segment_out_of_range 太舊", 2 * 500},
      {{ScriptedReply::json(200, form("live/other/s/12-345.m4s"))},
       "拿到的憑證是別場直播的(live/other/s/12-345.m4s),abc 已經不是現在的直播,丟掉這個檔", 0},
      {{ScriptedReply::json(200, form("live/abc/s/12-")), ScriptedReply::json(200, form("live/abc/s/12-"))},
       "上傳憑證(live/abc/s/12-)寫不到 s/12-345.m4s:已經換了紀元,丟掉這個檔", 2000},
  };
  for (const Case& c : cases) {
    const std::size_t before = requests(kUploads).size();
    for (const ScriptedReply& r : c.replies) svc.script("POST", kUploads, r);
    waits->slept_ms = 0;
    const Result<void> r = make()->upload("abc", "s/12-345.m4s", bytes, 0ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(requests(kUploads).size() - before, c.replies.size());
    EXPECT_EQ(waits->slept_ms.load(), c.waited_ms) << c.error;
  }
  EXPECT_EQ(requests("/bucket").size(), 0u);
  const Result<void> bad = make()->upload("abc", "s/x.m4s", bytes, 0ms);
  EXPECT_EQ(bad.error().message, "s/x.m4s 不是直播片段的檔名");
}

TEST_F(ApiUploaderTest, CredentialsAreCachedForThirtySecondsAndFetchedAhead) {
  svc.set_default("POST", "/bucket", ScriptedReply::json(204, ""));
  svc.script("POST", kUploads, ScriptedReply::json(200, form("live/abc/s/7-41.m4s")));
  svc.script("POST", kUploads, ScriptedReply::json(200, form("live/abc/s/7-41.m4s")));
  svc.script("POST", kUploads, ScriptedReply::json(200, form("live/abc/s/7-42.m4s")));
  auto up = make();
  ASSERT_TRUE(up->upload("abc", "s/7-41.m4s", bytes, 0ms).has_value());
  waits->clock.advance(29s);
  ASSERT_TRUE(up->upload("abc", "s/7-41.m4s", bytes, 0ms).has_value());
  EXPECT_EQ(requests(kUploads).size(), 1u);
  waits->clock.advance(1s);
  ASSERT_TRUE(up->upload("abc", "s/7-41.m4s", bytes, 0ms).has_value());
  EXPECT_EQ(requests(kUploads).size(), 2u);

  // The next segment's credential ahead of time, once; its upload asks no more.
  up->prefetch("abc", "s/7-42.m4s");
  up->prefetch("abc", "s/7-42.m4s");
  EXPECT_EQ(requests(kUploads).size(), 3u);
  EXPECT_EQ(requests(kUploads).back().body, R"({"seq":42})");
  ASSERT_TRUE(up->upload("abc", "s/7-42.m4s", bytes, 0ms).has_value());
  EXPECT_EQ(requests(kUploads).size(), 3u);
}

// How much of the body of the request being read has arrived, and its whole
// length (none until the head is in).
struct BodyArrival {
  std::size_t arrived = 0;
  std::optional<std::size_t> length;
};
BodyArrival body_arrival(const std::string& raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  const std::size_t cl = raw.find("\r\nContent-Length: ");
  if (end == std::string::npos || cl == std::string::npos || cl > end) return {};
  return {raw.size() - end - 4, std::strtoull(raw.c_str() + cl + 18, nullptr, 10)};
}

// A paced post's chunks leave only as the push's clock passes each gap: nothing
// early, nothing stuck, a frozen clock that then leaps a whole hour lets out one
// chunk and no rush, and the storage gets the form byte for byte.
TEST_F(ApiUploaderTest, APacedPostGoesOutChunkByChunkAsThePushClockMoves) {
  test::RawServer storage("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  svc.script("POST", kUploads,
             ScriptedReply::json(200, form("live/abc/s/12-345.m4s", R"({"policy":"P"})", storage.base_url())));
  auto held = std::make_shared<HeldPaceWaits>();
  auto made = make_api_uploader(dev_api(), kRoom, stop, held, 100ms);
  ASSERT_TRUE(made.has_value());
  tasks = made->tasks;
  ByteList segment(5000);
  for (std::size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<std::uint8_t>(i * 7 % 251);

  std::atomic<bool> done{false};
  Result<void> sent;
  std::thread upload([&] {
    sent = made->uploader->upload("abc", "s/12-345.m4s", segment, 500ms);  // five chunks, four gaps
    done = true;
  });
  // A failed check returns early: the gaps are let out so the upload ends and
  // its thread is joined, rather than the whole run terminated.
  const auto release = [&](void*) {
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      held->advance(1h);
      std::this_thread::sleep_for(5ms);
    }
    if (upload.joinable()) upload.join();
  };
  const std::unique_ptr<void, decltype(release)> joined(&done, release);
  // Polls the storage's side of the socket (10 s of real time at most).
  auto arrived_when = [&](auto&& seen) {
    for (int i = 0; i < 2000; ++i) {
      if (seen(body_arrival(storage.reading()))) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  auto arrived = [&](std::size_t bytes) {
    return arrived_when([&](const BodyArrival& b) { return b.arrived == bytes; });
  };

  std::size_t chunk = 0;
  for (std::size_t gap = 1; gap <= 4; ++gap) {
    ASSERT_TRUE(held->asked(gap)) << gap;
    if (chunk == 0) {
      // The first gap is asked for once the chunk is handed to the socket;
      // the storage may not have read the head yet.
      ASSERT_TRUE(arrived_when([](const BodyArrival& b) { return b.length.has_value(); }));
      chunk = (*body_arrival(storage.reading()).length + 4) / 5;
    }
    // Paused at the end of a chunk: every byte so far arrives, no more.
    ASSERT_TRUE(arrived(gap * chunk)) << gap;
    if (gap == 2) {
      held->advance(1h);  // the clock froze, then leapt: one chunk, and the next gap counts from now
      ASSERT_TRUE(held->asked(gap + 1));
      ++gap;
      ASSERT_TRUE(arrived(gap * chunk));
    }
    const Instant asked_at = held->clock.now();
    held->advance(99ms);
    EXPECT_EQ(held->held(), 1u) << gap;
    EXPECT_EQ(held->asked_so_far(), gap);
    EXPECT_EQ(body_arrival(storage.reading()).arrived, gap * chunk) << gap;
    EXPECT_FALSE(done.load());
    held->advance(1ms);
    EXPECT_EQ(held->clock.now() - asked_at, 100ms);
  }
  upload.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(held->asked_so_far(), 4u);  // the last chunk goes at once

  const std::vector<std::string> posts = storage.requests();
  ASSERT_EQ(posts.size(), 1u);
  const std::size_t head_end = posts[0].find("\r\n\r\n");
  const std::size_t boundary_at = posts[0].find("boundary=");
  ASSERT_NE(boundary_at, std::string::npos);
  const std::string boundary = posts[0].substr(boundary_at + 9, posts[0].find("\r\n", boundary_at) - boundary_at - 9);
  FormFields fields;
  fields.values = {{"policy", "P"}};
  EXPECT_EQ(posts[0].substr(head_end + 4), form_body(boundary, fields, "live/abc/s/12-345.m4s", "s/12-345.m4s", segment));
}

TEST_F(ApiUploaderTest, AStopDuringAHeldPostEndsTheUploadWithoutRetries) {
  auto hold = std::make_shared<test::Hold>();
  svc.script("POST", kUploads, ScriptedReply::json(200, form("live/abc/s/3-0.m4s")));
  svc.script("POST", "/bucket", test::held_reply(ScriptedReply::json(204, ""), hold));
  auto [queue, receiver] = UploadQueue::make();
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  auto last = std::make_shared<Guarded<std::optional<SegmentMark>>>();
  ASSERT_TRUE(queue_segment(queue, *queued, PendingSegment{"s/3-0.m4s", bytes, SegmentMark{3, 0}}));
  ::testing::internal::CaptureStderr();
  std::thread uploader([run = UploaderRun{std::move(receiver), "abc", make(), last, queued, stop, waits}]() mutable {
    run_uploader(std::move(run));
  });
  ASSERT_TRUE(hold->wait_arrived());
  // What stopping a push does: the flag, then its tasks aborted.
  stop->store(true);
  tasks->abort_all();
  { const UploadQueue::Sender gone = std::move(queue); }
  uploader.join();
  hold->release();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "直播片段 s/3-0.m4s 重傳 0 次還是傳不上去,放棄:不推了\n");
  EXPECT_EQ(requests("/bucket").size(), 1u);
  EXPECT_FALSE(last->get().has_value());
}

// What a scripted uploader was asked; kept by the test, as the loop destroys
// the uploader when it ends.
struct UploadScript {
  struct Call {
    std::string name;
    std::chrono::milliseconds pacing;
    bool operator==(const Call&) const = default;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  std::vector<std::string> prefetched;
  int failures = 0;
};

// An uploader that fails `failures` times, then succeeds; with a hold, its first
// upload waits until the test releases it (stalled storage).
class ScriptedUploader final : public SegmentUploader {
 public:
  explicit ScriptedUploader(std::shared_ptr<UploadScript> script, std::shared_ptr<test::Hold> hold = nullptr)
      : script_(std::move(script)), hold_(std::move(hold)) {}
  Result<void> upload(std::string_view, std::string_view name, Bytes, std::chrono::milliseconds pacing) override {
    {
      const std::lock_guard lock(script_->mutex);
      script_->calls.push_back(UploadScript::Call{std::string(name), pacing});
    }
    if (const std::shared_ptr<test::Hold> hold = std::exchange(hold_, nullptr)) hold->arrive_and_wait();
    const std::lock_guard lock(script_->mutex);
    if (script_->failures > 0) {
      --script_->failures;
      return fail("GCS 回 HTTP 500");
    }
    return {};
  }
  void prefetch(std::string_view, std::string_view next) override {
    const std::lock_guard lock(script_->mutex);
    script_->prefetched.emplace_back(next);
  }

 private:
  std::shared_ptr<UploadScript> script_;
  std::shared_ptr<test::Hold> hold_;
};

struct LoopRun {
  std::shared_ptr<ManualWaits> waits = std::make_shared<ManualWaits>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::size_t>> queued = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<Guarded<std::optional<SegmentMark>>> last = std::make_shared<Guarded<std::optional<SegmentMark>>>();
  std::shared_ptr<UploadScript> uploader = std::make_shared<UploadScript>();

  // Queues `segments`, then runs the loop to the end of the queue.
  std::string run(std::vector<PendingSegment> segments, int failures) {
    uploader->failures = failures;
    auto [queue, receiver] = UploadQueue::make();
    for (auto& s : segments) EXPECT_TRUE(queue_segment(queue, *queued, std::move(s)));
    { const UploadQueue::Sender gone = std::move(queue); }
    ::testing::internal::CaptureStderr();
    run_uploader(UploaderRun{std::move(receiver), "abc", std::make_unique<ScriptedUploader>(uploader), last, queued,
                             stop, waits});
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST(UploaderLoop, RetriesThenDelivers) {
  LoopRun loop;
  const std::string log = loop.run({PendingSegment{"s/7-41.m4s", {}, SegmentMark{7, 41}}}, 1);
  EXPECT_EQ(log, "直播片段 s/7-41.m4s 傳不上去(GCS 回 HTTP 500),250 ms 後重傳\n");
  EXPECT_EQ(loop.last->get(), (SegmentMark{7, 41}));
  // Alone in the queue: paced, the retry at once; then the next one fetched ahead.
  EXPECT_EQ(loop.uploader->calls, (std::vector<UploadScript::Call>{{"s/7-41.m4s", 3000ms}, {"s/7-41.m4s", 0ms}}));
  EXPECT_EQ(loop.uploader->prefetched, std::vector<std::string>{"s/7-42.m4s"});
  EXPECT_EQ(loop.waits->slept_ms.load(), 250);
}

TEST(UploaderLoop, GivesUpAfterThreeRetriesAndGoesOn) {
  LoopRun loop;
  const std::string log = loop.run({PendingSegment{"s/7-1.m4s", {}, SegmentMark{7, 1}},
                                    PendingSegment{"s/7-2.m4s", {}, SegmentMark{7, 2}}},
                                   4);
  EXPECT_EQ(log,
            "直播片段 s/7-1.m4s 傳不上去(GCS 回 HTTP 500),250 ms 後重傳\n"
            "直播片段 s/7-1.m4s 傳不上去(GCS 回 HTTP 500),500 ms 後重傳\n"
            "直播片段 s/7-1.m4s 傳不上去(GCS 回 HTTP 500),1000 ms 後重傳\n"
            "直播片段 s/7-1.m4s 重傳 3 次還是傳不上去,放棄:GCS 回 HTTP 500\n");
  EXPECT_EQ(loop.waits->slept_ms.load(), 1750);
  // The first went while the second waited: not paced. The last of the backlog is.
  EXPECT_EQ(loop.uploader->calls.front(), (UploadScript::Call{"s/7-1.m4s", 0ms}));
  EXPECT_EQ(loop.uploader->calls.back(), (UploadScript::Call{"s/7-2.m4s", 3000ms}));
  EXPECT_EQ(loop.last->get(), (SegmentMark{7, 2}));
}

TEST(UploaderLoop, TheInitSegmentIsNeitherPacedNorCounted) {
  LoopRun loop;
  (void)loop.run({PendingSegment{"s/7-init.mp4", {}, std::nullopt}}, 0);
  EXPECT_EQ(loop.uploader->calls, (std::vector<UploadScript::Call>{{"s/7-init.mp4", 0ms}}));
  EXPECT_FALSE(loop.last->get().has_value());
  EXPECT_TRUE(loop.uploader->prefetched.empty());
}

// Storage that stalls while the packager goes on: at most eight segments wait
// (the rest dropped and logged, never held), and when the storage comes back the
// backlog goes out in order and without pacing, only its last post paced again.
TEST(UploaderLoop, AStallThenABurstIsBoundedAndGoesOutInOrder) {
  LoopRun loop;
  auto hold = std::make_shared<test::Hold>();
  auto [queue, receiver] = UploadQueue::make();
  const auto segment = [](std::uint32_t i) {
    return PendingSegment{media_segment_name(3, i), ByteList(64000, 0xAB), SegmentMark{3, i}};
  };
  ASSERT_TRUE(queue_segment(queue, *loop.queued, segment(0)));
  std::thread uploader([&, rx = std::move(receiver)]() mutable {
    run_uploader(UploaderRun{std::move(rx), "abc", std::make_unique<ScriptedUploader>(loop.uploader, hold), loop.last,
                             loop.queued, loop.stop, loop.waits});
  });
  ASSERT_TRUE(hold->wait_arrived());

  // Storage stalled for 48 s: the packager finishes twelve more meanwhile.
  ::testing::internal::CaptureStderr();
  std::string dropped;
  for (std::uint32_t i = 1; i <= 12; ++i) {
    const bool taken = queue_segment(queue, *loop.queued, segment(i));
    EXPECT_EQ(taken, i <= kUploadQueueRoom) << i;
    if (!taken) dropped += fmt::format("直播的上傳佇列滿了,丟掉 {}\n", media_segment_name(3, i));
    EXPECT_LE(loop.queued->load(), kUploadQueueRoom);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), dropped);

  { const UploadQueue::Sender gone = std::move(queue); }
  hold->release();
  uploader.join();
  // The first went alone: paced. Then seven back to back, the eighth (the queue
  // empty again) paced; nothing waited on the clock in between.
  std::vector<UploadScript::Call> expected{{media_segment_name(3, 0), 3000ms}};
  for (std::uint32_t i = 1; i < kUploadQueueRoom; ++i) expected.push_back({media_segment_name(3, i), 0ms});
  expected.push_back({media_segment_name(3, kUploadQueueRoom), 3000ms});
  EXPECT_EQ(loop.uploader->calls, expected);
  EXPECT_EQ(loop.waits->slept_ms.load(), 0);
  EXPECT_EQ(loop.last->get(), (SegmentMark{3, kUploadQueueRoom}));
  EXPECT_EQ(loop.uploader->prefetched, std::vector<std::string>{media_segment_name(3, kUploadQueueRoom + 1)});
  EXPECT_EQ(loop.queued->load(), 0u);
}

TEST(UploadQueueBound, TheNinthSegmentIsDroppedAndLogged) {
  auto [queue, receiver] = UploadQueue::make();
  std::atomic<std::size_t> queued{0};
  for (std::uint32_t i = 0; i < kUploadQueueRoom; ++i) {
    ASSERT_TRUE(queue_segment(queue, queued, PendingSegment{media_segment_name(1, i), ByteList(1000), SegmentMark{1, i}}));
  }
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(queue_segment(queue, queued, PendingSegment{"s/1-8.m4s", ByteList(1000), SegmentMark{1, 8}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "直播的上傳佇列滿了,丟掉 s/1-8.m4s\n");
  EXPECT_EQ(queued.load(), kUploadQueueRoom);
  EXPECT_EQ(receiver.queued(), kUploadQueueRoom);

  // Taking one makes room again; a closed queue drops silently.
  std::optional<PendingSegment> taken;
  ASSERT_EQ(receiver.try_receive(taken), UploadQueue::Wait::value);
  queued.fetch_sub(1);
  EXPECT_TRUE(queue_segment(queue, queued, PendingSegment{"s/1-9.m4s", {}, SegmentMark{1, 9}}));
  { UploadQueue::Receiver gone = std::move(receiver); }
  queued = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(queue_segment(queue, queued, PendingSegment{"s/1-10.m4s", {}, SegmentMark{1, 10}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace segment_upload_tests
}  // namespace tova
