// The small shared readers: channel numbers of a mask, the sign-in status as the
// audio thread sees it, and the recorded log path.

#include <thread>

#include <gtest/gtest.h>

#include "engine/src/state/channel_list.h"
#include "engine/src/state/log_path.h"
#include "engine/src/state/login_status.h"
#include "engine/src/signin/sign_in.h"
#include "engine/tests/fake_token_source.h"
#include "engine/tests/sign_in_support.h"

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

// In a fresh process: the sign-in state, once made, stays for the process.
TEST(LoginStatusDeathTest, TokenSignInReportsTheProcessSignInState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failures = 0;
        auto check = [&](bool ok) { failures += ok ? 0 : 1; };
        auto store = std::make_shared<test::StoreRecord>();
        store->hold_get = true;
        store->get_error = "locked";
        auto installed = SignIn::install({"k", "", ""}, std::make_unique<test::RecordingStore>(store));
        check(installed.has_value());
        const auto sign_in = *installed;
        const Api api = make("", sign_in);
        check(store->wait([&] { return store->get_started; }));
        LoginStatus s = login_status(api);
        check(s.production && !s.signed_in && s.waiting_storage && !s.login_error);

        store->release_get();
        for (int i = 0; i < 4000 && sign_in->loading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s = login_status(api);
        check(!s.signed_in && !s.waiting_storage && s.login_error == "讀不到登入資料,請重新登入");

        {
          std::lock_guard lock(sign_in->api_state()->lock);
          sign_in->store_tokens("id", "refresh", "3600");
        }
        s = login_status(api);
        check(s.signed_in && !s.waiting_storage && !s.login_error);
        api.sign_out();
        check(!login_status(api).signed_in);
        // A developer account stays signed in beside it.
        check(login_status(make("alice", nullptr)).signed_in);
        std::_Exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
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
