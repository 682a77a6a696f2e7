// A signed-out member's road into the hall, in the real program: production
// mode (no development account) on the service double, the Google sign-in on
// the identity double, the refresh token in a gnome-keyring of the program's
// own session bus, and a system browser registered in the test's desktop
// folders as the default handler of http and https. The test clicks
// "用 Google 登入" as a member does; the browser follows the address it was
// given; the page leaves the sign-in for the hall. A second start in the same
// folders signs in from the keyring alone, and closing the window ends the
// program cleanly.

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tests/page_scene/page_window.h"
#include "app/tests/shell_program.h"
#include "app/tests/test_files.h"
#include "tests/support/identity_double/identity_double.h"

namespace tova::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using page_scene::PageWindow;
using page_scene::PageWindowOptions;
using shell_test::have_tool;
using shell_test::run_tool;
using shell_test::wait_for;
using test_files::count_of;
using test_files::read_file;

const std::string kApiKey = "AIza-scene-key";
const std::string kClientId = "scene-client.apps.example";
const std::string kClientSecret = "scene-client-secret";

// The service as a signed-in member meets it before the hall: the account, its
// block list and the lobby's long poll (held a second when nothing changed, as
// the service holds it), and its page for a completed sign-in. Only the
// identity double's ID tokens are taken.
class SceneService {
 public:
  explicit SceneService(std::shared_ptr<test::IdentityDouble> idp) : idp_(std::move(idp)) {}

  std::optional<test::ScriptedReply> answer(const test::LoggedRequest& r) {
    // The service's web page a completed sign-in sends the browser to.
    if (r.method == "GET" && r.path == "/signed-in") {
      test::ScriptedReply page = test::ScriptedReply::json(200, "<!doctype html><title>Tova Lune</title>");
      page.content_type = "text/html";
      return page;
    }
    if (!signed_in(r)) {
      return test::ScriptedReply::json(401, R"({"error":"unauthorized","message":"請重新登入"})");
    }
    if (r.method == "GET" && r.path == "/v1/me") {
      return test::ScriptedReply::json(200, json{{"account_id", "acc-scene"},
                                                 {"badge", nullptr},
                                                 {"character", nullptr},
                                                 {"display_name", "Mei"},
                                                 {"flags", json::array()},
                                                 {"gm", false},
                                                 {"skin", json::array()}}
                                                .dump());
    }
    if (r.method == "GET" && r.path == "/v1/me/blocks") return test::ScriptedReply::json(200, R"({"accounts":[]})");
    if (r.method == "GET" && r.path == "/v1/events") {
      {
        std::unique_lock lock(mutex_);
        closed_.wait_for(lock, 1s, [&] { return closing_; });
      }
      return test::ScriptedReply::json(200, json{{"cursor", "1"},
                                                 {"rooms", {{"rooms", json::array()}}},
                                                 {"lobby_chat", {{"messages", json::array()}}}}
                                                .dump());
    }
    return std::nullopt;
  }

  // Held polls end at once, now and from now on.
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    closed_.notify_all();
  }

 private:
  bool signed_in(const test::LoggedRequest& r) const {
    const std::string header = r.header("authorization").value_or("");
    if (!header.starts_with("Bearer ")) return false;
    const std::string token = header.substr(7);
    for (const auto& t : idp_->sign_in_tokens()) {
      if (t == token) return true;
    }
    for (const auto& t : idp_->issued()) {
      if (t == token) return true;
    }
    return false;
  }

  std::shared_ptr<test::IdentityDouble> idp_;
  std::mutex mutex_;
  std::condition_variable closed_;
  bool closing_ = false;
};

class SignInScene : public shell_test::ShellProgram {
 protected:
  void SetUp() override {
    ShellProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (window_manager_ < 0) TOVA_PEER_MISSING() << "openbox is needed to click and close the window";
    for (const char* tool : {"gnome-keyring-daemon", "secret-tool", "dbus-send", "curl", "xdotool", "wmctrl", "import"}) {
      if (!have_tool(tool)) TOVA_PEER_MISSING() << tool << " is not installed";
    }
    idp_->expect_client(kClientId, kClientSecret);
    service_.set_responder([scene = scene_](const test::LoggedRequest& r) { return scene->answer(r); });

    folder_ = test_files::private_folder("signin-scene");
    // The member's desktop: our browser is the default for web addresses.
    fs::create_directories(folder_ / "data" / "applications");
    fs::create_directories(folder_ / "config");
    fs::create_directories(browser_record());
    write(folder_ / "data" / "applications" / "tova-scene-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Scene Browser\nExec=\"" PAGE_SCENE_DIR
          "/scene_browser.sh\" %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write(folder_ / "config" / "mimeapps.list",
          "[Default Applications]\nx-scheme-handler/https=tova-scene-browser.desktop\n"
          "x-scheme-handler/http=tova-scene-browser.desktop\n");
  }

  void TearDown() override {
    scene_->close();
    if (!folder_.empty() && !HasFailure()) {
      (void)wait_for([&] {
        std::error_code failed;
        fs::remove_all(folder_, failed);
        return !failed;
      }, 10s);
    }
    ShellProgram::TearDown();
  }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  fs::path browser_record() const { return folder_ / "browser"; }
  std::string signed_in_page() const { return service_.base_url() + "/signed-in"; }
  fs::path bus_file() const { return folder_ / "keyring-bus"; }

  // The real program in production mode, in the scene's folders, with its
  // keyring on its session bus.
  std::unique_ptr<PageWindow> start_program() {
    std::error_code ignored;
    fs::remove(bus_file(), ignored);
    fs::remove(bus_file().string() + ".failed", ignored);
    PageWindowOptions options;
    options.api = service_.base_url();
    options.folder = folder_;
    options.launcher = {PAGE_SCENE_DIR "/keyring_session.sh", bus_file().string()};
    options.environment = {
        "TOVALUNE_DEV_ACCOUNT=",
        "TOVALUNE_SIGNIN_BASE=" + idp_->base_url(),
        "TOVALUNE_FIREBASE_API_KEY=" + kApiKey,
        "TOVALUNE_GOOGLE_CLIENT_ID=" + kClientId,
        "TOVALUNE_GOOGLE_CLIENT_SECRET=" + kClientSecret,
        "TOVALUNE_SIGNED_IN_PAGE=" + signed_in_page(),
        "TOVA_SCENE_BROWSER_RECORD=" + browser_record().string(),
        // The page says it booted now; a boot that stalls fails in the test's
        // own waits, not in the shell's dialog.
        "TOVA_SHELL_HOST_WATCHDOG=600",
    };
    return std::make_unique<PageWindow>(*display_, std::move(options));
  }

  // Why the keyring wrapper gave up, when it did.
  std::string keyring_failure() const { return read_file(bus_file().string() + ".failed"); }

  // The refresh token the running program's keyring holds under the
  // program's identifier, through the Secret Service as any client reads it.
  std::string kept_refresh_token() const {
    const std::string bus = read_file(bus_file());
    const json conf = json::parse(read_file(APP_CONF_JSON), nullptr, false);
    if (bus.empty() || !conf.is_object()) return "";
    const auto found = run_tool(display_->display(), {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus, "secret-tool", "lookup",
                                                      "service", conf.value("identifier", ""), "account",
                                                      "firebase-refresh-token"});
    return found.value_or("");
  }

  // Every address the browser was given, in order, and what following each
  // gave ("<status> <last address> <curl's exit status>").
  std::vector<std::string> opened() const { return records("opened-"); }
  std::vector<std::string> followed() const { return records("followed-"); }
  std::vector<std::string> records(const std::string& prefix) const {
    std::vector<std::string> out;
    for (int n = 1;; ++n) {
      const fs::path path = browser_record() / (prefix + std::to_string(n));
      if (!fs::exists(path)) break;
      out.push_back(read_file(path));
    }
    return out;
  }

  // What the service was asked, for failure messages.
  std::string service_log() const {
    std::string out;
    for (const auto& r : service_.log()) {
      out += r.method + " " + r.target + " " + r.header("authorization").value_or("-").substr(0, 20) + "\n";
    }
    return out;
  }

  // The page's login poll: its last status and what the sign-in screen showed.
  static json sign_in_seen(PageWindow& page) {
    const auto answer = page.ask("window.__tvSignIn()");
    if (!answer || !answer.value->is_string()) return nullptr;
    return json::parse(answer.value->get<std::string>(), nullptr, false);
  }

  // The hall as far as it is built: start-up hid the boot screen and drew the
  // hall once, and nothing covers it. The hall's own checks replace the
  // placeholder's log line when the hall lands.
  static void expect_the_hall(PageWindow& page, const std::string& screenshot) {
    EXPECT_TRUE(page.wait_until("document.getElementById(\"boot-screen\").hidden")) << page.diagnostics();
    // The hall shows over the lobby, with the member's name in its toolbar.
    EXPECT_TRUE(page.wait_until(
        "document.body.classList.contains(\"hall\") && document.querySelector(\"#hall .hall-name\")?.textContent !== \"\""))
        << page.diagnostics();
    const auto covered = page.ask(
        "[\"signin\", \"startfail\", \"banned\"].filter((id) => document.getElementById(id)?.classList.contains(\"show\"))");
    ASSERT_TRUE(covered) << covered.error.value_or("no answer");
    EXPECT_EQ(*covered.value, json::array());
    EXPECT_TRUE(page.keep_screenshot(screenshot)) << screenshot;
  }

  std::shared_ptr<test::IdentityDouble> idp_ = std::make_shared<test::IdentityDouble>(kApiKey);
  std::shared_ptr<SceneService> scene_ = std::make_shared<SceneService>(idp_);
  fs::path folder_;
};

// The login poll read a status that answers `condition` (of `s`, the status).
std::string status_is(const std::string& condition) {
  return "(() => { const s = JSON.parse(window.__tvSignIn()).status; return s !== null && (" + condition + "); })()";
}

constexpr const char* kGoogleButton = "#signin .signin-google";

TEST_F(SignInScene, ASignedOutMemberSignsInThroughTheBrowserAndTheNextStartSkipsIt) {
  // The first start: nothing kept, so the page asks the member to sign in.
  auto first = start_program();
  // The program starts only once its keyring is there.
  if (!keyring_failure().empty()) TOVA_PEER_MISSING() << "no keyring on the program's bus: " << keyring_failure();
  ASSERT_EQ(first->why_not(), "");
  ASSERT_TRUE(first->wait_ready()) << first->diagnostics();
  ASSERT_TRUE(first->wait_until(status_is("s.mode === \"production\" && s.signed_in === false && !s.waiting_storage")))
      << sign_in_seen(*first) << first->diagnostics() << read_file(first->engine_log());
  ASSERT_TRUE(first->wait_until("JSON.parse(window.__tvSignIn()).shown.includes(\"google\")")) << sign_in_seen(*first);
  EXPECT_TRUE(first->wait_until("document.getElementById(\"boot-screen\").hidden")) << first->diagnostics();
  const auto shot = first->keep_screenshot("signin_scene_signin");
  ASSERT_TRUE(shot);
  // The screen's box on the page's dark ground, where the boot screen stood.
  const auto inside = first->point_of("#signin .signin-box", "r.left + 8", "r.top + 8");
  ASSERT_TRUE(inside);
  for (const auto& [where, expected_ground] : {std::pair{*inside, false}, std::pair{std::pair{20, 20}, true}}) {
    const auto pixel = run_tool(display_->display(), {"convert", shot->string(), "-format",
                                                      "%[hex:p{" + std::to_string(where.first) + "," +
                                                          std::to_string(where.second) + "}]",
                                                      "info:"});
    ASSERT_TRUE(pixel);
    EXPECT_EQ(pixel->substr(0, 6) == "1B1B22", expected_ground) << where.first << "," << where.second << " " << *pixel;
  }
  EXPECT_TRUE(idp_->authorizations().empty());

  // The member's click: the engine starts the sign-in, the shell hands its
  // address to the desktop's browser, which follows it through the identity
  // double back to the program.
  ASSERT_TRUE(first->click(kGoogleButton)) << first->diagnostics();
  ASSERT_TRUE(wait_for([&] { return followed().size() == 1; })) << first->diagnostics() << read_file(first->engine_log());
  const auto given = opened();
  ASSERT_EQ(given.size(), 1u);
  // One argument, the identity double's address the engine made.
  EXPECT_EQ(given[0].substr(0, given[0].find('\n')), "1") << given[0];
  const std::string address = given[0].substr(given[0].find('\n') + 1);
  EXPECT_TRUE(address.starts_with(idp_->base_url() + "/auth?")) << address;
  ASSERT_EQ(idp_->authorizations().size(), 1u);
  EXPECT_EQ(idp_->authorizations()[0].client_id, kClientId);
  // The browser came back to the program's loopback listener, which sent it
  // on to the signed-in page: the sign-in completed (a failed one ends on the
  // listener's own page).
  EXPECT_EQ(followed().at(0), "200 " + signed_in_page() + " 0");
  EXPECT_EQ(service_.count("GET", "/signed-in"), 1u);

  // Signed in: the screen goes, nothing failed, the hall is there and the page
  // booted once.
  ASSERT_TRUE(first->wait_until(status_is("s.signed_in === true")))
      << sign_in_seen(*first) << first->diagnostics() << read_file(first->engine_log()) << service_log();
  const json status = sign_in_seen(*first)["status"];
  EXPECT_TRUE(status["error"].is_null() || status["error"] == "") << status;
  expect_the_hall(*first, "signin_scene_hall");
  const auto errors = first->ask("window.__tvBoot.errors");
  ASSERT_TRUE(errors);
  EXPECT_EQ(*errors.value, json::array());
  // The refresh token is in the keyring; the account was fetched with the
  // identity service's ID token.
  EXPECT_TRUE(wait_for([&] { return kept_refresh_token() == "fb-refresh-1"; })) << kept_refresh_token();
  EXPECT_TRUE(wait_for([&] { return service_.count("GET", "/v1/me") >= 1; })) << service_log();
  const test::GuiRun first_end = first->quit();
  EXPECT_TRUE(first_end.finished && first_end.exit_code == 0) << first_end.output;
  const std::string first_log = read_file(first->engine_log());
  EXPECT_EQ(count_of(first_log, "頁面開好了("), 1u) << first_log;
  for (const char* failure : {"頁面開機失敗(", "頁面:頁面錯誤", "頁面:沒有接住的錯誤", "存不進鑰匙圈", "開不起來"}) {
    EXPECT_EQ(count_of(first_log, failure), 0u) << failure << "\n" << first_log;
  }
  // Nothing secret in the log: the address's code, the tokens, the keys.
  for (const std::string& secret : {std::string("4/code-"), std::string("4%2Fcode-"), std::string("google-id-"),
                                    std::string("fb-id-"), std::string("fb-refresh-"), kApiKey, kClientSecret}) {
    EXPECT_EQ(count_of(first_log + first_end.output, secret), 0u) << secret;
  }
  first.reset();

  // The second start: the keyring's token signs the member in; the button to
  // sign in never shows, the browser is not asked again, straight to the hall.
  const std::size_t refreshes_before = idp_->refreshes().size();
  auto second = start_program();
  ASSERT_EQ(second->why_not(), "") << keyring_failure();
  ASSERT_EQ(keyring_failure(), "");
  ASSERT_TRUE(second->wait_ready()) << second->diagnostics();
  ASSERT_TRUE(second->wait_until(status_is("s.mode === \"production\" && s.signed_in === true")))
      << sign_in_seen(*second) << second->diagnostics() << read_file(second->engine_log()) << service_log();
  expect_the_hall(*second, "signin_scene_second_start");
  const json shown = sign_in_seen(*second)["shown"];
  ASSERT_TRUE(shown.is_array()) << shown;
  EXPECT_EQ(std::find(shown.begin(), shown.end(), "google"), shown.end()) << shown;
  EXPECT_GT(idp_->refreshes().size(), refreshes_before);
  EXPECT_EQ(idp_->authorizations().size(), 1u);
  EXPECT_EQ(opened().size(), 1u);

  // Closing the window, as the member does, ends the program cleanly.
  const std::string id = second->window_id();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(run_tool(display_->display(), {"wmctrl", "-i", "-c", id}));
  const test::GuiRun second_end = second->wait_end();
  EXPECT_TRUE(second_end.finished) << second_end.output;
  EXPECT_EQ(second_end.exit_code, 0) << second_end.output;
  // Each run starts its own log.
  const std::string second_log = read_file(second->engine_log());
  EXPECT_EQ(count_of(second_log, "頁面開好了("), 1u) << second_log;
  EXPECT_EQ(count_of(second_log, "引擎結束"), 1u) << second_log;
}

}  // namespace
}  // namespace tova::app
