/*
 * Turns sample formats and device pairs into text and writes log lines to standard error. The log
 * and the once-only flag are function-local statics, built on the first call, so each caller gets
 * the same object.
 */
#include "engine/src/audio/backend.h"

#include <cstdio>

namespace tova {

std::string_view sample_format_name(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::i8: return "i8";
    case SampleFormat::i16: return "i16";
    case SampleFormat::i24: return "i24";
    case SampleFormat::i32: return "i32";
    case SampleFormat::i64: return "i64";
    case SampleFormat::u8: return "u8";
    case SampleFormat::u16: return "u16";
    case SampleFormat::u24: return "u24";
    case SampleFormat::u32: return "u32";
    case SampleFormat::u64: return "u64";
    case SampleFormat::f32: return "f32";
    case SampleFormat::f64: return "f64";
    case SampleFormat::dsd: return "dsd";
  }
  // Reached only by a value outside the enum; with no default case, the compiler can warn about a
  // format left unnamed.
  return "?";
}

bool is_streamable(SampleFormat format) noexcept {
  return format == SampleFormat::i16 || format == SampleFormat::i24 || format == SampleFormat::i32 ||
         format == SampleFormat::f32;
}

void StderrLog::write(std::string_view line) {
  // One fwrite per line: stdio locks the stream, so lines of two threads never mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

AudioLog& stderr_log() noexcept {
  static StderrLog log;
  return log;
}

void LogOnce::write(AudioLog& log, std::string_view line) {
  const std::lock_guard lock(mutex_);
  if (done_) return;
  // Set under the lock and before the write: a concurrent caller waits until the first line is
  // out, then writes nothing, even if its own line differs.
  done_ = true;
  log.write(line);
}

LogOnce& backend_log_once() noexcept {
  static LogOnce once;
  return once;
}

std::string plan_display_name(const std::optional<std::string>& input_name, const std::string& output_name) {
  if (!input_name) return output_name;
  if (*input_name == output_name) return output_name;
  return *input_name + " \u2192 " + output_name;
}

}  // namespace tova
