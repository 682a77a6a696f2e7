// The Api handle: authorisation headers, the sign-in generation, the default
// headers, clients rebuilt on demand, and the location texts.

#include <cstdio>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "engine/src/api/api.h"
#include "core/src/text/utf8.h"
#include "engine/src/api/geo_headers.h"
#include "engine/tests/fake_token_source.h"

namespace tova {
namespace {

// Fills in only the address and one way to sign in. Leaving both the account and the token source
// at their defaults gives the settings that make_api refuses in the last ApiHandle test.
ApiSettings settings(std::string base, std::string dev_account = "",
                     std::shared_ptr<TokenSource> tokens = nullptr) {
  ApiSettings s;
  s.api_url = std::move(base);
  s.dev_account = std::move(dev_account);
  s.token_source = std::move(tokens);
  return s;
}

Api dev_api(std::string name, std::string base = "http://127.0.0.1:9") {
  auto api = make_api(settings(std::move(base), std::move(name)));
  EXPECT_TRUE(api.has_value());
  return *api;
}

// The developer account stays empty, so the authorisation comes from the token source. The caller
// keeps its own pointer to that source, to change the token or read the call counters while the
// handle is in use.
Api token_api(std::shared_ptr<test::FakeTokenSource> tokens, std::string base = "https://api.example.com") {
  auto api = make_api(settings(std::move(base), "", tokens));
  EXPECT_TRUE(api.has_value());
  return *api;
}

TEST(ApiHandle, DevAccountHeader) {
  EXPECT_EQ(dev_api("alice").auth_header(), (AuthHeader{"x-dev-account", "alice"}));
  // Spaces and punctuation pass unchanged: no check beyond a header value's.
  EXPECT_EQ(dev_api("bob the #1!").auth_header(), (AuthHeader{"x-dev-account", "bob the #1!"}));
  // A name outside ASCII gets a message of its own that quotes the name, while the newline below
  // fails the general header value check, whose message names the header. A tab is legal inside a
  // header value and passes.
  EXPECT_EQ(dev_api("小明").auth_header(),
            tl::unexpected(ApiError::local("開發用帳號只能用英數字(TOVALUNE_DEV_ACCOUNT):小明")));
  EXPECT_EQ(dev_api("a\nb").auth_header(), tl::unexpected(ApiError::local("x-dev-account 標頭放不進去")));
  EXPECT_EQ(dev_api("a\tb").auth_header(), (AuthHeader{"x-dev-account", "a\tb"}));
}

TEST(ApiHandle, BearerHeaderFromTheTokenSource) {
  auto tokens = std::make_shared<test::FakeTokenSource>();
  Api api = token_api(tokens);
  EXPECT_EQ(api.auth_header(), (AuthHeader{"authorization", "Bearer token-1"}));

  // The handle already exists here, so this shows that auth_header asks the source on each of
  // these calls and does not keep token-1.
  tokens->set_token("bad\ntoken");
  EXPECT_EQ(api.auth_header(), tl::unexpected(ApiError::local("authorization 標頭放不進去")));

  ApiError waiting;
  waiting.code = "waiting_storage";
  waiting.message = "正在讀取登入資料…";
  waiting.retry_after = 1;
  tokens->set_token_error(waiting);
  EXPECT_EQ(api.auth_header(), tl::unexpected(waiting)) << "the token source's errors pass unchanged";
}

// A bearer token goes only over https or to a loopback address; the developer
// account header may cross plain http.
TEST(ApiHandle, NoBearerTokenInTheClear) {
  auto tokens = std::make_shared<test::FakeTokenSource>();
  Api plain = token_api(tokens, "http://api.example.com");
  EXPECT_EQ(plain.auth_header_for(plain.base_url()),
            tl::unexpected(ApiError::local("API Server 不是 https,不送登入資料")));
  EXPECT_EQ(tokens->token_calls.load(), 0) << "a token that may not be sent is not fetched";

  EXPECT_TRUE(token_api(tokens, "http://127.0.0.1:8080").auth_header_for("http://127.0.0.1:8080"));
  EXPECT_TRUE(token_api(tokens, "https://api.example.com").auth_header_for("https://api.example.com"));
  Api dev = dev_api("alice", "http://api.example.com");
  EXPECT_EQ(dev.auth_header_for(dev.base_url()), (AuthHeader{"x-dev-account", "alice"}));
}

TEST(ApiHandle, AClosedTaskListEndsEveryAuthorisation) {
  auto tokens = std::make_shared<test::FakeTokenSource>();
  Api api = token_api(tokens);
  Api dev = dev_api("alice");
  api.tasks().abort_all();
  dev.tasks().abort_all();
  EXPECT_EQ(api.auth_header(), tl::unexpected(ApiError::engine_ending()));
  // This plain http address would otherwise give the "not https" error. Getting engine_ending
  // instead shows that the closed list is checked before the address, and the zero token calls
  // below show that it is checked before the fetch.
  EXPECT_EQ(api.auth_header_for("http://api.example.com"), tl::unexpected(ApiError::engine_ending()));
  EXPECT_EQ(dev.auth_header(), tl::unexpected(ApiError::engine_ending()));
  EXPECT_EQ(tokens->token_calls.load(), 0);
}

TEST(ApiHandle, SignOutRaisesTheGenerationForEveryCopy) {
  Api api = dev_api("alice");
  Api copy = api;
  const auto before = api.generation();
  {
    // The inner scope ends the held result before sign_out runs on the copy.
    auto held = api.lock_auth(before);
    ASSERT_TRUE(held);
  }
  copy.sign_out();
  EXPECT_EQ(api.generation(), before + 1);
  // Work that noted its generation before the sign-out can no longer take the lock: the old number
  // gives signed_out, and only a caller that has read the new one, before + 1, gets through.
  EXPECT_EQ(api.lock_auth(before), tl::unexpected(ApiError::signed_out()));
  EXPECT_TRUE(api.lock_auth(before + 1));
  EXPECT_FALSE(api.current_account());
}

TEST(ApiHandle, TokenModeSharesTheSignInServicesState) {
  auto tokens = std::make_shared<test::FakeTokenSource>();
  Api api = token_api(tokens);
  // The generation is raised on the source's state, not through the handle, yet the handle reads
  // 1. Its own sign_out then calls forget once and raises the number by exactly one, to 2.
  tokens->api_state()->raise_generation();  // the sign-in service's own sign-out
  EXPECT_EQ(api.generation(), 1u);
  api.sign_out();
  EXPECT_EQ(tokens->forget_calls.load(), 1);
  EXPECT_EQ(api.generation(), 2u);
}

TEST(ApiHandle, StartsWithFreshState) {
  // All three trailing slashes must go, so that a path starting with a slash can be appended to
  // the base.
  Api api = dev_api("alice", "http://127.0.0.1:9///");
  EXPECT_EQ(api.base_url(), "http://127.0.0.1:9");
  EXPECT_EQ(api.generation(), 0u);
  EXPECT_FALSE(api.app_outdated());
  // The starting value is the largest 64-bit number and not 0, because 0 is already the generation
  // of a fresh handle.
  EXPECT_EQ(api.banned(), UINT64_MAX);
  EXPECT_EQ(api.clients_epoch(), 0u);
  EXPECT_FALSE(api.geo());
  EXPECT_FALSE(api.current_account());
  EXPECT_FALSE(api.tasks().is_closed());
  EXPECT_FALSE(api.request_client().same_as(api.long_poll_client()));
  EXPECT_EQ(api.request_client().config().timeout, std::chrono::seconds(10));
  EXPECT_EQ(api.long_poll_client().config().timeout, std::chrono::seconds(35));
  // Each engine start gets its own list.
  Api other = dev_api("alice");
  api.tasks().abort_all();
  EXPECT_FALSE(other.tasks().is_closed());
}

TEST(ApiHandle, DefaultHeadersLeaveOutInvalidValues) {
  EXPECT_EQ(default_app_headers("1.4.0", "macos"),
            (http::Headers{{"x-app-version", "1.4.0"}, {"x-app-platform", "macos"}, {"x-app-features", "latest-ticket"}}));
  // A missing value and one that holds a carriage return end the same way: the header is left out
  // and the rest are still built. A tab, as in the next case, does not make a value invalid.
  EXPECT_EQ(default_app_headers(std::nullopt, "mac\ros"), (http::Headers{{"x-app-features", "latest-ticket"}}));
  EXPECT_EQ(default_app_headers("1.0\t(beta)", std::nullopt),
            (http::Headers{{"x-app-version", "1.0\t(beta)"}, {"x-app-features", "latest-ticket"}}));
  ApiSettings with_app = settings("http://127.0.0.1:9", "a");
  with_app.app_version = "2.0";
  with_app.platform = "linux";
  Api api = *make_api(with_app);
  EXPECT_EQ(api.request_client().config().default_headers, default_app_headers("2.0", "linux"));
}

TEST(ApiHandle, ACopyMadeBeforeAnAddressChangeUsesTheNewClients) {
  Api api = dev_api("alice");
  Api copy = api;
  const http::Client old = copy.request_client();
  // The first argument is the set of clients the caller last read. It is still the current set
  // here, so the swap goes ahead and the epoch moves from 0 to 1, which the older copy sees too.
  ASSERT_EQ(api.rebuild_clients(api.clients(), asio::ip::make_address("127.0.0.1")), Api::Rebind::replaced);
  EXPECT_EQ(copy.clients_epoch(), 1u);
  EXPECT_FALSE(copy.request_client().same_as(old));
  EXPECT_EQ(copy.request_client().config().local_address, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(copy.clients().default_headers, default_app_headers(std::nullopt, std::nullopt));
}

TEST(ApiHandle, ARebuildKeepsTheTuningAndNeverLosesAConcurrentReplacement) {
  using namespace std::chrono_literals;
  ApiSettings tuned = settings("http://127.0.0.1:9", "alice");
  tuned.tuning.request_timeout = 1500ms;
  tuned.tuning.long_poll_timeout = 2500ms;
  // No request is made in this test, so the file need not exist: the path only has to be carried
  // over to both rebuilt clients.
  tuned.tuning.ca_file = "/nonexistent/test-ca.pem";
  Api api = *make_api(tuned);
  const HttpClients first_seen = api.clients();
  const HttpClients second_seen = api.clients();

  ASSERT_EQ(api.rebuild_clients(first_seen, asio::ip::make_address("127.0.0.1")), Api::Rebind::replaced);
  EXPECT_EQ(api.request_client().config().timeout, 1500ms);
  EXPECT_EQ(api.long_poll_client().config().timeout, 2500ms);
  EXPECT_EQ(api.request_client().config().ca_file, "/nonexistent/test-ca.pem");
  EXPECT_EQ(api.long_poll_client().config().ca_file, "/nonexistent/test-ca.pem");

  // A second writer that read the clients before that replacement: its clients
  // are dropped and the first writer's stay.
  const http::Client current = api.request_client();
  EXPECT_EQ(api.rebuild_clients(second_seen, std::nullopt), Api::Rebind::overtaken);
  EXPECT_TRUE(api.request_client().same_as(current));
  EXPECT_EQ(api.clients().local_address, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(api.clients_epoch(), 1u);
}

TEST(ApiHandle, TokenModeWithoutASignInServiceIsAStartError) {
  auto api = make_api(settings("https://api.example.com"));
  ASSERT_FALSE(api);
}

TEST(ClipHeaderText, CutsToSixtyJsonBytesOnCharacterBoundaries) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const std::string seventy(70, 'a');
  std::string thirty_han;
  for (int i = 0; i < 30; ++i) thirty_han += "台";
  std::string twenty_han;
  for (int i = 0; i < 20; ++i) twenty_han += "台";
  // The limit counts bytes as JSON would hold them, so a quote or backslash costs 2. With 58
  // letters a quote just fits (58 + 2 = 60); with 59 it would make 61 and is dropped whole. Each
  // Han character here is 3 bytes, so 20 of the 30 remain. Text with nothing left after cleaning
  // gives no value, not an empty string.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"Taipei", "Taipei"},
      {"  Taipei \t", "Taipei"},
      {seventy, std::string(60, 'a')},
      {thirty_han, twenty_han},
      {std::string(58, 'a') + "\"b", std::string(58, 'a') + "\""},  // the quote counts 2
      {std::string(59, 'a') + "\"", std::string(59, 'a')},
      {std::string(58, 'a') + "\\\\", std::string(58, 'a') + "\\"},
      {"\x01\x02 \t\x7F", std::nullopt},
      {"Tai\x01pei", "Taipei"},
      {"\xC2\x85Kaohsiung\xC2\x85", "Kaohsiung"},  // U+0085 is white space and a control
      {"\xE3\x80\x80台北\xE3\x80\x80", "台北"},      // ideographic spaces trimmed
      {std::string(59, 'a') + " b", std::string(59, 'a')},  // cut before "b", the blank trimmed
      {"", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(clip_header_text(k.in), k.out) << k.in.value_or("<none>");
}

TEST(Utf8Lossy, ReplacesEachIllFormedSubpart) {
  EXPECT_EQ(utf8_lossy("Taipei 台北"), "Taipei 台北");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE5\x8F"), "\xEF\xBF\xBD");  // a truncated sequence is one replacement
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // an overlong: two
  // After ED only 80 to 9F may follow, so A0 cannot continue the sequence and each of the three
  // bytes is replaced alone.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate: three
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x8E\xB8"), "\xF0\x9F\x8E\xB8");
}

// Python's decoder with errors="replace" follows the same maximal-subpart rule:
// an independent reading of random bytes, biased toward the multi-byte ranges.
TEST(Utf8Lossy, AgreesWithPythonOnRandomBytes) {
  // A fixed seed gives the same inputs on each run, so a reported mismatch can be reproduced.
  std::mt19937 rng(20240611);
  const std::vector<unsigned char> interesting = {0x00, 0x1F, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                                  0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string bytes;
    // Lengths run from 0 to 9. An empty input still writes a line and expects one back, which
    // keeps the two sides in step.
    const int len = static_cast<int>(rng() % 10);
    for (int k = 0; k < len; ++k) {
      bytes += static_cast<char>(rng() % 3 == 0 ? rng() % 256 : interesting[rng() % interesting.size()]);
    }
    inputs.push_back(bytes);
  }
  auto hex = [](std::string_view b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    for (char c : b) {
      // The cast matters where char is signed: a byte such as 0xFF would otherwise be negative and
      // index outside the digit table.
      out += d[static_cast<unsigned char>(c) >> 4];
      out += d[static_cast<unsigned char>(c) & 15];
    }
    return out;
  };
  const std::string path = ::testing::TempDir() + "utf8_lossy_inputs.txt";
  {
    // The block closes the file, and so flushes it, before Python opens it. Hex keeps raw newlines
    // and zero bytes from breaking the one-line-per-input layout.
    std::ofstream file(path);
    for (const auto& in : inputs) file << hex(in) << "\n";
  }
  const std::string command = "python3 -c 'import sys\nfor l in open(sys.argv[1]): "
                              "print(bytes.fromhex(l.strip()).decode(\"utf-8\", \"replace\").encode(\"utf-8\").hex())' " +
                              path;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string expected;
  char buf[4096];
  std::size_t index = 0;
  int mismatches = 0;
  // One read takes one whole line: 9 bytes can grow to at most 27 when each is replaced, which is
  // 54 hex digits, far below the buffer size.
  while (std::fgets(buf, sizeof buf, pipe)) {
    expected = buf;
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    ASSERT_LT(index, inputs.size());
    // Only the first four mismatches are printed, but all are counted for the check at the end.
    if (hex(utf8_lossy(inputs[index])) != expected && ++mismatches < 5) {
      ADD_FAILURE() << "input " << hex(inputs[index]) << ": ours " << hex(utf8_lossy(inputs[index])) << ", python "
                    << expected;
    }
    ++index;
  }
  EXPECT_EQ(::pclose(pipe), 0);
  // If Python did not start or stopped early, the loop would compare few inputs or none and find
  // no mismatch, so the exit status and the line count are checked as well.
  EXPECT_EQ(index, inputs.size());
  EXPECT_EQ(mismatches, 0);
}

// Whatever a header holds, the kept text is short, clean and trimmed.
TEST(ClipHeaderText, RandomHeadersStayWithinTheLimit) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a", " ", "\t", "\"", "\\", "台", "\xF0\x9F\x8E\xB8", "\x01", "\x7F",
                                           "\xC2\x85", "\xE3\x80\x80", "\xFF", "\xE5\x8F"};
  for (int i = 0; i < 2000; ++i) {
    std::string raw;
    const int n = static_cast<int>(rng() % 80);
    for (int k = 0; k < n; ++k) raw += pieces[rng() % pieces.size()];
    const auto kept = clip_header_text(utf8_lossy(raw));
    // No value is a valid result, for instance when no pieces were drawn or only blanks and
    // controls. It also means that kept text has a last character for back() to read.
    if (!kept) continue;
    std::size_t json_bytes = 0;
    for (char c : *kept) json_bytes += (c == '"' || c == '\\') ? 2 : 1;
    EXPECT_LE(json_bytes, kMaxHeaderTextBytes) << raw;
    // utf8_lossy changes only ill-formed bytes, so an unchanged result proves that the cut did not
    // split a character.
    EXPECT_EQ(utf8_lossy(*kept), *kept) << "valid UTF-8";
    for (char c : *kept) EXPECT_FALSE(static_cast<unsigned char>(c) < 32 || c == 127) << raw;
    EXPECT_FALSE(kept->back() == ' ' || kept->back() == '\t') << "trimmed at the end";
  }
}

}  // namespace
}  // namespace tova
