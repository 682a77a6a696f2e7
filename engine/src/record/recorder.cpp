#include "engine/src/record/recorder.h"
#include "engine/src/record/recording_readers.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fmt/format.h>
#include <glib.h>

#include "core/src/rt/thread.h"
#include "core/src/text/log_escape.h"
#include "core/src/text/utf8.h"
#include "engine/src/analytics/track_event.h"
#include "engine/src/context/engine_context.h"

namespace tova {

namespace {

constexpr std::size_t TRACK_NAME_CHARS = 80;
// A Linux file name holds 255 bytes: a track name of at most 240 leaves room for
// "-NN" from uniqueness, the file's own "-100" and ".wav".
constexpr std::size_t TRACK_NAME_BYTES = 240;
constexpr std::uint64_t FRAMES_PER_SECOND = 48000;
constexpr const char* WRITER_CRASHED = "寫檔執行緒當掉了,錄音停止;已經錄好的檔案留著";

// Full Unicode lower-casing (GLib's, which applies the special casings, e.g.
// U+0130 to "i" with a combining dot).
std::string lower_case(std::string_view text) {
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

bool forbidden_in_file_name(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return false;
  }
}

std::string_view trim_trailing_white_space(std::string_view s) {
  while (!s.empty()) {
    // Walk back to the start of the last character.
    std::size_t at = s.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    const DecodedChar c = decode_utf8(s, at);
    if (!c.valid || at + c.len != s.size() || !is_white_space(c.cp)) break;
    s.remove_suffix(s.size() - at);
  }
  return s;
}

// Names the old DOS device table still reserves on Windows, whatever follows
// the first dot: a file called so cannot be opened there.
bool reserved_device_name(std::string_view name) {
  std::string stem(trim_trailing_white_space(name.substr(0, name.find('.'))));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
  const std::string_view tail = std::string_view(stem).substr(3);
  if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
  return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// `text` cut at a character boundary to at most `bytes` bytes.
std::string cut_to_bytes(std::string text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t at = bytes;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  return text;
}

// Free bytes for an unprivileged writer where `folder` is or would be: the file
// system of the nearest path that can be examined. None when none can, or its
// statistics cannot be read (the check is then skipped).
std::optional<std::uint64_t> free_bytes_at(std::filesystem::path p) {
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    std::filesystem::path parent = p.parent_path();
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

// "2026-12-15 08.46.22": the local time of `now`.
std::string folder_name(WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  (void)localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}.{:02}.{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

RecordWriter::~RecordWriter() { (void)join(); }

std::optional<std::string> RecordWriter::start(std::function<void()> body) {
  auto crashed = std::make_shared<std::atomic<bool>>(false);
  try {
    thread_ = std::thread([body = std::move(body), crashed] {
      const rt::ThreadSetUp thread_set_up("record");
      try {
        body();
      } catch (...) {
        crashed->store(true, std::memory_order_release);
      }
    });
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  crashed_ = std::move(crashed);
  return std::nullopt;
}

bool RecordWriter::join() {
  if (!thread_.joinable()) return false;
  thread_.join();
  return crashed_ != nullptr && crashed_->load(std::memory_order_acquire);
}

std::string record_member_key(const RoomMember& member) {
  return member.account.has_value() ? *member.account : member.name;
}

std::string sanitize_track_name(std::string_view text) {
  // Ill-formed bytes would be cut or matched wrongly below: each becomes U+FFFD.
  const std::string valid = utf8_lossy(text);
  const std::string cut = truncate_chars(valid, TRACK_NAME_CHARS);
  std::string replaced;
  replaced.reserve(cut.size());
  for (std::size_t at = 0; at < cut.size();) {
    const DecodedChar c = decode_utf8(cut, at);
    if (forbidden_in_file_name(c.cp)) {
      replaced += '_';
    } else {
      replaced.append(cut, at, c.len);
    }
    at += c.len;
  }
  // Control characters are gone by now, so the white space left is the
  // separators and the plain space.
  std::string_view name = trim_white_space(replaced);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  name = trim_white_space(name);
  if (name.empty()) return "成員";
  if (reserved_device_name(name)) return cut_to_bytes(fmt::format("_{}", name), TRACK_NAME_BYTES);
  return cut_to_bytes(std::string(name), TRACK_NAME_BYTES);
}

std::string unique_track_name(std::vector<std::string>& used_names, std::string_view name) {
  std::string candidate(name);
  for (std::uint64_t n = 2;; ++n) {
    std::string lowered = lower_case(candidate);
    if (std::find(used_names.begin(), used_names.end(), lowered) == used_names.end()) {
      used_names.push_back(std::move(lowered));
      return candidate;
    }
    candidate = fmt::format("{}-{}", name, n);
  }
}

namespace {

RecordingSummary summary_of(const std::filesystem::path& folder, RecordTaps& taps) {
  const RecordShared& shared = taps.shared();
  RecordingSummary s;
  s.folder = folder.string();
  s.seconds = taps.frames() / FRAMES_PER_SECOND;
  s.bytes = shared.bytes.load(std::memory_order_relaxed);
  s.dropped = taps.dropped();
  s.own_glitches = taps.own_glitches();
  s.tracks = shared.files.load(std::memory_order_relaxed);
  s.phase = RecordPhase::recording;
  return s;
}

}  // namespace

RecordingSummary recording_summary(const ActiveRecording& recording) {
  return summary_of(recording.folder, *recording.taps);
}

void sync_record_tracks(Recorder& recorder, const RoomView& view) {
  const std::lock_guard lock(recorder.state_mutex);
  if (!recorder.active.has_value()) return;
  ActiveRecording& rec = *recorder.active;
  RecordTaps& taps = *rec.taps;
  const RecordTaps::Takes& plan = taps.takes();

  struct Route {
    std::uint16_t id;
    std::size_t slot;
  };
  std::vector<Route> routes;
  std::vector<TrackRequest> requests;
  for (const RoomMember& m : view.members) {
    if (m.id == view.you) continue;
    if (m.metronome) {
      if (plan.metronome) routes.push_back({m.id, kRecordMetronomeSlot});
      continue;
    }
    // A member's shared click is a metronome stream, not a backing track.
    if (m.pgm.has_value() && m.pgm->track == PgmTrack::click) {
      if (plan.metronome && m.pgm->of != view.you) routes.push_back({m.id, kRecordMetronomeSlot});
      continue;
    }
    if (m.pgm.has_value()) {
      // The member's own backing track reaches its slot inside the audio path.
      if (plan.pgm && m.pgm->of != view.you) routes.push_back({m.id, kRecordPgmSlot});
      continue;
    }
    if (!plan.members || m.name.empty()) continue;
    const std::string key = record_member_key(m);
    if (std::find(rec.skipped_keys.begin(), rec.skipped_keys.end(), key) != rec.skipped_keys.end()) continue;
    const auto owned = std::find(rec.member_slots.begin(), rec.member_slots.end(), key);
    if (owned != rec.member_slots.end()) {
      routes.push_back({m.id, static_cast<std::size_t>(owned - rec.member_slots.begin())});
      continue;
    }
    const auto free_slot = std::find(rec.member_slots.begin(), rec.member_slots.end(), std::nullopt);
    if (free_slot == rec.member_slots.end()) continue;  // an 11th member is not recorded
    *free_slot = key;
    const auto slot = static_cast<std::size_t>(free_slot - rec.member_slots.begin());
    requests.push_back(TrackRequest{unique_track_name(rec.used_names, sanitize_track_name(m.name)),
                                    static_cast<std::uint8_t>(slot), std::nullopt});
    routes.push_back({m.id, slot});
  }

  taps.shared().add_requests(std::move(requests));

  for (const std::uint16_t id : rec.mapped_ids) {
    if (std::none_of(routes.begin(), routes.end(), [&](const Route& r) { return r.id == id; })) taps.route(id, 0);
  }
  rec.mapped_ids.clear();
  for (const Route& r : routes) {
    taps.route(r.id, static_cast<std::uint8_t>(r.slot + 1));
    rec.mapped_ids.push_back(r.id);
  }
}

bool recording_failed(Recorder& recorder) {
  const std::lock_guard lock(recorder.state_mutex);
  if (!recorder.active.has_value()) return false;
  return recorder.active->taps->shared().failure.get().has_value();
}

std::optional<std::string> recording_writer_error(Recorder& recorder) {
  const std::lock_guard lock(recorder.state_mutex);
  if (!recorder.active.has_value()) return std::nullopt;
  std::optional<RecordFailure> failure = recorder.active->taps->shared().failure.get();
  if (!failure.has_value()) return std::nullopt;
  return std::move(failure->message);
}

std::optional<RecordingSummary> last_recording_summary(Recorder& recorder) { return recorder.last_summary.get(); }

std::optional<RecordingSummary> recording_status(Recorder& recorder) {
  {
    const std::lock_guard lock(recorder.state_mutex);
    if (recorder.active.has_value()) {
      RecordingSummary s = recording_summary(*recorder.active);
      if (std::optional<RecordFailure> failure = recorder.active->taps->shared().failure.get()) {
        s.phase = RecordPhase::error;
        s.error = std::move(failure->message);
      }
      return s;
    }
    if (recorder.stopping.has_value()) {
      RecordingSummary s = summary_of(recorder.stopping->folder, *recorder.stopping->taps);
      s.phase = RecordPhase::stopping;
      if (std::optional<RecordFailure> failure = recorder.stopping->taps->shared().failure.get()) {
        s.error = std::move(failure->message);
      }
      return s;
    }
  }
  return recorder.last_summary.get();
}

namespace {

// Takes the running recording out (none: nothing runs) and tells its writer to
// finish. With `visible`, the recording stays in the snapshot as stopping, under
// the same lock, so the page never sees it gone before its summary is in.
std::optional<ActiveRecording> begin_stop(EngineContext& ctx, bool visible) {
  Recorder& recorder = ctx.recorder;
  std::optional<ActiveRecording> rec;
  {
    const std::lock_guard lock(recorder.state_mutex);
    if (!recorder.active.has_value()) return std::nullopt;
    rec = std::move(recorder.active);
    recorder.active.reset();
    if (visible) recorder.stopping = StoppingRecording{rec->folder, rec->taps};
  }
  // The callbacks let go of the taps within one period; the swap cell frees its
  // hold on a later store or collect, never on the audio thread.
  ctx.recorder_taps.store(nullptr);
  // A callback that pinned the taps before the store may still be inside a
  // block: the taps lock waits it out, and the closed flag keeps any later one
  // from pushing, so the writer's last pass sees every ring complete.
  rec->taps->close();

  RecordShared& shared = rec->taps->shared();
  shared.stop_requested.store(true, std::memory_order_release);
  shared.wake();
  return rec;
}

// Waits for the writer of a stopped recording, then logs, reports and keeps its
// summary. However long the disk takes.
RecordingSummary finish_stop(Recorder& recorder, ActiveRecording& rec) {
  RecordShared& shared = rec.taps->shared();
  if (rec.writer.join()) shared.record_failure(RecordFailure{RecordFailureKind::write_error, WRITER_CRASHED});

  const std::optional<RecordFailure> failure = shared.failure.get();
  RecordingSummary summary = recording_summary(rec);
  if (failure.has_value()) {
    summary.phase = RecordPhase::error;
    summary.error = failure->message;
  } else {
    summary.phase = RecordPhase::saved;
  }

  const char* reason = record_stop_reason(failure);
  log_line(fmt::format("錄音結束({}):{} 秒、{} 個檔、掉了 {} 段、自己那軌補靜音或丟掉 {} 次,{}", reason, summary.seconds,
                       summary.tracks, summary.dropped, summary.own_glitches, escape_for_log(summary.folder)));
  track_event("record_stop", AnalyticsParams{{"ok", std::string(reason)},
                                             {"seconds", std::uint64_t{summary.seconds}},
                                             {"tracks", std::uint64_t{summary.tracks}}});

  recorder.last_summary.set(summary);
  recorder.previous_taps.set(rec.taps);
  return summary;
}

// The end of a stop that did not wait: the last summary is in before the
// stopping recording leaves the snapshot, which therefore never shows none in
// between; whatever happened, the recorder takes a start again.
void finish_stop_in_background(Recorder& recorder, ActiveRecording& rec) noexcept {
  try {
    (void)finish_stop(recorder, rec);
  } catch (...) {
    // The files are finished (the join came first); only the report is lost.
    (void)rec.writer.join();
  }
  const std::lock_guard lock(recorder.state_mutex);
  recorder.stopping.reset();
}

}  // namespace

std::optional<RecordingSummary> stop_recording(EngineContext& ctx) {
  std::optional<ActiveRecording> rec = begin_stop(ctx, false);
  if (!rec.has_value()) return std::nullopt;
  return finish_stop(ctx.recorder, *rec);
}

void stop_recording_in_background(EngineContext& ctx) {
  Recorder& recorder = ctx.recorder;
  std::optional<ActiveRecording> taken = begin_stop(ctx, true);
  if (!taken.has_value()) return;
  // Shared with the thread, so that a thread that cannot start leaves it here.
  auto rec = std::make_shared<ActiveRecording>(std::move(*taken));
  auto thread = start_engine_thread("record-stop", [&recorder, rec] { finish_stop_in_background(recorder, *rec); });
  if (!thread.has_value()) {
    finish_stop_in_background(recorder, *rec);
    return;
  }
  EngineThread ended;
  {
    const std::lock_guard lock(recorder.state_mutex);
    ended = std::exchange(recorder.finisher, std::move(*thread));
  }
  // The previous stop's thread: its recording left the snapshot before this
  // one could start, so it is past its work.
  if (ended.joinable()) (void)ended.join();
}

void wait_for_recording_stop(Recorder& recorder) {
  EngineThread finisher;
  {
    const std::lock_guard lock(recorder.state_mutex);
    finisher = std::move(recorder.finisher);
  }
  if (finisher.joinable()) (void)finisher.join();
}

Recorder::~Recorder() {
  if (finisher.joinable()) (void)finisher.join();
  if (!active.has_value()) return;
  active->taps->close();
  RecordShared& shared = active->taps->shared();
  shared.stop_requested.store(true, std::memory_order_release);
  shared.wake();
  (void)active->writer.join();
}

std::optional<std::string> start_recording(EngineContext& ctx, std::string_view folder, const RecordPlan& plan,
                                           std::string_view own_name, bool stereo,
                                           const std::optional<RoomView>& view) {
  Recorder& recorder = ctx.recorder;
  const RecordLimits limits = recorder.limits.get();
  {
    const std::lock_guard lock(recorder.state_mutex);
    // A stopped recording whose files are still being finished counts too.
    if (recorder.active.has_value() || recorder.stopping.has_value()) return "已經在錄音了";
    if (folder.empty()) return "還沒選錄音要存在哪個資料夾";
    const std::filesystem::path base{std::string(folder)};
    if (const auto free = free_bytes_at(base); free.has_value() && *free < limits.min_free_bytes) {
      return "硬碟剩不到 1 GB,騰出空間再錄";
    }

    const std::string name = folder_name(recorder.clock->wall_now());
    std::filesystem::path target = base / name;
    for (std::uint64_t n = 2; path_exists(target); ++n) target = base / fmt::format("{}-{}", name, n);
    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    if (ec) return fmt::format("建不了錄音資料夾 {}:{}", target.string(), ec.message());

    std::vector<std::string> used;
    std::vector<TrackRequest> fixed;
    const auto add = [&](bool wanted, std::string track, std::size_t slot, std::uint16_t channels) {
      if (wanted) {
        fixed.push_back(TrackRequest{unique_track_name(used, cut_to_bytes(std::move(track), TRACK_NAME_BYTES)),
                                     static_cast<std::uint8_t>(slot), channels});
      }
    };
    add(plan.me, fmt::format("我-{}", sanitize_track_name(own_name)), kRecordOwnSlot, stereo ? 2 : 1);
    add(plan.pgm, "伴奏", kRecordPgmSlot, 2);
    add(plan.metronome, "節拍器", kRecordMetronomeSlot, 1);
    add(plan.mix, "混音", kRecordMixSlot, 2);

    auto shared = std::make_shared<RecordShared>();
    shared->pending.set(std::move(fixed));
    auto rings = std::make_shared<TrackRings>();
    RecordTaps::Takes takes;
    // The own signal is read whenever the mix takes it too: the mix is what the
    // member heard, own playing included, with or without a track of its own.
    takes.own = plan.me || plan.mix;
    takes.mix_own = plan.mix;
    takes.pgm = plan.pgm;
    takes.metronome = plan.metronome;
    takes.members = plan.members;
    auto taps = std::make_shared<RecordTaps>(takes, shared, rings);

    ActiveRecording rec;
    rec.folder = target;
    if (auto err = rec.writer.start([setup = WriterSetup{rings, target, limits, shared, recorder.files,
                                                          recorder.clock}]() mutable { write_tracks(std::move(setup)); })) {
      return fmt::format("開不了寫檔執行緒:{}", *err);
    }
    if (view.has_value()) {
      for (const RoomMember& m : view->members) {
        if (std::find(plan.skip.begin(), plan.skip.end(), m.id) != plan.skip.end()) {
          rec.skipped_keys.push_back(record_member_key(m));
        }
      }
    }
    rec.used_names = std::move(used);
    rec.taps = taps;
    recorder.active.emplace(std::move(rec));
    recorder.last_summary.set(std::nullopt);
    recorder.previous_taps.set(nullptr);
    ctx.recorder_taps.store(std::move(taps));
    log_line(fmt::format("開始錄音:{}", escape_for_log(target.string())));
  }
  if (view.has_value()) sync_record_tracks(recorder, *view);
  return std::nullopt;
}

}  // namespace tova
