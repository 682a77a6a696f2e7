// The hall in the real shell: member1's program on the local stack, whose hall
// poll lists the street of rooms and the announcements of the page's one lobby
// fixture (the fake host serves the same), keys and clicks from the X server,
// and what reached the service read from the stack's request log. The stack
// keeps a new room starting for a minute, so the open form's wait lasts until
// the member cancels it. One program for the whole file, its cases in order.

#include <time.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tests/page_scene/page_window.h"
#include "app/tests/shell_program.h"
#include "app/tests/test_files.h"

namespace tova::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using page_scene::PageWindow;
using page_scene::PageWindowOptions;
using page_scene::text_of;
using shell_test::have_tool;
using shell_test::run_tool;
using shell_test::wait_for;
using test_files::read_file;

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SSZ", or none.
std::optional<time_t> utc_seconds(const std::string& text) {
  std::tm t{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&t);
}

std::string utc_text(time_t seconds) {
  std::tm t{};
  ::gmtime_r(&seconds, &t);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &t);
  return out;
}

// The lobby fixture as the stack serves it: its closing times moved to count
// from now, as the fake host moves them, and no card this member's own (the
// stack marks its own rooms; its listed cards are the same for every member).
json lobby_for_now() {
  json lobby = json::parse(read_file(LOBBY_FIXTURE), nullptr, false);
  if (!lobby.is_object()) return nullptr;
  const auto base = utc_seconds(lobby.value("base_time", ""));
  if (!base) return nullptr;
  const time_t shift = ::time(nullptr) - *base;
  for (auto& room : lobby["rooms"]) {
    room.erase("mine");
    if (!room["closes_at"].is_string()) continue;
    if (const auto at = utc_seconds(room["closes_at"].get<std::string>())) room["closes_at"] = utc_text(*at + shift);
  }
  return lobby;
}

class HallScene : public shell_test::ShellProgram {
 protected:
  static void SetUpTestSuite() {
    ShellProgram::SetUpTestSuite();
    if (!display_->why_not().empty()) return;
    folder_ = new fs::path(test_files::private_folder("hall-scene"));
    const json lobby = lobby_for_now();
    if (lobby.is_null()) {
      why_ = "the lobby fixture " + std::string(LOBBY_FIXTURE) + " has no readable base_time";
      return;
    }
    lobby_ = new json(lobby);
    const fs::path hall = *folder_ / "hall.json";
    std::ofstream(hall) << lobby.dump();
    stack_ = new local_stack::StackChild(TOVA_LOCAL_STACK,
                                         {"--idle", "3600", "--starting", "60", "--hall", hall.string()});
    if (!stack_->why_not().empty()) return;
    PageWindowOptions options;
    options.member = 1;
    options.api = stack_->api();
    member1_ = new PageWindow(*display_, std::move(options));
  }
  static void TearDownTestSuite() {
    if (member1_ != nullptr) {
      const test::GuiRun end = member1_->quit();
      EXPECT_TRUE(end.finished && end.exit_code == 0) << end.output;
    }
    delete member1_;
    member1_ = nullptr;
    delete stack_;
    stack_ = nullptr;
    delete lobby_;
    lobby_ = nullptr;
    if (folder_ != nullptr) {
      std::error_code ignored;
      fs::remove_all(*folder_, ignored);
    }
    delete folder_;
    folder_ = nullptr;
    ShellProgram::TearDownTestSuite();
  }

  void SetUp() override {
    ShellProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (window_manager_ < 0) TOVA_PEER_MISSING() << "openbox is needed to click in the window";
    for (const char* tool : {"xdotool", "import"}) {
      if (!have_tool(tool)) TOVA_PEER_MISSING() << tool << " is not installed";
    }
    ASSERT_EQ(why_, "");
    ASSERT_EQ(stack_->why_not(), "");
    ASSERT_EQ(member1_->why_not(), "");
    ASSERT_TRUE(member1_->wait_ready()) << member1_->diagnostics();
    ASSERT_TRUE(page().wait_until("(document.getElementById(\"hall\")?.getClientRects().length ?? 0) > 0 && "
                                  "document.getElementById(\"boot-screen\").hidden", 60s))
        << page().diagnostics();
  }

  static PageWindow& page() { return *member1_; }

  // The engine's own state, the parts named.
  static json engine(const std::vector<std::string>& parts) {
    const auto answer = page().ask("window.__tvEngine(..." + json(parts).dump() + ")");
    if (!answer || !answer.value->is_string()) return nullptr;
    return json::parse(answer.value->get<std::string>(), nullptr, false);
  }

  // The first request the service was sent with `method` and a target that
  // starts with `target`, once it came.
  static std::optional<json> request(const std::string& method, const std::string& target) {
    std::optional<json> found;
    (void)wait_for([&] {
      for (const auto& r : stack_->requests()) {
        if (r.value("method", "") == method && r.value("target", "").rfind(target, 0) == 0) {
          found = r;
          return true;
        }
      }
      return false;
    }, 30s);
    return found;
  }

  // Keeps a screenshot and says where, for a look.
  static void screenshot(const std::string& name) {
    const auto shot = page().keep_painted_screenshot(name);
    EXPECT_TRUE(shot) << name;
    if (shot) std::cout << "[ screenshot ] " << shot->string() << "\n";
  }

  static inline fs::path* folder_ = nullptr;
  static inline json* lobby_ = nullptr;
  static inline std::string why_;
  static inline local_stack::StackChild* stack_ = nullptr;
  static inline PageWindow* member1_ = nullptr;
};

// The service's street of rooms as paged cards, the announcement running
// across its bar, and who the member is and what their audio is.
TEST_F(HallScene, TheHallShowsTheServicesRoomsTheAnnouncementAndTheMember) {
  ASSERT_EQ((*lobby_)["rooms"].size(), 25u);
  EXPECT_TRUE(page().wait_until(text_of(".hall-total") + " === \"共 25 間\"", 60s))
      << page().ask(text_of(".hall-total")).value.value_or(nullptr) << stack_->logs();
  // The first page's cards, the fixture's first rooms in its order.
  const auto first = page().ask(
      "Array.from(document.querySelectorAll(\".hall-list .hall-card\"), (c) => Number(c.dataset.id)).slice(0, 3)");
  ASSERT_TRUE(first) << first.error.value_or("no answer");
  EXPECT_EQ(*first.value, json::array({101, 102, 103}));

  // The marquee moves: its offset changes between two reads.
  const std::string offset = "(document.querySelector(\".announce-bar .announce-text\")?.style.transform ?? \"\")";
  ASSERT_TRUE(page().wait_until("!document.querySelector(\".announce-bar\").hidden && (" + offset + ") !== \"\""))
      << page().diagnostics();
  const auto before = page().ask(offset);
  ASSERT_TRUE(before) << before.error.value_or("no answer");
  EXPECT_TRUE(page().wait_until("(" + offset + ") !== " + before.value->dump(), 10s)) << *before.value;
  const auto shown = page().ask(text_of(".announce-bar .announce-text"));
  ASSERT_TRUE(shown);
  std::vector<std::string> texts;
  for (const auto& a : (*lobby_)["announcements"]) texts.push_back(a.value("text", ""));
  EXPECT_NE(std::find(texts.begin(), texts.end(), shown.value->get<std::string>()), texts.end()) << *shown.value;

  // The member's name as the service has it, and the device line from the
  // engine's own device and backend.
  EXPECT_TRUE(page().wait_until(text_of(".hall-name") + " === \"member1\""))
      << page().ask(text_of(".hall-name")).value.value_or(nullptr);
  const json audio = engine({"device", "audio"});
  ASSERT_TRUE(audio.is_object() && audio["device"].is_string()) << audio;
  std::string head = audio["device"].get<std::string>();
  if (audio["audio"].is_object() && audio["audio"]["backend"].is_string()) {
    head = audio["audio"]["backend"].get<std::string>() + " · " + head;
  }
  EXPECT_TRUE(page().wait_until(text_of(".hall-device") + "?.startsWith(" + json(head + " · ").dump() + ")"))
      << page().ask(text_of(".hall-device")).value.value_or(nullptr) << " / " << audio;
  screenshot("hall_scene_25_rooms");
}

// The instrument picker: a click on 鍵盤 reaches the engine's look and the
// hall's instrument line.
TEST_F(HallScene, PickingTheKeyboardChangesTheEnginesLookAndTheHall) {
  ASSERT_TRUE(page().click("[data-hall=\"instrument\"]")) << page().diagnostics();
  ASSERT_TRUE(page().wait_until("!document.querySelector(\".hall-picker\").hidden")) << page().diagnostics();
  // On screen and on top: what stands at its middle is the menu's own.
  const auto seen = page().ask(
      "(() => { const m = document.querySelector(\".hall-picker\"); const r = m.getBoundingClientRect();"
      " const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
      " return {rect: [r.left, r.top, r.width, r.height].map(Math.round), window: [innerWidth, innerHeight],"
      " onTop: m.contains(top), items: m.querySelectorAll(\"[data-hall=instrument-pick]\").length}; })()");
  ASSERT_TRUE(seen) << seen.error.value_or("no answer");
  EXPECT_EQ((*seen.value)["onTop"], true) << *seen.value;
  screenshot("hall_scene_picker");
  // A new development account has no look yet (null): the page draws its default.
  const json before = engine({"look"});
  ASSERT_TRUE(before.is_object()) << before;
  EXPECT_EQ(("," + before["look"].dump() + ",").find(",i=k,"), std::string::npos) << before;
  ASSERT_TRUE(page().click("[data-hall=\"instrument-pick\"][data-instrument=\"k\"]")) << page().diagnostics();

  std::string look;
  EXPECT_TRUE(wait_for([&] {
    const json now = engine({"look"});
    look = now.is_object() && now["look"].is_string() ? now["look"].get<std::string>() : "";
    return ("," + look + ",").find(",i=k,") != std::string::npos;
  }, 30s)) << "before " << before << ", now " << look;
  EXPECT_TRUE(page().wait_until(text_of(".hall-inst .hall-instrument-name") + " === \"鍵盤\""))
      << page().ask(text_of(".hall-inst .hall-instrument-name")).value.value_or(nullptr);
  EXPECT_TRUE(page().wait_until("document.querySelector(\".hall-picker\").hidden"));
}

// The set-up dialog on the null device: the tab opens it on the canvas, its
// input row names the engine's one device, the quiet tone on input 1 lights
// that meter, a real click on 重新偵測 reaches the engine, which takes it and
// sends nothing until a click on input 1's button chooses it again.
TEST_F(HallScene, TheSetupTabOpensTheDialogOnTheNullDeviceAndRedetectIsTaken) {
  const auto look = [] { return page().inspect()["panel"]; };
  ASSERT_TRUE(page().click("[data-hall=\"setup\"]")) << page().diagnostics();
  const std::string panel = "JSON.parse(window.__tvInspect()).panel";
  EXPECT_TRUE(page().wait_until(panel + "?.kind === \"setup\"")) << look();
  EXPECT_TRUE(page().wait_until(panel + "?.input === \"Null\"", 30s)) << look();
  EXPECT_TRUE(page().wait_until(panel + "?.meter1 > 0", 30s)) << look() << page().inspect()["routes"];
  screenshot("hall_scene_setup");

  const json at = look()["points"]["redetect"];
  ASSERT_TRUE(at.is_array() && at.size() == 2) << look();
  const std::string id = page().window_id();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "mousemove", "--window", id, "--sync",
                                             std::to_string(at[0].get<int>()), std::to_string(at[1].get<int>()),
                                             "click", "1"}));
  const std::string taken =
      "JSON.parse(window.__tvInspect()).routes.some((r) => r.path === \"/api/input\" && r.body.channel === null "
      "&& r.ok)";
  EXPECT_TRUE(page().wait_until(taken, 30s)) << page().inspect()["routes"];
  // The engine went back to detecting: nothing is sent until a channel is chosen.
  const auto sent_now = [](const json& channels) {
    return [channels] {
      const json now = engine({"inputs"});
      return now.is_object() && now["inputs"] == channels;
    };
  };
  EXPECT_TRUE(wait_for(sent_now(json::array()), 30s)) << engine({"inputs"});
  // The page heard it too: a press on a channel it still saw sent would take
  // that channel away (the only one stays) rather than choose it.
  EXPECT_TRUE(page().wait_until("JSON.stringify(" + panel + "?.sent) === \"[]\"", 30s)) << look();
  // A click on input 1's button sends it again.
  const json one = look()["points"]["in1"];
  ASSERT_TRUE(one.is_array() && one.size() == 2) << look();
  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "mousemove", "--window", id, "--sync",
                                             std::to_string(one[0].get<int>()), std::to_string(one[1].get<int>()),
                                             "click", "1"}));
  EXPECT_TRUE(wait_for(sent_now(json::array({1})), 30s)) << engine({"inputs"});

  ASSERT_TRUE(page().press("Escape"));
  EXPECT_TRUE(page().wait_until(panel + " === null")) << look();
}

// The open form as the member fills it in, what the service was asked, the
// wait while it prepares the room, and Escape cancelling it there.
TEST_F(HallScene, OpeningARoomSendsTheFormAndEscapeCancelsItWhileItStarts) {
  const std::string dialog = "document.querySelector(\".hall-dialog-layer[data-dialog=\\\"open\\\"]\")";
  ASSERT_TRUE(page().click("[data-hall=\"open\"]")) << page().diagnostics();
  ASSERT_TRUE(page().wait_until(dialog + "?.hidden === false")) << page().diagnostics();
  for (const char* pick : {".hall-pick-capacity[data-pick=\"3\"]", ".hall-pick-public[data-pick=\"0\"]",
                           ".hall-pick-region[data-pick=\"2\"]"}) {
    ASSERT_TRUE(page().click(pick)) << pick;
    EXPECT_TRUE(page().wait_until("document.querySelector(" + json(pick).dump() +
                                  ").getAttribute(\"aria-checked\") === \"true\""))
        << pick;
  }
  ASSERT_TRUE(page().click(".hall-open-name"));
  ASSERT_TRUE(page().wait_until("document.activeElement?.classList.contains(\"hall-open-name\")"));
  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "type", "--delay", "20", "Friday Jam"}));
  ASSERT_TRUE(page().wait_until("document.querySelector(\".hall-open-name\").value === \"Friday Jam\""))
      << page().ask("document.querySelector(\".hall-open-name\").value").value.value_or(nullptr);
  EXPECT_TRUE(page().wait_until(text_of(".hall-open-summary") + " === \"3 人 · 2 小時 · 私人 · 東京\""))
      << page().ask(text_of(".hall-open-summary")).value.value_or(nullptr);
  screenshot("hall_scene_open_form");

  ASSERT_TRUE(page().click(".hall-open-go")) << page().diagnostics();
  const auto posted = request("POST", "/v1/rooms");
  ASSERT_TRUE(posted) << stack_->logs();
  EXPECT_EQ((*posted)["account"], "member1");
  const json& body = (*posted)["body"];
  EXPECT_EQ(body.value("capacity", json()), 3) << body;
  EXPECT_EQ(body.value("minutes", json()), 120) << body;
  EXPECT_EQ(body.value("name", json()), "Friday Jam") << body;
  EXPECT_EQ(body.value("public", json()), false) << body;
  EXPECT_EQ(body.value("region", json()), "tokyo") << body;
  EXPECT_TRUE(body.value("theme_id", json()).is_string() && body["theme_id"].get<std::string>().rfind("theme.", 0) == 0)
      << body;

  // The service says "starting": the preparation scene takes the form's place
  // and its bar moves with the engine's seconds.
  const std::string open_box = dialog + ".querySelector(\"[data-mode]\")";
  ASSERT_TRUE(page().wait_until(open_box + ".dataset.mode === \"scene\" && !" + open_box +
                                ".querySelector(\".hall-open-scene\").hidden"))
      << page().diagnostics();
  const std::string bar = "parseFloat(document.querySelector(\".prep-progress-fill\").style.width || \"0\")";
  ASSERT_TRUE(page().wait_until(bar + " > 0")) << page().diagnostics();
  const auto counted = page().ask(bar);
  ASSERT_TRUE(counted);
  EXPECT_TRUE(page().wait_until(bar + " > " + counted.value->dump(), 10s)) << *counted.value;
  EXPECT_EQ(page().ask(text_of(".prep-invite-code")).value.value_or(nullptr).is_string(), true);
  screenshot("hall_scene_wait");
  const json opening = engine({"opening"});
  EXPECT_TRUE(opening.is_object() && opening["opening"].is_object()) << opening;

  // Escape while it starts: the engine deletes the room at the service, and
  // the form stays open for another try, with no error.
  ASSERT_TRUE(page().press("Escape"));
  const auto deleted = request("DELETE", "/v1/rooms/");
  ASSERT_TRUE(deleted) << stack_->logs();
  EXPECT_EQ((*deleted)["account"], "member1");
  EXPECT_EQ((*deleted)["status"], 204) << *deleted;
  EXPECT_TRUE(page().wait_until(open_box + ".dataset.mode === \"form\" && document.querySelector(\".hall-open-wait\").hidden"))
      << page().diagnostics();
  EXPECT_TRUE(wait_for([] { return engine({"opening"}).value("opening", json(1)).is_null(); }, 30s));
  const auto after = page().ask("[" + dialog + ".hidden, " + dialog + ".querySelector(\".hall-dialog-error\").hidden, " +
                                text_of(".hall-message-text") + "]");
  ASSERT_TRUE(after) << after.error.value_or("no answer");
  EXPECT_EQ(*after.value, json::array({false, true, ""})) << *after.value;
  const std::string log = read_file(page().engine_log());
  EXPECT_EQ(test_files::count_of(log, "頁面:畫"), 0u) << log;
  EXPECT_EQ(test_files::count_of(log, "頁面:大廳對話框"), 0u) << log;
}

}  // namespace
}  // namespace tova::app
