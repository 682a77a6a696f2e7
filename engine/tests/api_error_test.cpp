// ApiError: the display forms, every user text byte for byte, Retry-After.

#include <gtest/gtest.h>

#include "engine/src/api/api_error.h"

namespace tova {
namespace api_error_tests {
namespace {

// Pins how an ApiError turns into display text and user text, and how a Retry-After header becomes
// a bounded delay. The ApiError tests build an error with make and compare exact strings, so any
// change of wording or punctuation shows up here. Together they fix the order of choice for user
// text: known code, then 5xx status, then message, then the generic text. The RetryAfter tests
// cover parsing, which keeps the full unsigned range, and then the delay, which applies the cap.
ApiError make(std::string code, std::string message = "", std::optional<std::uint16_t> status = std::nullopt,
              std::optional<std::uint64_t> retry_after = std::nullopt) {
  ApiError e;
  e.code = std::move(code);
  e.message = std::move(message);
  e.status = status;
  e.retry_after = retry_after;
  return e;
}

// The status and its space vanish together when there is no status, while the colon stays even
// with an empty message, as in "418 teapot:".
TEST(ApiError, DisplayFormWithAndWithoutStatus) {
  EXPECT_EQ(make("rate_limited", "slow down", 429).display(), "429 rate_limited:slow down");
  EXPECT_EQ(make("unreachable", "連線被拒").display(), "unreachable:連線被拒");
  EXPECT_EQ(make("teapot", "", 418).display(), "418 teapot:");
}

// The fixed texts win over the status and the message, whatever they are.
TEST(ApiError, FixedUserTextsForKnownCodes) {
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"kicked", "你被請出這個練團室了(一分鐘內進不去)。"},
      {"no_room", "邀請碼不對,跟團員再確認一次。"},
      {"blocked", "房主不讓你進這間練團室。"},
      {"cancelled", "取消了。"},
      {"room_closed", "這間練團室已經關了。"},
      {"room_failed", "練團室沒有準備好,請再開一次。"},
      {"room_starting", "練團室還在準備,等一下再試。"},
      {"no_studio_free", "練團室都有人用了,等一下再試。"},
      {"unauthenticated", "登入已失效,請重新登入"},
      {"unreachable", "連不上帳號伺服器。請確認網路有通,等一下再試。"},
  };
  // Pins the table's size, so a row cannot be dropped without this test noticing.
  ASSERT_EQ(fixed.size(), 10u);
  for (const auto& [code, text] : fixed) {
    EXPECT_EQ(make(code).user_message(), text) << code;
    // A 503 with a message would satisfy both later rules, so this call proves that the code is
    // looked up before either.
    EXPECT_EQ(make(code, "the service's own words", 503).user_message(), text) << code;
  }
}

TEST(ApiError, RateLimitTextCountsAtLeastOneSecond) {
  struct Case {
    std::optional<std::uint64_t> retry_after;
    const char* text;
  };
  // Zero and a missing value both read as 1 second. The largest value is printed in full, so the
  // text uses the unclamped count.
  const std::vector<Case> cases = {
      {7, "太頻繁了,等 7 秒再試。"},
      {0, "太頻繁了,等 1 秒再試。"},
      {std::nullopt, "太頻繁了,等 1 秒再試。"},
      {UINT64_MAX, "太頻繁了,等 18446744073709551615 秒再試。"},
  };
  for (const auto& k : cases) EXPECT_EQ(make("rate_limited", "slow down", 429, k.retry_after).user_message(), k.text);
}

TEST(ApiError, OtherCodesBy5xxThenMessageThenGenericText) {
  // Server failures read as the connectivity text, even with a message.
  EXPECT_EQ(make("boom", "internal", 500).user_message(), "連不上帳號伺服器。請確認網路有通,等一下再試。");
  EXPECT_EQ(make("boom", "", 502).user_message(), "連不上帳號伺服器。請確認網路有通,等一下再試。");
  // Below 500 (or no status) the message itself.
  EXPECT_EQ(make("full", "滿了", 409).user_message(), "滿了");
  EXPECT_EQ(make("signed_out", "已經登出了").user_message(), "已經登出了");
  EXPECT_EQ(ApiError::signed_out().user_message(), "已經登出了");
  // No message: the generic text naming the code.
  EXPECT_EQ(make("teapot", "", 418).user_message(), "出了點問題(teapot),請再試一次");
  EXPECT_EQ(make("local").user_message(), "出了點問題(local),請再試一次");
  // Codes compare exactly.
  EXPECT_EQ(make("Kicked", "x").user_message(), "x");
  // The trailing space is not trimmed: the code misses the fixed text and appears unchanged in the
  // generic one.
  EXPECT_EQ(make("kicked ", "").user_message(), "出了點問題(kicked ),請再試一次");
}

TEST(ApiError, MadeErrorsCarryTheirFields) {
  EXPECT_EQ(ApiError::unreachable("x"), make("unreachable", "x"));
  // This message differs from the fixed user text for the same code, so user_message does not show
  // it.
  EXPECT_EQ(ApiError::unauthenticated("請先登入"), make("unauthenticated", "請先登入", 401));
  EXPECT_EQ(ApiError::signed_out(), make("signed_out", "已經登出了"));
  EXPECT_EQ(ApiError::engine_ending(), make("unreachable", "引擎正在結束"));
  EXPECT_EQ(ApiError::app_outdated_refusal(), make("app_outdated", "這個 App 太舊了,要更新才能繼續用", 426));
  EXPECT_EQ(ApiError::banned_refusal(), make("banned", "這個帳號已被停權", 403));
}

TEST(RetryAfter, WholeSecondsOnly) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> seconds;
  };
  // One leading plus and surrounding blanks are accepted. The largest 64-bit value parses, and one
  // more gives nullopt instead of wrapping to 0.
  const std::vector<Case> cases = {
      {"7", 7},
      {"+12", 12},
      {" \t12 ", 12},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // overflow
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"12\x01", std::nullopt},  // a control byte
      {"\xEF\xBC\x91", std::nullopt},  // a full-width digit
  };
  for (const auto& k : cases) {
    EXPECT_EQ(parse_retry_after({{"retry-after", k.value}}), k.seconds) << '"' << k.value << '"';
  }
  EXPECT_EQ(parse_retry_after({}), std::nullopt);
  // The first header counts, names match without case.
  EXPECT_EQ(parse_retry_after({{"X-Other", "3"}, {"Retry-After", "5"}, {"retry-after", "9"}}), 5u);
  // An unreadable first header ends the search; the valid 9 after it is not used.
  EXPECT_EQ(parse_retry_after({{"RETRY-AFTER", "bad"}, {"retry-after", "9"}}), std::nullopt);
}

TEST(RetryAfter, DelaysAreClampedWhereTheyAreUsed) {
  using std::chrono::seconds;
  EXPECT_EQ(retry_after_delay(7), seconds(7));
  // Parsing lets UINT64_MAX through, and a signed 64-bit count of seconds cannot hold it, so the
  // cap must come before the conversion.
  EXPECT_EQ(retry_after_delay(UINT64_MAX), seconds(kMaxRetryAfterSeconds));
  // The clamped delay added to a clock reading does not overflow.
  const auto later = std::chrono::steady_clock::now() + retry_after_delay(UINT64_MAX);
  EXPECT_GT(later, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace api_error_tests
}  // namespace tova
