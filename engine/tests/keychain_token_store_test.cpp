// The refresh token in a real Secret Service: gnome-keyring on a private session
// bus. The outer test starts this executable again inside the private session,
// running only the inner tests, which exist only there.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "engine/src/signin/keychain_token_store.h"
#include "engine/src/signin/sign_in.h"
#include "engine/tests/inner_tests.h"
#include "engine/tests/sign_in_support.h"
#include "tests/support/keyring/private_keyring.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova {
namespace {

// The lookup, search and planting commands below all use this service name together with the
// account "firebase-refresh-token". The store has to file its token under the same two attributes,
// or the commands miss it.
constexpr const char* kService = "app.test.TovaLune";
// Mixes a three-byte UTF-8 character with +, / and =, so a round trip that changes non-ASCII bytes
// or this punctuation shows up as a mismatch.
const std::string kToken = "refresh-\xE5\xA5\xBD+/=-in-the-keyring";

// The variable's presence decides, even with an empty value. Its value is used later as the folder
// searched for the token's bytes.
bool inside_private_keyring() { return std::getenv("TOVA_KEYRING_HOME") != nullptr; }

// Standard output of a shell command, and whether it exited with 0.
std::pair<std::string, bool> shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {out, false};
  std::array<char, 4096> buf{};
  while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // pclose waits for the command and gives its wait status, which is 0 only for a normal exit with
  // code 0; an end by signal counts as false too. The read loop has to reach the end of the output
  // first, or the command could be cut off while still writing.
  return {out, ::pclose(pipe) == 0};
}

const std::string kLookup = std::string("secret-tool lookup service ") + kService + " account firebase-refresh-token";

int items() {
  const auto [out, ok] =
      shell(std::string("secret-tool search --all service ") + kService + " account firebase-refresh-token 2>/dev/null");
  // Counts the lines that begin with "[", one heading per item. The loop finds those after a line
  // feed and the rfind below adds one at the very start: "[/1]\nlabel = x\n[/2]" gives 1 + 1 = 2.
  // Empty output gives 0.
  int n = 0;
  for (std::size_t at = out.find("\n["); at != std::string::npos; at = out.find("\n[", at + 1)) ++n;
  if (out.rfind("[", 0) == 0) ++n;
  return n;
}

// Locks whatever collection the "default" alias points to, over D-Bus and not through the store.
// With --print-reply, dbus-send waits for the answer, so the request has been dealt with before
// the caller goes on.
void lock_default_collection() {
  const auto [out, ok] = shell(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default");
  ASSERT_TRUE(ok) << out;
}

// A load as text: "none", "token:T" or "error".
std::string loaded(KeychainTokenStore& store) {
  // The result has two layers: the outer one fails when the keyring can't be read, the inner one
  // is empty when there is no token. An empty token gives "token:", which stays distinct from
  // "none".
  const auto r = store.get();
  if (!r) return "error";
  return *r ? "token:" + **r : "none";
}

// Some file under `root` holds `bytes`.
bool some_file_holds(const std::filesystem::path& root, const std::string& bytes) {
  std::error_code ec;
  // Errors go into ec instead of being thrown; one from opening or advancing ends the walk, and
  // the answer is then false.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != decltype(it){};
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream f(it->path(), std::ios::binary);
    // Reads the whole file at once, so a match can't be lost across the edge of two chunks.
    const std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (content.find(bytes) != std::string::npos) return true;
  }
  return false;
}

// ----------------------------------------------------------------------------
// Inside the private session

void store_read_replace_and_delete() {
  auto log = std::make_shared<test::LogRecord>();
  log->add_secret(kToken);
  KeychainTokenStore store(kService, test::recording_log(log));

  // Has to run before the first set: an empty keyring is a successful read that holds nothing, not
  // an error.
  const auto nothing = store.get();
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message;
  EXPECT_EQ(*nothing, std::nullopt);

  store.set(kToken);
  // Read back with secret-tool, so that the store's own get can't hide a mistake its set makes in
  // the same way.
  EXPECT_EQ(shell(kLookup + " 2>/dev/null").first, kToken);
  EXPECT_EQ(loaded(store), "token:" + kToken);
  store.set("second");
  // Setting again replaces the item under the same attributes; a second item would make this 2.
  EXPECT_EQ(items(), 1);
  EXPECT_EQ(loaded(store), "token:second");

  // The token never lands in a file in the clear (the keyring file is sealed).
  store.set(kToken);
  // The token was set again just above, so the search runs while the keyring holds it. getenv
  // can't give null here, since this test is registered only when the variable is set.
  EXPECT_FALSE(some_file_holds(std::getenv("TOVA_KEYRING_HOME"), kToken));

  store.remove();
  EXPECT_EQ(items(), 0);
  EXPECT_EQ(loaded(store), "none");
  store.remove();  // nothing stored: ignored
  EXPECT_TRUE(log->copy().empty());

  // Planted by another writer: an empty secret is a token, invalid UTF-8 is none.
  ASSERT_TRUE(shell(std::string("printf '' | secret-tool store --label=x service ") + kService +
                    " account firebase-refresh-token")
                  .second);
  EXPECT_EQ(loaded(store), "token:");
  ASSERT_TRUE(shell(std::string("printf 'a\\377' | secret-tool store --label=x service ") + kService +
                    " account firebase-refresh-token")
                  .second);
  // The planted item is there, so the "none" below comes from its bytes (octal 377 is 0xFF, which
  // never occurs in UTF-8) and not from an empty keyring.
  EXPECT_EQ(items(), 1);
  EXPECT_EQ(loaded(store), "none");
}

void a_locked_keyring_fails_reads_and_writes() {
  auto log = std::make_shared<test::LogRecord>();
  log->add_secret(kToken);
  {
    // Stored while the collection is still unlocked, so the read further down fails on an item
    // that exists.
    KeychainTokenStore store(kService, test::recording_log(log));
    store.set(kToken);
  }
  lock_default_collection();

  KeychainTokenStore store(kService, test::recording_log(log));
  const auto read = store.get();
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(read.error().message.empty());
  store.set("new");
  // get reports failure in its result and set in the log, so the single line here belongs to the
  // set.
  const auto lines = log->copy();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("refresh token 存不進鑰匙圈:", 0), 0u) << lines[0];

  // Through the sign-in state: the read-failure row, no fallback anywhere.
  auto signin_log = std::make_shared<test::LogRecord>();
  signin_log->add_secret(kToken);
  SignInHooks hooks;
  hooks.log = test::recording_log(signin_log);
  auto s = SignIn::start_storage({"key", "", ""}, sign_in_endpoints(std::string("http://127.0.0.1:9")),
                                 std::make_unique<KeychainTokenStore>(kService, hooks.log), hooks);
  ASSERT_TRUE(s.has_value());
  // The load may still be running when start_storage returns. This waits at most 4000 × 5 ms,
  // about 20 seconds.
  for (int i = 0; i < 4000 && (*s)->loading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE((*s)->has_credentials());
  EXPECT_EQ((*s)->login_error(), "讀不到登入資料,請重新登入");
  const auto signin_lines = signin_log->copy();
  // The store and the sign-in share this log, so one line means that the failed read is reported
  // once between the two of them.
  ASSERT_EQ(signin_lines.size(), 1u);
  EXPECT_EQ(signin_lines[0].rfind("讀不到鑰匙圈:", 0), 0u) << signin_lines[0];
}

void without_a_service_reads_fail_and_writes_are_logged() {
  auto log = std::make_shared<test::LogRecord>();
  KeychainTokenStore store(kService, test::recording_log(log));
  const auto read = store.get();
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(read.error().message.empty());
  store.set("t");
  store.remove();
  // Three calls but one line: neither the failed get nor the remove logs anything here, only the
  // set does.
  const auto lines = log->copy();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("refresh token 存不進鑰匙圈:", 0), 0u) << lines[0];
}

// The inner tests, registered only inside the private session.
[[maybe_unused]] const bool kInnerRegistered = [] {
  // Runs while the executable's globals are initialised, before gtest starts its tests. The outer
  // process stops here, so the inner tests don't appear in its list.
  if (!inside_private_keyring()) return false;
  test::register_inner("KeyringInside", "StoreReadReplaceAndDelete", store_read_replace_and_delete);
  test::register_inner("KeyringInside", "ALockedKeyringFailsReadsAndWritesAndTheSignInShowsIt",
                       a_locked_keyring_fails_reads_and_writes);
  test::register_inner("KeyringWithoutService", "ReadsFailAndWritesAreLogged",
                       without_a_service_reads_fail_and_writes_are_logged);
  return true;
}();

// ----------------------------------------------------------------------------
// Outside: start the inner tests in each setup

struct SetupRow {
  const char* name;
  test::KeyringSetup setup;
  // Has to match the suite names given to register_inner above, or the child runs nothing.
  const char* filter;
};

TEST(KeychainTokenStore, AgainstARealSecretService) {
  const SetupRow rows[] = {
      {"gnome-keyring", test::KeyringSetup::keyring, "KeyringInside.*"},
      {"a bus without a keyring", test::KeyringSetup::bus_without_keyring, "KeyringWithoutService.*"},
      {"no bus at all", test::KeyringSetup::no_bus, "KeyringWithoutService.*"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = test::run_with_private_keyring(
        row.setup, {test::self_executable(), std::string("--gtest_filter=") + row.filter});
    // Checked before the exit code, so that a machine without the keyring programs isn't reported
    // as a failed inner test.
    if (run.exit_code == test::kKeyringMissing) TOVA_PEER_MISSING() << "no private Secret Service: " << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ]"), std::string::npos) << run.output;
    // gtest can exit with 0 and print a PASSED line even when the filter matches no test, so the
    // two checks above would not notice an empty run.
    EXPECT_EQ(run.output.find("Running 0 tests"), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace tova
