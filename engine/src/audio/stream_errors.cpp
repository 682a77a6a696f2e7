#include "engine/src/audio/stream_errors.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace tova {
namespace {

struct NamedCode {
  std::uint32_t code;
  const char* name;
  const char* text;
};

// The audio-client codes of the Windows audio drivers; every other code is
// shown by number.
constexpr NamedCode NAMED_CODES[] = {
    {0x88890004, "AUDCLNT_E_DEVICE_INVALIDATED", "音訊裝置失效了(被別的程式獨佔、驅動重設,或 USB 線接觸不良)"},
    {0x88890008, "AUDCLNT_E_UNSUPPORTED_FORMAT", "音訊裝置不支援這個格式"},
    {0x8889000A, "AUDCLNT_E_DEVICE_IN_USE", "音訊裝置正被別的程式獨佔"},
    {0x8889000E, "AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED", "這台裝置不允許獨佔模式"},
    {0x8889000F, "AUDCLNT_E_ENDPOINT_CREATE_FAILED", "音訊裝置的連接點建不起來"},
    {0x88890010, "AUDCLNT_E_SERVICE_NOT_RUNNING", "Windows 的音訊服務沒有在跑"},
    {0x88890026, "AUDCLNT_E_RESOURCES_INVALIDATED", "音訊資源被系統收回了"},
};

constexpr std::string_view OS_ERROR = "OS Error ";
constexpr const char* XRUN_TEXT = "音訊來不及處理(buffer 太小,或電腦太忙)";

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::int32_t> os_error_code(std::string_view text) noexcept {
  const std::size_t at = text.find(OS_ERROR);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view piece = text.substr(at + OS_ERROR.size());
  if (const std::size_t next = piece.find(OS_ERROR); next != std::string_view::npos) piece = piece.substr(0, next);
  if (piece.empty() || !(is_digit(piece[0]) || piece[0] == '-')) return std::nullopt;
  const bool negative = piece[0] == '-';
  std::size_t i = negative ? 1 : 0;
  if (i >= piece.size() || !is_digit(piece[i])) return std::nullopt;
  std::int64_t value = 0;
  for (; i < piece.size() && is_digit(piece[i]); ++i) {
    value = value * 10 + (piece[i] - '0');
    // Past the 32-bit range already (and well before 64-bit overflow).
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::string interpret_stream_error(StreamErrorKind kind, std::string_view text) {
  if (const auto code = os_error_code(text)) {
    const auto bits = static_cast<std::uint32_t>(*code);
    for (const NamedCode& c : NAMED_CODES) {
      if (c.code == bits) return fmt::format("{}({} 0x{:08X})", c.text, c.name, bits);
    }
    return fmt::format("音訊裝置回報錯誤 0x{:08X}", bits);
  }
  switch (kind) {
    case StreamErrorKind::device_not_available: return "音訊裝置不見了(線被拔掉、被別的程式獨佔,或驅動重設了)";
    case StreamErrorKind::stream_invalidated: return "音訊串流的設定失效了(取樣率或格式被改)";
    case StreamErrorKind::underrun_or_overrun: return XRUN_TEXT;
    case StreamErrorKind::other: break;
  }
  return fmt::format("音訊串流出錯:{}", text);
}

bool ends_streams(StreamErrorKind kind) noexcept {
  return kind == StreamErrorKind::device_not_available || kind == StreamErrorKind::stream_invalidated;
}

bool EventSlot::offer(std::string text) {
  const std::lock_guard lock(mutex_);
  if (text_) return false;
  text_ = std::move(text);
  return true;
}

std::optional<std::string> EventSlot::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(text_, std::nullopt);
}

void RepeatMerger::write(std::string_view line, std::uint64_t times) {
  if (times == 0) return;
  const std::lock_guard lock(mutex_);
  const Instant now = clock_.now();
  if (line == last_ && now - window_start_ < WINDOW) {
    repeats_ += times;
    return;
  }
  if (line == last_) {
    // The same error goes on past its second: its count stands for it, and this
    // report opens the next second.
    repeats_ += times;
    write_count_locked();
    window_start_ = now;
    return;
  }
  write_count_locked();
  log_.write(line);
  last_.assign(line);
  window_start_ = now;
  repeats_ = times - 1;
}

void RepeatMerger::flush() {
  const std::lock_guard lock(mutex_);
  write_count_locked();
}

void RepeatMerger::write_count_locked() {
  if (repeats_ == 0) return;
  std::string_view body = last_;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  log_.write(fmt::format("{}(1 秒內又出現 {} 次)\n", body, repeats_));
  repeats_ = 0;
}

void StreamErrorSink::report(StreamErrorKind kind, std::string_view text) {
  // Built before any lock is taken.
  std::string interpretation = interpret_stream_error(kind, text);
  merger_.write(fmt::format("音訊錯誤:{}(判讀:{})\n", text, interpretation));
  // The first error that ends the streams is their one Failed event; the other
  // stream failing next, or the library repeating itself after the poll, only logs.
  if (ends_streams(kind) && !failed_.exchange(true, std::memory_order_acq_rel)) {
    slot_.offer(std::move(interpretation));
  }
}

void StreamErrorSink::log_xruns() {
  const std::uint64_t in = input_xruns_.exchange(0, std::memory_order_relaxed);
  const std::uint64_t out = output_xruns_.exchange(0, std::memory_order_relaxed);
  if (in > 0) input_xrun_merger_.write(fmt::format("音訊錯誤:input overflow(判讀:{})\n", XRUN_TEXT), in);
  if (out > 0) output_xrun_merger_.write(fmt::format("音訊錯誤:output underflow(判讀:{})\n", XRUN_TEXT), out);
}

void StreamErrorSink::count_warning(std::string_view text) noexcept {
  std::uint8_t empty = EMPTY;
  if (warning_text_state_.compare_exchange_strong(empty, WRITING, std::memory_order_acquire)) {
    std::size_t n = std::min(text.size(), warning_text_.size());
    // Cut at a character: a byte that continues one (10xxxxxx) is not a start.
    if (n < text.size()) {
      while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    warning_text_size_ = n;
    std::memcpy(warning_text_.data(), text.data(), warning_text_size_);
    warning_text_state_.store(KEPT, std::memory_order_release);
  }
  // After the text: a count the control thread sees has its text kept, unless the
  // text slot was already taken by an earlier report of the same batch.
  warnings_.fetch_add(1, std::memory_order_release);
}

void StreamErrorSink::log_warnings() {
  if (warnings_.load(std::memory_order_acquire) == 0) return;
  const std::uint8_t state = warning_text_state_.load(std::memory_order_acquire);
  // A text being copied is logged at the next pass, with its count.
  if (state == WRITING) return;
  if (state == KEPT) last_warning_.assign(warning_text_.data(), warning_text_size_);
  const std::uint64_t n = warnings_.exchange(0, std::memory_order_acquire);
  if (state == KEPT) warning_text_state_.store(EMPTY, std::memory_order_release);
  // A report that found the text slot taken and was counted after the last pass
  // stands under the text logged last.
  merger_.write(fmt::format("音訊錯誤:{}(判讀:{})\n", last_warning_,
                            interpret_stream_error(StreamErrorKind::other, last_warning_)),
                n);
}

std::optional<StreamEvent> StreamErrorSink::take_event() {
  auto text = slot_.take();
  if (!text) return std::nullopt;
  return StreamEvent{StreamEvent::Kind::failed, std::move(*text)};
}

}  // namespace tova
