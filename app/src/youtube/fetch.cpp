/*
 * Turns a pasted address into a downloaded audio file by running yt-dlp and reading what it
 * prints. youtube_fetch checks the address and takes the busy flag, then run_yt_dlp prepares the
 * work folder, starts the child and hands it to a Run. The calling thread reads standard output
 * line by line while Run's own thread collects the error output; both stamp one shared time, and a
 * tool silent on both pipes past the limit is killed. The exit status, the error text and the
 * printed path then decide between a result and a message for the page.
 */
#include "app/src/youtube/fetch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/src/youtube/child.h"
#include "core/src/json/writer.h"
#include "core/src/rt/thread.h"
#include "core/src/text/log_escape.h"
#include "core/src/text/utf8.h"

namespace tova::app {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::system_category().message(error); }

constexpr std::array<std::string_view, 5> kHosts = {"youtu.be", "youtube.com", "www.youtube.com", "m.youtube.com",
                                                    "music.youtube.com"};

// A line of output longer than this is dropped: the protocol's lines are short,
// and a tool that prints without end must not fill the memory.
constexpr std::size_t kMaxLine = 1u << 20;
// The error output is kept up to this much; the rest is read and dropped.
constexpr std::size_t kMaxErrorText = 8u << 20;

// Trims the end only: the length is counted from the start of s to the end of the trimmed view, so
// for " ab " the offset 1 plus the size 2 keeps " ab".
std::string_view trim_end(std::string_view s) {
  const std::string_view t = trim_white_space(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// Strict: the whole field must be digits that fit 64 bits, so "NA", "12.5" and an empty field all
// give none.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// What the tool's standard output told.
struct Printed {
  std::optional<std::string> title;
  std::optional<std::string> path;
};

// Splits at the first two tabs only, so the last field keeps any further ones: "TVINFO", "212" and
// a title holding a tab still give the whole title. Lines with another tag are ignored. The tags
// and the field order must match the templates in run_yt_dlp.
void take_line(std::string_view line, Printed& printed, const YoutubeContext& context) {
  line = trim_end(line);
  std::array<std::string_view, 3> fields;
  std::size_t count = 0;
  while (count < 2) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    fields[count++] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  fields[count++] = line;
  const std::string_view tag = fields[0];
  if (tag == "TVPROG") {
    if (count < 2) return;
    const auto done = decimal(fields[1]);
    if (!done) return;
    // A total that is absent or not a number is reported as 0, and the progress still goes out.
    const auto total = count == 3 ? decimal(fields[2]) : std::nullopt;
    if (context.progress) context.progress({"video", *done, total.value_or(0)});
  } else if (tag == "TVINFO") {
    if (count == 3) printed.title = std::string(fields[2]);
  } else if (tag == "TVFILE") {
    if (count >= 2) printed.path = std::string(fields[1]);
  }
}

// Groups are tried in order and the first word found wins, with case mattering: a text holding
// both "unavailable" and "timed out" gets the first group's message. Text matching no group gets
// the general one.
std::string_view message_for(std::string_view error_text) {
  struct Group {
    std::vector<std::string_view> words;
    std::string_view message;
  };
  static const std::array<Group, 3> groups = {{
      {{"unavailable", "Private video", "removed", "Sign in to confirm", "not available in your country"},
       "這支影片不能看(可能是私人、已刪除,或有年齡、地區限制)"},
      {{"getaddrinfo", "timed out", "Failed to resolve", "Connection", "Network is unreachable"}, kNetworkFailed},
      {{"Requested format is not available"}, "這支影片沒有可以用的聲音"},
  }};
  for (const auto& g : groups) {
    for (auto w : g.words) {
      if (error_text.find(w) != std::string_view::npos) return g.message;
    }
  }
  return "抓不到這支影片,可能要更新 Tova Lune";
}

std::string read_pipe_with_watch(int fd, int stop_fd, std::atomic<Clock::rep>* last_byte);

// The yt-dlp child being read: the error output's reader thread and the time of
// the last byte from either pipe.
class Run {
 public:
  // The order counts: the time stamp, the stop descriptor and the future must all exist before the
  // thread starts, since the thread uses the first two at once and fulfils the promise behind the
  // third.
  Run(Child child, std::chrono::milliseconds limit) : child_(child), limit_(limit) {
    last_byte_.store(Clock::now().time_since_epoch().count());
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    text_ = error_text_.get_future();
    reader_ = std::thread([this] {
      const rt::ThreadSetUp thread_set_up("yt-dlp-stderr");
      error_text_.set_value(read_pipe_with_watch(child_.err_fd, stop_fd_, &last_byte_));
    });
  }
  // Covers every way out, also one where neither finish() nor kill() completed. A child not yet
  // reaped is killed and reaped; a reaped one is not signalled again. The reader is joined before
  // stop_fd_ is closed because it polls that descriptor; err_fd is closed by the reader itself.
  ~Run() {
    if (!reaped_) {
      kill_child_group(child_.pid);
      (void)wait_child(child_.pid, std::chrono::milliseconds(-1));
    }
    stop_reader();
    if (reader_.joinable()) reader_.join();
    if (child_.out_fd >= 0) ::close(child_.out_fd);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Reads the standard output to its end; false when the tool fell silent.
  bool read_output(Printed& printed, const YoutubeContext& context) {
    std::string pending;
    bool dropping = false;  // inside a line past kMaxLine
    std::array<char, 8192> buffer;
    auto line_done = [&](std::string_view line) {
      // A line that is not UTF-8 is skipped: stopping there would leave the
      // tool blocked on a full pipe.
      if (!dropping && valid_utf8(line)) take_line(line, printed, context);
      dropping = false;
    };
    for (;;) {
      // Computed anew on each turn from the last byte of either pipe, so a tool that writes only
      // to its error output does not count as silent.
      const auto left = left_before_silence();
      if (left.count() <= 0) return false;
      pollfd p{child_.out_fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) break;
      // A timeout or an interrupted poll goes back to the silence check; neither ends the reading.
      if (ready <= 0) continue;
      const ssize_t n = ::read(child_.out_fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      touch();
      std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
      // A chunk may hold several lines or part of one. With "x" pending, the chunk "ab\ncd"
      // completes the line "xab" and leaves "cd" pending for the next read.
      while (!chunk.empty()) {
        const auto nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          if (!dropping) pending.append(chunk);
          // Past the limit the collected part is thrown away and the rest of the line skipped;
          // line_done ends the dropping at the next newline, so the following line is read
          // normally.
          if (pending.size() > kMaxLine) {
            pending.clear();
            dropping = true;
          }
          break;
        }
        if (!dropping) pending.append(chunk.substr(0, nl));
        line_done(pending);
        pending.clear();
        chunk.remove_prefix(nl + 1);
      }
    }
    // The last line may lack its newline; it is still taken, unless it was being dropped.
    if (!pending.empty() || dropping) line_done(pending);
    ::close(child_.out_fd);
    // Marks the descriptor as closed, so that the destructor does not close the number a second
    // time, when it may belong to something else.
    child_.out_fd = -1;
    return true;
  }

  // Waits for the child's end and the whole error output; none when the tool
  // fell silent first.
  std::optional<ChildExit> finish(std::string& error_text) {
    std::optional<ChildExit> exit;
    // wait_child gives none when the time left runs out, but the reader may have stamped new bytes
    // meanwhile, so the limit is worked out again before giving up.
    while (!exit) {
      const auto left = left_before_silence();
      if (left.count() <= 0) return std::nullopt;
      exit = wait_child(child_.pid, left);
    }
    reaped_ = true;
    // Kept for kill(), which can no longer wait for a child reaped here but must still report how
    // it ended.
    exit_ = *exit;
    while (text_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      const auto left = left_before_silence();
      // The tool ended, but something it started holds the pipe open in silence.
      if (left.count() <= 0) return std::nullopt;
      (void)text_.wait_for(std::min(left, std::chrono::milliseconds(1000)));
    }
    error_text = text_.get();
    return exit;
  }

  // Kills the process group, reaps the child and ends the reader; its error
  // output so far.
  std::string kill(ChildExit& exit) {
    // Sent even when the child itself is reaped: something it started may live on in the group and
    // hold the error pipe open.
    kill_child_group(child_.pid);
    if (!reaped_) {
      exit = wait_child(child_.pid, std::chrono::milliseconds(-1)).value_or(ChildExit{});
      reaped_ = true;
    } else {
      exit = exit_;
    }
    // The stop signal must come before the join, or the join could wait for as long as anything
    // holds the pipe open. After the join the promise is fulfilled, so get() does not block.
    stop_reader();
    reader_.join();
    return text_.valid() ? text_.get() : std::string();
  }

 private:
  void touch() { last_byte_.store(Clock::now().time_since_epoch().count()); }
  std::chrono::milliseconds left_before_silence() const {
    // The atomic holds a bare tick count of the steady clock, turned back into a time point here;
    // the result is zero or negative once the limit has passed.
    const auto last = Clock::time_point(Clock::duration(last_byte_.load()));
    return std::chrono::duration_cast<std::chrono::milliseconds>(last + limit_ - Clock::now());
  }
  void stop_reader() {
    if (stop_fd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
    }
  }

  Child child_;
  std::chrono::milliseconds limit_;
  std::atomic<Clock::rep> last_byte_;
  int stop_fd_ = -1;
  std::promise<std::string> error_text_;
  std::future<std::string> text_;
  std::thread reader_;
  bool reaped_ = false;
  ChildExit exit_;
};

// The reader with the silence watch's time stamp (the public form has none).
std::string read_pipe_with_watch(int fd, int stop_fd, std::atomic<Clock::rep>* last_byte) {
  std::string text;
  std::array<char, 8192> buffer;
  for (;;) {
    std::array<pollfd, 2> p{{{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
    const int ready = ::poll(p.data(), stop_fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop counts only when the pipe has nothing to read, so error output already written is
    // still collected before the reader leaves.
    if (stop_fd >= 0 && (p[1].revents & POLLIN) != 0 && (p[0].revents & (POLLIN | POLLHUP)) == 0) break;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    if (last_byte) last_byte->store(Clock::now().time_since_epoch().count());
    // Reading goes on past the limit with the bytes thrown away; stopping would fill the pipe and
    // block the tool. The append is cut to the room left, so the text never exceeds kMaxErrorText.
    if (text.size() < kMaxErrorText) text.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), kMaxErrorText - text.size()));
  }
  ::close(fd);
  if (!valid_utf8(text)) text.clear();
  return text;
}

}  // namespace

std::string read_pipe_to_string(int fd, int stop_fd) { return read_pipe_with_watch(fd, stop_fd, nullptr); }

std::string YoutubeFetchResult::json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("path");
  w.string(path);
  w.key("title");
  w.string(title);
  w.end_object();
  return out;
}

// Cuts the text into host, path and query, picks the candidate id by the path's form, then checks
// it. For a watch page with the query "t=5&v=abcdefghijk&list=x", "t=5" is passed over,
// "v=abcdefghijk" gives the candidate, and "list=x" is never looked at. The scheme may be missing.
std::optional<std::string> normalise_youtube_url(std::string_view text) {
  std::string_view s = trim_white_space(text);
  if (s.starts_with("https://")) {
    s.remove_prefix(8);
  } else if (s.starts_with("http://")) {
    s.remove_prefix(7);
  }
  const auto slash = s.find('/');
  std::string host(s.substr(0, slash));
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1);
  const auto mark = rest.find('?');
  const std::string_view path = rest.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : rest.substr(mark + 1);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The whole host must equal an entry, so a longer name that merely ends in one, or a host with a
  // port, is refused.
  if (std::find(kHosts.begin(), kHosts.end(), host) == kHosts.end()) return std::nullopt;

  std::string_view candidate;
  if (host == "youtu.be") {
    candidate = path;
  } else if (path == "watch") {
    bool found = false;
    std::string_view q = query;
    // The first parameter starting with "v=" wins, even if its value later fails the id check; a
    // later "v=" is not tried.
    while (!found) {
      const auto amp = q.find('&');
      const std::string_view param = q.substr(0, amp);
      if (param.starts_with("v=")) {
        candidate = param.substr(2);
        found = true;
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
    if (!found) return std::nullopt;
  } else if (path.starts_with("shorts/")) {
    candidate = path.substr(7);
  } else if (path.starts_with("live/")) {
    candidate = path.substr(5);
  } else {
    return std::nullopt;
  }
  // Drops what follows the id, such as a fragment or a further path segment. The query is already
  // split off, so "?" need not be in the set.
  const std::string_view id = candidate.substr(0, candidate.find_first_of("#&/"));
  if (id.size() != 11) return std::nullopt;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  // Built from the checked id alone: nothing else of the pasted text reaches the tool's arguments,
  // and the fixed start keeps an id beginning with "-" from being read as an option.
  return "https://www.youtube.com/watch?v=" + std::string(id);
}

namespace {

// Still a folder we can hand to the tool: a directory (not a link to one),
// ours and private. A cleaner of the temporary folder may have removed it, and
// another account may have made one of that name in its place.
bool still_ours(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0700; a folder that
  // was opened up to others, or had its mode changed in any way, is not accepted.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

}  // namespace

Result<std::filesystem::path> YoutubeTempDir::get() {
  // Held through the check and the making, so two callers at once get the same folder and not one
  // each.
  std::lock_guard lock(mutex_);
  if (dir_ && still_ours(*dir_)) return *dir_;
  // Gone or no longer ours: forgotten, never emptied or removed by us.
  dir_.reset();
  std::filesystem::path parent = parent_;
  if (parent.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    parent = tmpdir != nullptr && tmpdir[0] == '/' ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
  }
  std::string pattern = (parent / fmt::format("tovalune-youtube-{}-XXXXXX", ::getpid())).string();
  // mkdtemp writes the chosen name over the X's in place, which is why the pattern is a local,
  // writable string and dir_ is set from it only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(errno_text(errno));
  dir_ = std::filesystem::path(pattern);
  return *dir_;
}

std::optional<std::filesystem::path> YoutubeTempDir::made() const {
  std::lock_guard lock(mutex_);
  return dir_;
}

void YoutubeTempDir::remove() {
  std::lock_guard lock(mutex_);
  if (!dir_) return;
  // Without this check, remove_all could empty a folder that someone else has since put at that
  // name.
  if (still_ours(*dir_)) {
    std::error_code ignored;
    std::filesystem::remove_all(*dir_, ignored);
  }
  dir_.reset();
}

YoutubeTempDir& youtube_temp_dir() {
  // Never destroyed, so a thread still inside a fetch while the process exits does not meet a
  // destroyed mutex.
  static YoutubeTempDir* dir = new YoutubeTempDir();  // kept to the process's end
  return *dir;
}

Result<YoutubeFetchResult> run_yt_dlp(const YoutubeContext& context, YoutubeTempDir& temp,
                                      const std::string& video_url) {
  // Checked before anything is made or started: there must be a tool table, and no tool in it may
  // still need downloading.
  if (!context.tools || !tools_needing_download(context.tools_dir, *context.tools).empty()) {
    return fail(std::string(kToolsMissing));
  }
  auto temp_dir = temp.get();
  if (!temp_dir) return fail(fmt::format("暫存資料夾建不起來:{}", temp_dir.error().message));
  const std::filesystem::path work = *temp_dir / "video";
  std::error_code ec;
  // Clears what the previous fetch left, including its finished file, so a returned path holds
  // only until the next fetch in the same folder.
  std::filesystem::remove_all(work, ec);
  if (ec) return fail(fmt::format("暫存資料夾建不起來:{}", ec.message()));
  // Only the work folder: a temporary folder gone since the check is an
  // error here, never made again with the default mode.
  std::filesystem::create_directory(work, ec);
  if (ec) return fail(fmt::format("暫存資料夾建不起來:{}", ec.message()));

  // Every way out from here but success empties the work folder.
  struct WorkFolder {
    std::filesystem::path path;
    bool keep = false;
    ~WorkFolder() {
      if (keep) return;
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } work_folder{work};

  // Passed without a shell, so no quoting is needed and "\t" is a real tab, as take_line expects.
  // In yt-dlp, --print implies quiet and simulate; --progress and --no-simulate undo that, or
  // there would be no progress lines and no download. --newline puts each progress report on its
  // own line. The file is named by the video's id, which keeps the title out of the path.
  const std::vector<std::string> args = {
      "--ignore-config",
      "--no-playlist",
      "--encoding",
      "utf-8",
      "--js-runtimes",
      "quickjs:" + (context.tools_dir / "qjs").string(),
      "-f",
      "bestaudio[ext=m4a]",
      "--match-filter",
      fmt::format("duration<={}", kDurationLimitSeconds),
      "-o",
      (work / "%(id)s.%(ext)s").string(),
      "--no-simulate",
      "--print",
      "video:TVINFO\t%(duration)s\t%(title)s",
      "--print",
      "after_move:TVFILE\t%(filepath)s",
      "--progress",
      "--newline",
      "--progress-template",
      "download:TVPROG\t%(progress.downloaded_bytes)s\t%(progress.total_bytes)s",
      video_url,
  };
  // The variable makes Python write UTF-8 on its streams whatever the locale says; output in
  // another encoding would be skipped by the readers.
  auto child = spawn_child(context.tools_dir / "yt-dlp", args, helper_environment({"PYTHONIOENCODING=utf-8"}));
  if (!child) return fail(fmt::format("YouTube 小工具開不起來:{}", child.error().message));

  // Declared after work_folder, so it is destroyed first: the tool is dead before its folder is
  // emptied.
  Run run(*child, context.silence_limit);
  Printed printed;
  std::string error_text;
  std::optional<ChildExit> exit;
  // finish() is called only once standard output has ended. If either step reports silence, exit
  // stays empty and the branch below kills the tool.
  if (run.read_output(printed, context)) exit = run.finish(error_text);
  bool silent = false;
  if (!exit) {
    silent = true;
    ChildExit killed;
    error_text = run.kill(killed);
    exit = killed;
  }
  // Silence outranks the exit status: a tool that ended with code 0 while something it started
  // kept the error pipe open still fails, with the network message.
  if (silent || !exit->success()) {
    std::fprintf(stderr, "yt-dlp 失敗(%s):%s\n", exit->text().c_str(),
                 escape_for_log(trim_white_space(error_text)).c_str());
    std::fflush(stderr);
    if (silent) return fail(std::string(kNetworkFailed));
    return fail(std::string(message_for(error_text)));
  }
  // A video turned away by the duration filter is no failure to yt-dlp: it ends with success but
  // prints no TVFILE line. The limit of 900 seconds appears in the message as 15 minutes.
  if (!printed.path) return fail(fmt::format("這支影片超過 {} 分鐘(或是直播),不能當伴奏", kDurationLimitSeconds / 60));
  YoutubeFetchResult result;
  result.path = *printed.path;
  // Without a TVINFO line the file's name without its extension stands in, which is the video's
  // id: "abcdefghijk.m4a" gives "abcdefghijk".
  result.title = printed.title ? *printed.title : std::filesystem::path(result.path).stem().string();
  // Set last, so that each earlier return still empties the work folder.
  work_folder.keep = true;
  return result;
}

Result<YoutubeFetchResult> youtube_fetch(const YoutubeContext& context, YoutubeTempDir& temp, std::string_view url) {
  if (!context.tools) return fail(std::string(kYoutubeOff));
  const auto video = normalise_youtube_url(url);
  if (!video) return fail(std::string(kNotYoutube));
  // Taken after the address check, so a wrong address gets its own message even during another
  // fetch. It is held until the function returns, which keeps a second fetch from clearing the
  // shared work folder under this one.
  auto busy = YoutubeBusy::take();
  if (!busy) return fail(std::string(kYoutubeBusy));
  return run_yt_dlp(context, temp, *video);
}

}  // namespace tova::app
