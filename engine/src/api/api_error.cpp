/*
 * Makes the error values that calls to the service end in, and turns them into text for logs and
 * for the member. The factories fill in a code, a message and, where one fits, a status; the text
 * functions read those fields back, so a changed code here changes which sentence the member sees.
 * The two functions at the end split the work on Retry-After: one reads the header into a plain
 * count, the other caps that count when it becomes a duration.
 */
#include "engine/src/api/api_error.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tova {

namespace {

// The connectivity text: every server-side failure reads the same to the member.
constexpr std::string_view kUnreachableText = "連不上帳號伺服器。請確認網路有通,等一下再試。";

}  // namespace

ApiError ApiError::unreachable(std::string message) {
  ApiError e;
  e.code = "unreachable";
  e.message = std::move(message);
  return e;
}

ApiError ApiError::unauthenticated(std::string message) {
  ApiError e;
  e.code = "unauthenticated";
  e.message = std::move(message);
  e.status = 401;
  return e;
}

// No status is set, so code that sorts errors by status misses this one and has to test the code,
// as on_chat_sent does.
ApiError ApiError::signed_out() {
  ApiError e;
  e.code = "signed_out";
  e.message = "已經登出了";
  return e;
}

ApiError ApiError::local(std::string message) {
  ApiError e;
  e.code = "local";
  e.message = std::move(message);
  return e;
}

ApiError ApiError::engine_ending() { return unreachable("引擎正在結束"); }

ApiError ApiError::app_outdated_refusal() {
  ApiError e;
  e.code = "app_outdated";
  e.message = "這個 App 太舊了,要更新才能繼續用";
  e.status = 426;
  return e;
}

ApiError ApiError::banned_refusal() {
  ApiError e;
  e.code = "banned";
  e.message = "這個帳號已被停權";
  e.status = 403;
  return e;
}

std::string ApiError::display() const {
  if (status) return fmt::format("{} {}:{}", *status, code, message);
  return fmt::format("{}:{}", code, message);
}

// The code is looked at before the status: a 503 with code "no_studio_free" gets its own sentence,
// not the connectivity text.
std::string ApiError::user_message() const {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kFixed = {{
      {"kicked", "你被請出這個練團室了(一分鐘內進不去)。"},
      {"no_room", "邀請碼不對,跟團員再確認一次。"},
      {"blocked", "房主不讓你進這間練團室。"},
      {"cancelled", "取消了。"},
      {"room_closed", "這間練團室已經關了。"},
      {"room_failed", "練團室沒有準備好,請再開一次。"},
      {"room_starting", "練團室還在準備,等一下再試。"},
      {"no_studio_free", "練團室都有人用了,等一下再試。"},
      {"unauthenticated", "登入已失效,請重新登入"},
      {"unreachable", kUnreachableText},
  }};
  // Kept out of the table because its text carries a number; a missing or zero wait reads as 1
  // second.
  if (code == "rate_limited") {
    // The service's figure as it sent it (only waits are clamped), at least 1.
    const std::uint64_t seconds = std::max<std::uint64_t>(retry_after.value_or(1), 1);
    return fmt::format("太頻繁了,等 {} 秒再試。", seconds);
  }
  for (const auto& [fixed_code, text] : kFixed) {
    if (code == fixed_code) return std::string(text);
  }
  // A 5xx with an unknown code drops its message here; only other errors get to show theirs.
  if (status && *status >= 500) return std::string(kUnreachableText);
  if (!message.empty()) return message;
  return fmt::format("出了點問題({}),請再試一次", code);
}

std::optional<std::uint64_t> parse_retry_after(const http::Headers& headers) {
  const std::string* value = http::find_header(headers, "Retry-After");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  // One sign at most, and directly before the digits: "++5" and "+ 5" both fail the digit check
  // below.
  if (v.starts_with('+')) v.remove_prefix(1);
  // The empty test is needed because all_of is true for an empty range, so a lone "+" would pass.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;  // overflow
  return seconds;
}

// The minimum is taken before the cast, while the value is still unsigned: 90000 becomes 86400,
// and a count beyond the signed range cannot turn negative.
std::chrono::seconds retry_after_delay(std::uint64_t seconds) noexcept {
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(seconds, kMaxRetryAfterSeconds)));
}

}  // namespace tova
