#pragma once

// What a running pair of device streams makes of the audio library's error
// reports: one short interpretation in the member's words, one line in the
// engine's log, and, for the two errors after which the streams cannot go on (the
// device is gone, the stream's configuration is no longer valid), a Failed event
// that the device supervisor finds through the stream handle.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/rt/clock.h"
#include "engine/src/audio/backend.h"
#include "engine/src/audio/device_library.h"

namespace tova {

enum class StreamErrorKind : std::uint8_t {
  device_not_available,  // the device or its server went away
  stream_invalidated,    // the configuration is no longer valid
  underrun_or_overrun,
  other,
};

// [any-thread] The OS error code a driver's text carries after "OS Error ", read
// as a signed 32-bit decimal number; none without one (a lone "-" and a number
// beyond 32 bits included).
std::optional<std::int32_t> os_error_code(std::string_view text) noexcept;

// [any-thread] The interpretation shown to the member: the named OS error code, an
// unnamed code in hexadecimal, or the kind's text.
std::string interpret_stream_error(StreamErrorKind kind, std::string_view text);

// [any-thread] True for the kinds after which the streams cannot go on.
bool ends_streams(StreamErrorKind kind) noexcept;

// The one event slot of a pair of streams: holds at most the first failure text.
class EventSlot {
 public:
  // [any-thread] Stores `text` when the slot is empty; a text arriving while one is
  // pending is discarded. True when stored.
  bool offer(std::string text);
  // [control-thread] Empties the slot.
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

// Writes log lines, but a line identical to the one before within one second of
// its first writing only counts; the count follows as one line when the second
// ends (seen at the next write or flush). A library that reports an error in a
// tight loop then writes about one line a second instead of hundreds of
// thousands.
class RepeatMerger {
 public:
  static constexpr std::chrono::seconds WINDOW{1};

  RepeatMerger(AudioLog& log, const Clock& clock) : log_(log), clock_(clock) {}
  ~RepeatMerger() { flush(); }

  // [any-thread] `line` ends with its line feed; `times` identical reports at once.
  void write(std::string_view line, std::uint64_t times = 1);
  // [any-thread] Writes the pending count, if any, whatever the time.
  void flush();

 private:
  void write_count_locked();

  AudioLog& log_;
  const Clock& clock_;
  std::mutex mutex_;
  std::string last_;
  Instant window_start_{};
  std::uint64_t repeats_ = 0;  // identical lines not written since window_start_
};

// What the error reports of one pair of streams go into. Shared by the stream
// handle, the library's error callback and both data callbacks.
class StreamErrorSink {
 public:
  StreamErrorSink(AudioLog& log, const Clock& clock)
      : merger_(log, clock), input_xrun_merger_(log, clock), output_xrun_merger_(log, clock) {}

  // [any-thread] Not on the real-time path: logs "音訊錯誤:{}(判讀:{})" (merged when
  // repeated) and, for the first error of a kind that ends the streams, puts the
  // interpretation into the slot and marks the sink failed. Streams fail once: a
  // later ending error (the other stream, or the library repeating itself after
  // the supervisor took the event) is only logged.
  void report(StreamErrorKind kind, std::string_view text);

  // [audio-thread] Counts an input overflow or output underflow; logged by
  // log_xruns() on the control thread.
  void count_xrun(StreamDirection d) noexcept {
    (d == StreamDirection::input ? input_xruns_ : output_xruns_).fetch_add(1, std::memory_order_relaxed);
  }
  // [control-thread] One log line per counted xrun, merged when repeated: each
  // direction has a merger of its own, so an input overflow and an output
  // underflow coming by turns are each counted instead of writing every time.
  void log_xruns();

  // [audio-thread] Counts a report that does not end the streams, which the
  // library may make from its stream thread (RtAudio's ALSA streams report each
  // xrun so, holding their stream lock). Allocates, locks and logs nothing: the
  // first report's text is kept (cut to WARNING_TEXT_BYTES) until log_warnings()
  // writes it with the count of every report since.
  void count_warning(std::string_view text) noexcept;
  // [control-thread] The counted reports as "音訊錯誤:{}(判讀:{})" (merged when
  // repeated), the number of reports standing for the line's repeats.
  void log_warnings();
  static constexpr std::size_t WARNING_TEXT_BYTES = 255;

  // [any-thread] Set once a report ended the streams; the data callbacks then stop
  // calling the engine.
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

  // [control-thread] The pending Failed event, if any.
  std::optional<StreamEvent> take_event();
  // [any-thread]
  void flush_log() {
    merger_.flush();
    input_xrun_merger_.flush();
    output_xrun_merger_.flush();
  }

 private:
  RepeatMerger merger_;
  RepeatMerger input_xrun_merger_;
  RepeatMerger output_xrun_merger_;
  EventSlot slot_;
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> input_xruns_{0};
  std::atomic<std::uint64_t> output_xruns_{0};
  // The kept warning text: `warning_text_state_` is EMPTY, then WRITING while one
  // reporter copies it in, then KEPT until the control thread has read it.
  enum WarningText : std::uint8_t { EMPTY, WRITING, KEPT };
  std::atomic<std::uint8_t> warning_text_state_{EMPTY};
  std::array<char, WARNING_TEXT_BYTES> warning_text_{};
  std::size_t warning_text_size_ = 0;  // written before KEPT is published
  std::atomic<std::uint64_t> warnings_{0};
  std::string last_warning_;  // [control-thread] for reports counted without their text
};

}  // namespace tova
