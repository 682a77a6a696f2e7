// Stream errors: the interpretation of library texts, the one event slot, the
// merging of repeated log lines, the mapping of the audio library's conditions,
// and the helper that gives up on a hanging stop.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/src/audio/deadline_call.h"
#include "engine/src/audio/linux_audio_api.h"
#include "engine/src/audio/rtaudio_library_linux.h"
#include "engine/src/audio/stream_errors.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace stream_errors_tests {
namespace {

using namespace std::chrono_literals;

// Keeps each line as written, newline included. `write` takes the lock because two threads report
// through one sink in a test below. The tests read `lines` without it, so they do that only when
// no other thread is writing.
class LinesLog final : public AudioLog {
 public:
  void write(std::string_view line) override {
    const std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

constexpr const char* GONE = "音訊裝置不見了(線被拔掉、被別的程式獨佔,或驅動重設了)";
constexpr const char* XRUN = "音訊來不及處理(buffer 太小,或電腦太忙)";

TEST(StreamErrors, Interpretation) {
  using K = StreamErrorKind;
  struct Case {
    K kind;
    std::string text;
    std::string want;
  };
  // The number after the first "OS Error " is read as a signed 32-bit value and shown as its
  // unsigned form, so -2004287484 becomes 0x88890004. A known code gets its own text whatever the
  // kind, and an unknown one is shown in hexadecimal. Text after the digits is ignored. When no
  // number can be read the kind decides: 2147483648 is one too large and gives the text for a lost
  // device, while -2147483648 still fits and gives 0x80000000.
  const Case cases[] = {
      {K::stream_invalidated, "failed (OS Error -2004287484)",
       "音訊裝置失效了(被別的程式獨佔、驅動重設,或 USB 線接觸不良)(AUDCLNT_E_DEVICE_INVALIDATED 0x88890004)"},
      {K::device_not_available, "OS Error -2004287478 here", "音訊裝置正被別的程式獨佔(AUDCLNT_E_DEVICE_IN_USE 0x8889000A)"},
      {K::other, "OS Error -2004287450", "音訊資源被系統收回了(AUDCLNT_E_RESOURCES_INVALIDATED 0x88890026)"},
      {K::other, "x OS Error 5", "音訊裝置回報錯誤 0x00000005"},
      {K::other, "OS Error -2004287483", "音訊裝置回報錯誤 0x88890005"},  // between named codes
      {K::underrun_or_overrun, "OS Error -", XRUN},
      {K::device_not_available, "OS Error 99999999999", GONE},
      {K::device_not_available, "OS Error 2147483648", GONE},
      {K::other, "OS Error -2147483648", "音訊裝置回報錯誤 0x80000000"},
      {K::device_not_available, "OS Error", GONE},  // no blank: no piece
      {K::device_not_available, "OS Error x1", GONE},
      // Only the piece after the first occurrence counts.
      {K::other, "OS Error 7 OS Error 8", "音訊裝置回報錯誤 0x00000007"},
      {K::device_not_available, "unplugged", GONE},
      {K::stream_invalidated, "changed", "音訊串流的設定失效了(取樣率或格式被改)"},
      {K::underrun_or_overrun, "xrun", XRUN},
      {K::other, "busy", "音訊串流出錯:busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(interpret_stream_error(c.kind, c.text), c.want);
  }
}

TEST(StreamErrors, SinkLogsEveryErrorAndKeepsTheFirstFailure) {
  LinesLog log;
  ManualClock clock;
  StreamErrorSink sink(log, clock);
  // An xrun is written to the log, but it neither marks the sink as failed nor fills the event
  // slot.
  sink.report(StreamErrorKind::underrun_or_overrun, "xrun");
  EXPECT_FALSE(sink.failed());
  EXPECT_FALSE(sink.take_event().has_value());  // logged only

  sink.report(StreamErrorKind::device_not_available, "input gone");
  // The second failure must not replace the first in the slot: the event taken below still has the
  // text for "input gone", although both are logged.
  sink.report(StreamErrorKind::stream_invalidated, "output changed");
  EXPECT_TRUE(sink.failed());
  EXPECT_EQ(sink.take_event(), (StreamEvent{StreamEvent::Kind::failed, GONE}));
  // Taking the event empties the slot. The failed state is separate and lasts, which is why a
  // later report below brings no new event.
  EXPECT_FALSE(sink.take_event().has_value());
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           std::string("音訊錯誤:xrun(判讀:") + XRUN + ")\n",
                           std::string("音訊錯誤:input gone(判讀:") + GONE + ")\n",
                           "音訊錯誤:output changed(判讀:音訊串流的設定失效了(取樣率或格式被改))\n",
                       }));

  // Failed once: the streams are over, and a later report only logs.
  sink.report(StreamErrorKind::device_not_available, "again");
  EXPECT_FALSE(sink.take_event().has_value());
  EXPECT_EQ(log.lines.size(), 4u);
}

TEST(StreamErrors, ACodeDoesNotChangeTheKind) {
  LinesLog log;
  ManualClock clock;
  StreamErrorSink sink(log, clock);
  // The number here is one of the named codes, the same as for a device in use. It changes only
  // the wording, so the report still counts as an xrun and leaves no event.
  sink.report(StreamErrorKind::underrun_or_overrun, "OS Error -2004287478");
  EXPECT_FALSE(sink.take_event().has_value());
  sink.report(StreamErrorKind::stream_invalidated, "OS Error -2004287484");
  EXPECT_EQ(sink.take_event()->text,
            "音訊裝置失效了(被別的程式獨佔、驅動重設,或 USB 線接觸不良)(AUDCLNT_E_DEVICE_INVALIDATED 0x88890004)");
}

TEST(StreamErrors, IdenticalLinesWithinASecondAreWrittenOnceWithTheirCount) {
  LinesLog log;
  ManualClock clock;
  {
    // The inner scope matters: the merger writes what is still pending when it is destroyed, and
    // the last check reads the log after that.
    RepeatMerger merger(log, clock);
    // The first line is written and the other 99,999 are counted. One more at 999 ms and one at
    // the full second make the 100,001 shown below.
    for (int i = 0; i < 100000; ++i) merger.write("a\n");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"a\n"}));
    clock.advance(999ms);
    merger.write("a\n");
    EXPECT_EQ(log.lines.size(), 1u);
    clock.advance(1ms);  // the second is over: the count stands for it
    merger.write("a\n");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"a\n", "a(1 秒內又出現 100001 次)\n"}));
    // The second argument adds several repeats in one call, here 5. Less than a second has passed
    // since the count was written, so they stay pending.
    merger.write("a\n", 5);
    merger.write("b\n");  // a different line writes the pending count first
    // After "b" this is a new line again, so it is written in full and not counted as a repeat.
    merger.write("a\n");
  }  // flushed: nothing pending
  EXPECT_EQ(log.lines, (std::vector<std::string>{"a\n", "a(1 秒內又出現 100001 次)\n", "a(1 秒內又出現 5 次)\n",
                                                 "b\n", "a\n"}));
}

TEST(StreamErrors, XrunsCountedOnTheAudioThreadAreLoggedLater) {
  LinesLog log;
  ManualClock clock;
  StreamErrorSink sink(log, clock);
  // The output is counted first, yet the input's line is expected first, so the log order does not
  // follow the order of the xruns.
  sink.count_xrun(StreamDirection::output);
  sink.count_xrun(StreamDirection::output);
  sink.count_xrun(StreamDirection::input);
  EXPECT_TRUE(log.lines.empty());
  // The counts become log lines only here. The output's first xrun is written in full and the
  // second stays pending until `flush_log`, which adds the line with a count of 1.
  sink.log_xruns();
  sink.flush_log();
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           std::string("音訊錯誤:input overflow(判讀:") + XRUN + ")\n",
                           std::string("音訊錯誤:output underflow(判讀:") + XRUN + ")\n",
                           std::string("音訊錯誤:output underflow(判讀:") + XRUN + ")(1 秒內又出現 1 次)\n",
                       }));
  EXPECT_FALSE(sink.take_event().has_value());
}

// The library reports an ALSA xrun from the stream's thread: counted there, the
// text kept without allocating or locking, logged by the control thread.
TEST(StreamErrors, WarningsCountedOnTheAudioThreadAreLoggedLater) {
  LinesLog log;
  ManualClock clock;
  StreamErrorSink sink(log, clock);
  const std::string underrun = "RtApiAlsa::callbackEvent: audio write error, underrun.";
  // Longer than is kept, cut within a three-byte character.
  const std::string long_text = std::string(StreamErrorSink::WARNING_TEXT_BYTES - 1, 'x') + "錯誤";
  // Counting runs on a thread of its own under the real-time guard, with the text built beforehand
  // so that nothing is allocated inside. The join makes the counts complete before the test logs
  // them.
  const auto on_stream_thread = [&](const std::string& text, int times) {
    std::thread([&] {
      const rt_guard::ExpectRealtimeSafe guard;
      for (int i = 0; i < times; ++i) sink.count_warning(text);
    }).join();
  };
  on_stream_thread(underrun, 3);
  EXPECT_TRUE(log.lines.empty());
  // Three warnings were counted: the first is written as a line and the other two stay pending.
  // The second call finds nothing new and must not write or count them again.
  sink.log_warnings();
  sink.log_warnings();  // nothing new
  const std::string line = "音訊錯誤:" + underrun + "(判讀:音訊串流出錯:" + underrun + ")";
  EXPECT_EQ(log.lines, (std::vector<std::string>{line + "\n"}));
  clock.advance(2s);
  on_stream_thread(long_text, 1);
  sink.log_warnings();
  const std::string cut(StreamErrorSink::WARNING_TEXT_BYTES - 1, 'x');
  // The two pending repeats come out before the new text, with no flush asked for.
  EXPECT_EQ(log.lines, (std::vector<std::string>{line + "\n", line + "(1 秒內又出現 2 次)\n",
                                                 "音訊錯誤:" + cut + "(判讀:音訊串流出錯:" + cut + ")\n"}));
  EXPECT_FALSE(sink.take_event().has_value());
  EXPECT_FALSE(sink.failed());
}

// A busy machine overflows the input and underflows the output by turns: each
// direction's line is merged with its own repeats, a second at a time.
TEST(StreamErrors, XrunsOfBothDirectionsByTurnsAreMergedEach) {
  LinesLog log;
  ManualClock clock;
  StreamErrorSink sink(log, clock);
  const std::string in = std::string("音訊錯誤:input overflow(判讀:") + XRUN + ")";
  const std::string out = std::string("音訊錯誤:output underflow(判讀:") + XRUN + ")";
  // The two directions alternate on every pass. If they shared one merger, each line would differ
  // from the one before and all 200 would be written.
  for (int pass = 0; pass < 100; ++pass) {  // ten seconds of passes
    sink.count_xrun(StreamDirection::input);
    sink.count_xrun(StreamDirection::output);
    sink.log_xruns();
    clock.advance(100ms);
  }
  sink.flush_log();
  std::size_t in_lines = 0;
  std::size_t out_lines = 0;
  std::uint64_t in_total = 0;
  std::uint64_t out_total = 0;
  for (const std::string& l : log.lines) {
    // `rfind` with position 0 looks only at the start of the line, so this tests for a prefix.
    const bool is_in = l.rfind(in, 0) == 0;
    ASSERT_TRUE(is_in || l.rfind(out, 0) == 0) << l;
    (is_in ? in_lines : out_lines) += 1;
    // What follows the prefix is either just the newline, which stands for one xrun, or a repeat
    // count. `stoull` stops at the first character that is not a digit, so the words after the
    // number do no harm.
    const std::string rest = l.substr((is_in ? in : out).size());
    std::uint64_t n = 1;
    if (rest != "\n") {
      ASSERT_EQ(rest.rfind("(1 秒內又出現 ", 0), 0u) << l;
      n = std::stoull(rest.substr(std::string("(1 秒內又出現 ").size()));
    }
    (is_in ? in_total : out_total) += n;
  }
  // The first line and a count about every second, for each direction.
  EXPECT_LE(in_lines, 12u);
  EXPECT_LE(out_lines, 12u);
  // Merging may reduce the lines but not the numbers: first lines and counts together must give
  // exactly the 100 xruns of each direction.
  EXPECT_EQ(in_total, 100u);
  EXPECT_EQ(out_total, 100u);
}

TEST(StreamErrors, TwoStreamsReportingAtOnceLeaveOneFailure) {
  LinesLog log;
  ManualClock clock;
  StreamErrorSink sink(log, clock);
  // Both threads go through the sink and its log at the same time. Which one fills the slot is
  // left open, so the test checks only that there is one event and not whose it is.
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i) sink.report(StreamErrorKind::device_not_available, "input");
  });
  std::thread b([&] {
    for (int i = 0; i < 1000; ++i) sink.report(StreamErrorKind::device_not_available, "output");
  });
  // Both threads have ended before the event is taken, so no late report can fill the slot between
  // the two calls below.
  a.join();
  b.join();
  EXPECT_TRUE(sink.take_event().has_value());
  EXPECT_FALSE(sink.take_event().has_value());
}

TEST(LibraryErrors, MappedOntoTheKinds) {
  using T = LibraryErrorType;
  using P = StreamPhase;
  using K = StreamErrorKind;
  struct Case {
    T type;
    const char* text;
    P phase;
    K want;
  };
  // Type, text and phase decide together. While running, driver and system errors mean the device
  // is gone. A warning means that only when its text says the connection was terminated; the same
  // write error with "Bad state." does not. The last row is a system error too, but in the closing
  // phase it maps to `other`.
  const Case cases[] = {
      {T::driver_error, "RtApiAlsa: poll error", P::running, K::device_not_available},
      {T::system_error, "RtApiJack: error", P::running, K::device_not_available},
      {T::warning, "RtApiPulse::callbackEvent: audio write error, Connection terminated.", P::running,
       K::device_not_available},
      {T::warning, "RtApiPulse::callbackEvent: audio read error, Connection terminated.", P::running,
       K::device_not_available},
      {T::warning, "RtApiPulse::callbackEvent: audio write error, Bad state.", P::running, K::other},
      {T::other, "invalid use", P::running, K::other},
      // Our own stopping after the server died only logs.
      {T::system_error, "RtApiPulse::abortStream: error flushing output stream, Connection terminated.",
       P::closing, K::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_library_error(c.type, c.text, c.phase), c.want);
  }
}

TEST(LinuxAudioApi, PulseThenJackThenAlsa) {
  // The arguments say whether PulseAudio and JACK can be used, in that order. PulseAudio wins when
  // both can, and ALSA needs no argument because it is what remains.
  EXPECT_EQ(choose_linux_api(true, true), LinuxAudioApi::pulse);
  EXPECT_EQ(choose_linux_api(true, false), LinuxAudioApi::pulse);
  EXPECT_EQ(choose_linux_api(false, true), LinuxAudioApi::jack);
  EXPECT_EQ(choose_linux_api(false, false), LinuxAudioApi::alsa);
  EXPECT_STREQ(api_name(LinuxAudioApi::pulse), "PulseAudio");
  EXPECT_STREQ(api_name(LinuxAudioApi::jack), "JACK");
  EXPECT_STREQ(api_name(LinuxAudioApi::alsa), "ALSA");
}

TEST(DeadlineCall, FinishedWorkIsJoined) {
  bool ran = false;
  // The limit of an hour is never waited out, since the call returns as soon as the work ends.
  // `finished` also means the thread was joined, so the plain bool can be read below without a
  // lock.
  EXPECT_EQ(run_with_deadline([&] { ran = true; }, std::chrono::hours(1), "test-deadline"),
            DeadlineOutcome::finished);
  EXPECT_TRUE(ran);
}

TEST(DeadlineCall, HangingWorkIsLeftToItsThreadWithWhatItOwns) {
  std::promise<void> release;
  std::promise<void> finished;
  auto owned = std::make_shared<int>(7);
  // Watches the integer without owning it. The shared pointer itself is moved into the work, so
  // from then on only the helper keeps the integer alive.
  std::weak_ptr<int> watch = owned;
  // A zero limit gives up at once: no real time passes in the test.
  const auto outcome = run_with_deadline(
      [gate = release.get_future().share(), &finished, owned = std::move(owned)]() mutable {
        gate.wait();
        EXPECT_EQ(*owned, 7);  // still alive: the helper owns it
        // Released before `finished` is set, so once the test has waited for that promise the
        // integer is certain to be gone. The other order would leave a race.
        owned.reset();
        finished.set_value();
      },
      0ms, "test-deadline");
  EXPECT_EQ(outcome, DeadlineOutcome::abandoned);
  // The caller has given up, but the work still waits at its gate and keeps what it captured.
  EXPECT_FALSE(watch.expired());
  release.set_value();
  // The abandoned thread uses `finished` by reference, so the test has to wait here before its
  // local variables go away.
  finished.get_future().wait();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace stream_errors_tests
}  // namespace tova
