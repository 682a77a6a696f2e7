// The small shared readers: channel numbers of a mask, the sign-in status as the
// audio thread sees it, and the recorded log path.

#include <gtest/gtest.h>

#include "engine/src/state/channel_list.h"
#include "engine/src/state/log_path.h"
#include "engine/src/state/login_status.h"
#include "engine/tests/fake_token_source.h"

namespace tova {
namespace {

TEST(ChannelList, SetBitsAmongTheFirst32Ascending) {
  struct Case {
    std::uint64_t mask;
    std::vector<std::uint32_t> channels;
  };
  for (const Case& c : std::vector<Case>{
           {0, {}},
           {0b1010, {1, 3}},
           {1, {0}},
           {std::uint64_t{1} << 31, {31}},
           {std::uint64_t{1} << 32, {}},  // beyond the 32 channels
           {0xFFFF'FFFF'0000'0003u, {0, 1}},
       }) {
    EXPECT_EQ(channel_list(c.mask), c.channels) << c.mask;
  }
  EXPECT_EQ(channel_list(0xFFFF'FFFFu).size(), 32u);
}

Api make(std::string dev_account, std::shared_ptr<TokenSource> tokens) {
  ApiSettings s;
  s.api_url = "http://127.0.0.1:9";
  s.dev_account = std::move(dev_account);
  s.token_source = std::move(tokens);
  return *make_api(s);
}

TEST(LoginStatus, DeveloperAccountIsSignedInAtOnce) {
  const Api api = make("alice", nullptr);
  LoginStatus s = login_status(api);
  EXPECT_FALSE(s.production);
  EXPECT_TRUE(s.signed_in);
  EXPECT_FALSE(s.waiting_storage);
  EXPECT_EQ(s.login_error, std::nullopt);
  EXPECT_EQ(s.account, std::nullopt);

  AccountInfo account;
  account.account_id = "6f1c2b1e-0000-4000-8000-000000000001";
  account.display_name = "Alice";
  ASSERT_TRUE(api.store_account(api.generation(), account));
  s = login_status(api);
  EXPECT_EQ(s.account, account);
  EXPECT_TRUE(s.signed_in);
}

TEST(LoginStatus, TokenSignInWithoutTheSignInServiceIsNotSignedIn) {
  const Api api = make("", std::make_shared<test::FakeTokenSource>());
  const LoginStatus s = login_status(api);
  EXPECT_TRUE(s.production);
  EXPECT_FALSE(s.signed_in);
  EXPECT_FALSE(s.waiting_storage);
  EXPECT_EQ(s.login_error, std::nullopt);
}

TEST(LogFilePath, RecordedCopyOrNone) {
  set_log_file_path(std::nullopt);
  EXPECT_EQ(log_file_path(), std::nullopt);
  set_log_file_path(std::filesystem::path("/logs/Tovalune.log"));
  EXPECT_EQ(log_file_path(), std::filesystem::path("/logs/Tovalune.log"));
  set_log_file_path(std::nullopt);
}

}  // namespace
}  // namespace tova
