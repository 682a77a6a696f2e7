// Two members meet in a room, in the real shell: member1's and member2's
// programs on one local stack, as scripts/run and scripts/run --second start
// them, keys and clicks from the X server. member1 opens a private room, reads
// its code off the preparation scene; member2 types the code, enters unmuted,
// and each window's world then holds the other's figure where it stands; a
// walk of two cells in one window reaches the other, drawn on its canvas. Each
// member plays on a JACK dummy server of its own (no PulseAudio), with the
// device and input 1 in its settings; a jack_ear per server plays the member's
// tone into input 1 and taps the output, where each hears the other's tone.
// One case, in order: each step needs the one before.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tests/page_scene/page_window.h"
#include "app/tests/shell_program.h"
#include "app/tests/test_files.h"
#include "tests/support/audio_servers/audio_servers.h"
#include "tests/support/jack_tone/jack_ear.h"

namespace tova::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using page_scene::PageWindow;
using page_scene::PageWindowOptions;
using page_scene::text_of;
using shell_test::have_tool;
using shell_test::run_tool;
using shell_test::wait_for;
using test_files::read_file;

std::string on_screen(const std::string& selector) {
  return "((document.querySelector(" + json(selector).dump() + ")?.getClientRects().length ?? 0) > 0)";
}

class RoomScene : public shell_test::ShellProgram {
 protected:
  static void SetUpTestSuite() {
    ShellProgram::SetUpTestSuite();
    if (!display_->why_not().empty()) return;
    // A new room starts for a few seconds: long enough to read its code off
    // the preparation scene, short enough for a quick scene.
    stack_ = new local_stack::StackChild(TOVA_LOCAL_STACK, {"--idle", "3600", "--starting", "4"});
    if (!stack_->why_not().empty()) return;
    for (test::JackDummyServer** jack : {&jack1_, &jack2_}) {
      *jack = new test::JackDummyServer(48000, 64);
      if (!(*jack)->why_not().empty()) return;
    }
    for (int member : {1, 2}) {
      const test::JackDummyServer& jack = member == 1 ? *jack1_ : *jack2_;
      PageWindowOptions options;
      options.member = member;
      options.api = stack_->api();
      options.args = {};
      options.environment = {"JACK_DEFAULT_SERVER=" + jack.name(),
                             // JACK only: a PulseAudio server of the machine would be taken first.
                             "PULSE_SERVER=unix:/nonexistent/room-scene-no-pulse"};
      options.settings_json = json{{"name", "member" + std::to_string(member)},
                                   {"device", "system"},
                                   {"input", {{"device", "system"}, {"channels", {1}}}},
                                   {"mic_opened", true}}
                                  .dump();
      (member == 1 ? member1_ : member2_) = new PageWindow(*display_, std::move(options));
    }
  }
  static void TearDownTestSuite() {
    for (PageWindow** window : {&member1_, &member2_}) {
      delete *window;
      *window = nullptr;
    }
    for (test::JackDummyServer** jack : {&jack2_, &jack1_}) {
      delete *jack;
      *jack = nullptr;
    }
    delete stack_;
    stack_ = nullptr;
    ShellProgram::TearDownTestSuite();
  }

  void SetUp() override {
    ShellProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (window_manager_ < 0) TOVA_PEER_MISSING() << "openbox is needed to click in the windows";
    for (const char* tool : {"xdotool", "wmctrl", "import"}) {
      if (!have_tool(tool)) TOVA_PEER_MISSING() << tool << " is not installed";
    }
    ASSERT_EQ(stack_->why_not(), "");
    for (const test::JackDummyServer* jack : {jack1_, jack2_}) {
      if (jack == nullptr || !jack->why_not().empty()) {
        TOVA_PEER_MISSING() << "no JACK server for the members: " << (jack ? jack->why_not() : "the other did not start");
      }
    }
    for (PageWindow* window : {member1_, member2_}) {
      ASSERT_EQ(window->why_not(), "");
      ASSERT_TRUE(window->wait_ready()) << window->diagnostics();
      ASSERT_TRUE(window->wait_until(on_screen("#hall") + " && document.getElementById(\"boot-screen\").hidden", 60s))
          << window->diagnostics();
    }
  }

  // The world as the page holds it: {mode, player: {name, x, y, moving}, others: [...]}.
  static json world(PageWindow& page) {
    const auto answer = page.ask("window.__tvWorld()");
    if (!answer || !answer.value->is_string()) return nullptr;
    return json::parse(answer.value->get<std::string>(), nullptr, false);
  }

  // The figure named `name` in `page`'s world (the own one or another's), once
  // it stands still at a cell `where` accepts; the world last read otherwise.
  template <typename Where>
  static std::pair<std::optional<json>, json> standing(PageWindow& page, const std::string& name, Where where,
                                                       std::chrono::seconds limit = 30s) {
    std::optional<json> found;
    json last;
    (void)wait_for([&] {
      last = world(page);
      if (!last.is_object()) return false;
      std::vector<json> all;
      if (last["player"].is_object()) all.push_back(last["player"]);
      for (const auto& o : last["others"]) all.push_back(o);
      for (const auto& c : all) {
        if (c.value("name", "") != name || c.value("moving", true) || !where(c)) continue;
        found = c;
        return true;
      }
      return false;
    }, limit);
    return {found, last};
  }

  // What a member saw when a step did not come: a screenshot, the hall's
  // message and the engine's own room state.
  static std::string seen(PageWindow& page, const std::string& name) {
    screenshot(page, name);
    const auto message = page.ask(text_of(".hall-message-text"));
    const auto state = page.ask("window.__tvEngine(\"room_state\", \"opening\", \"join\")");
    return "\nmessage " + message.value.value_or(nullptr).dump() + "\nengine " + state.value.value_or(nullptr).dump() +
           "\nworld " + world(page).dump() + "\n";
  }

  // The window is raised first: the other member's window may stand over it.
  static void screenshot(PageWindow& page, const std::string& name) {
    const auto shot = page.keep_painted_screenshot(name);
    EXPECT_TRUE(shot) << name;
    if (shot) std::cout << "[ screenshot ] " << shot->string() << "\n";
  }

  // The mean colours of a cell as `page`'s canvas last drew it (an 8 × 8 grid).
  static json cell_pixels(PageWindow& page, int x, int y) {
    const auto answer = page.ask("window.__tvCellPixels(" + std::to_string(x) + ", " + std::to_string(y) + ")");
    if (!answer || !answer.value->is_string()) return nullptr;
    return json::parse(answer.value->get<std::string>(), nullptr, false);
  }

  // How many of the grid's squares differ between two looks at a cell.
  static int squares_apart(const json& one, const json& other) {
    if (!one.is_array() || !other.is_array() || one.size() != other.size()) return -1;
    int apart = 0;
    for (std::size_t i = 0; i < one.size(); ++i) {
      int most = 0;
      for (std::size_t c = 0; c < 3; ++c) most = std::max(most, std::abs(one[i][c].get<int>() - other[i][c].get<int>()));
      if (most > 24) ++apart;
    }
    return apart;
  }

  // What `ear` hears, once it is `hz` (within 2 %) above -60 dBFS, waiting up
  // to a minute; the last reading otherwise.
  static std::pair<bool, std::string> hears(test::JackEar& ear, double hz) {
    std::optional<test::JackEar::Reading> heard;
    const bool ok = wait_for([&] {
      heard = ear.latest();
      return heard && std::abs(heard->tone.hz - hz) <= 0.02 * hz && heard->tone.db > -60.0;
    }, 60s);
    return {ok, heard ? test::tone_text(heard->tone) + (heard->tapped ? "" : " (not tapped)") +
                            ", the tone into " + std::to_string(heard->inputs) + " input(s)"
                      : "nothing: " + ear.trouble()};
  }

  static inline local_stack::StackChild* stack_ = nullptr;
  static inline test::JackDummyServer* jack1_ = nullptr;
  static inline test::JackDummyServer* jack2_ = nullptr;
  static inline PageWindow* member1_ = nullptr;
  static inline PageWindow* member2_ = nullptr;
};

TEST_F(RoomScene, TwoMembersMeetInAPrivateRoomAndSeeEachOtherWalk) {
  PageWindow& a = *member1_;
  PageWindow& b = *member2_;
  // Each member's instrument: 440 Hz into member1's input 1, 660 Hz into
  // member2's; the taps on their outputs.
  test::JackEar ear1(TOVA_JACK_EAR, jack1_->name(), 440.0, -20.0);
  test::JackEar ear2(TOVA_JACK_EAR, jack2_->name(), 660.0, -20.0);
  ASSERT_TRUE(ear1.started() && ear2.started());

  // A newcomer's tips stand over the hall's buttons: each member closes them.
  for (PageWindow* page : {&a, &b}) {
    for (const std::string tip : {"#help-tip", "#wardrobe-tip"}) {
      // The second shows once the first is closed.
      if (!page->wait_until(on_screen(tip), 2s)) continue;
      ASSERT_TRUE(page->click(tip + " .hall-tip-close"));
      ASSERT_TRUE(page->wait_until("!" + on_screen(tip))) << tip;
    }
  }

  // member1 opens a private room; the preparation scene shows its code.
  ASSERT_TRUE(a.click("[data-hall=\"open\"]")) << a.diagnostics();
  ASSERT_TRUE(a.wait_until(on_screen(".hall-pick-public[data-pick=\"0\"]"))) << a.diagnostics();
  ASSERT_TRUE(a.click(".hall-pick-public[data-pick=\"0\"]"));
  ASSERT_TRUE(a.wait_until("document.querySelector(\".hall-pick-public[data-pick=\\\"0\\\"]\")"
                           ".getAttribute(\"aria-checked\") === \"true\""));
  ASSERT_TRUE(a.click(".hall-open-go")) << a.diagnostics();
  const std::string code_text = text_of(".prep-invite-code");
  ASSERT_TRUE(a.wait_until(on_screen(".prep-invite-code") + " && /^[A-Z0-9]{6}$/.test(" + code_text + " ?? \"\")", 30s))
      << a.ask(code_text).value.value_or(nullptr) << a.diagnostics();
  const auto code_answer = a.ask(code_text);
  ASSERT_TRUE(code_answer && code_answer.value->is_string());
  const std::string code = code_answer.value->get<std::string>();
  screenshot(a, "room_scene_prep_member1");

  // The room opens and member1 stands in it.
  ASSERT_TRUE(a.wait_until("JSON.parse(window.__tvInspect()).scene === \"room\"", 60s))
      << a.inspect() << seen(a, "room_scene_failed_member1") << stack_->logs();
  const auto [a_in, a_world] = standing(a, "member1", [](const json&) { return true; });
  ASSERT_TRUE(a_in) << a_world;

  // member2 types the code, clears the mute option and enters.
  ASSERT_TRUE(b.click("[data-hall=\"join\"]")) << b.diagnostics();
  ASSERT_TRUE(b.wait_until(on_screen(".hall-dialog-layer[data-dialog=\"join\"] .entry-code"))) << b.diagnostics();
  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "type", "--delay", "30", code}));
  ASSERT_TRUE(b.wait_until("Array.from(document.querySelectorAll(\".hall-dialog-layer[data-dialog=\\\"join\\\"] "
                           ".entry-code-box\"), (e) => e.textContent).join(\"\") === " + json(code).dump()))
      << code << b.diagnostics();
  ASSERT_TRUE(b.click(".hall-dialog-layer[data-dialog=\"join\"] [data-hall=\"do-join\"]"));
  const std::string entry = ".hall-dialog-layer[data-dialog=\"entry\"]";
  ASSERT_TRUE(b.wait_until(on_screen(entry + " .entry-mute"), 30s)) << b.diagnostics() << stack_->logs();
  if (b.ask("document.querySelector(" + json(entry + " .entry-mute").dump() + ").checked").value == json(true)) {
    ASSERT_TRUE(b.click(entry + " .entry-mute"));
  }
  ASSERT_TRUE(b.wait_until("!document.querySelector(" + json(entry + " .entry-mute").dump() + ").checked"));
  screenshot(b, "room_scene_entry_member2");
  // Enter, as the dialog's hint offers: the audio block's lines come and go as
  // the engine finds the input, moving the button under a pointer aimed at it.
  ASSERT_TRUE(b.press("Return"));
  ASSERT_TRUE(b.wait_until("JSON.parse(window.__tvInspect()).scene === \"room\"", 60s))
      << b.inspect() << seen(b, "room_scene_failed_member2") << stack_->logs();

  // Each world holds the other's figure where that member stands.
  const auto [b_in, b_world] = standing(b, "member2", [](const json&) { return true; });
  ASSERT_TRUE(b_in) << b_world;
  const int bx = (*b_in)["x"], by = (*b_in)["y"];
  const auto same_cell = [](int x, int y) { return [x, y](const json& c) { return c["x"] == x && c["y"] == y; }; };
  const auto [b_seen, a_now] = standing(a, "member2", same_cell(bx, by));
  EXPECT_TRUE(b_seen) << "member2 at " << bx << "," << by << "; member1's world " << a_now;
  const int ax = (*a_in)["x"], ay = (*a_in)["y"];
  const auto [a_seen, b_now] = standing(b, "member1", same_cell(ax, ay));
  EXPECT_TRUE(a_seen) << "member1 at " << ax << "," << ay << "; member2's world " << b_now;
  std::cout << "member1 stands at " << ax << "," << ay << ", member2 at " << bx << "," << by << "\n";
  // The one who came second appeared on a cell of its own.
  EXPECT_FALSE(ax == bx && ay == by) << "both at " << ax << "," << ay;
  screenshot(a, "room_scene_member1_sees_member2");
  screenshot(b, "room_scene_member2_sees_member1");

  // Both sidebars count the two members against the room's capacity, and
  // their clocks count down from the time the stack gave the room.
  const auto room_state = a.ask("window.__tvEngine(\"room_state\")");
  ASSERT_TRUE(room_state && room_state.value->is_string()) << a.inspect();
  const json room = json::parse(room_state.value->get<std::string>(), nullptr, false)["room_state"];
  ASSERT_TRUE(room.is_object() && room["capacity"].is_number_integer()) << room;
  const std::string band_title = "團員 2/" + std::to_string(room["capacity"].get<int>());
  for (PageWindow* page : {&a, &b}) {
    const std::string look = "JSON.parse(window.__tvSidebar())";
    EXPECT_TRUE(page->wait_until(look + ".band?.title === " + json(band_title).dump(), 10s))
        << page->ask("window.__tvSidebar()").value.value_or(nullptr);
    const auto first = page->ask(look + ".clock");
    ASSERT_TRUE(first && first.value->is_string()) << page->ask("window.__tvSidebar()").value.value_or(nullptr);
    const std::string clock = first.value->get<std::string>();
    EXPECT_TRUE(clock.size() == 8 && clock != "--:--:--" && clock != "00:00:00") << clock;
    // Zero-padded hours, minutes and seconds compare as text.
    EXPECT_TRUE(page->wait_until("(" + look + ".clock) < " + json(clock).dump(), 5s))
        << clock << " / " << page->ask("window.__tvSidebar()").value.value_or(nullptr);
  }

  // Each hears the other's instrument.
  for (const auto& [who, ear, hz, page] : {std::tuple{"member1", &ear1, 660.0, &a}, std::tuple{"member2", &ear2, 440.0, &b}}) {
    const auto [ok, heard] = hears(*ear, hz);
    EXPECT_TRUE(ok) << who << " hears " << heard << ", not " << hz << " Hz\n" << read_file(page->engine_log());
    std::cout << who << " hears " << heard << "\n";
  }

  // member2 walks two cells the way that is free; member1 sees it arrive.
  struct Way {
    const char* key;
    int dx, dy;
  };
  std::optional<Way> way;
  for (const Way w : {Way{"Left", -1, 0}, Way{"Right", 1, 0}, Way{"Up", 0, -1}, Way{"Down", 0, 1}}) {
    const auto free = b.ask("window.__tvFree(" + std::to_string(bx + w.dx) + ", " + std::to_string(by + w.dy) +
                            ") && window.__tvFree(" + std::to_string(bx + 2 * w.dx) + ", " +
                            std::to_string(by + 2 * w.dy) + ")");
    if (free && *free.value == true) {
      way = w;
      break;
    }
  }
  ASSERT_TRUE(way) << "no free way of two cells from " << bx << "," << by << ": " << b_world;
  const int tx = bx + 2 * way->dx, ty = by + 2 * way->dy;
  // member1 stands still: its view of both cells stays put while member2 walks.
  const json start_held = cell_pixels(a, bx, by);
  const json target_empty = cell_pixels(a, tx, ty);
  for (int step = 1; step <= 2; ++step) {
    ASSERT_TRUE(b.press(way->key));
    const auto [moved, seen] = standing(b, "member2", same_cell(bx + step * way->dx, by + step * way->dy), 10s);
    ASSERT_TRUE(moved) << "step " << step << " " << way->key << ": " << seen;
  }
  const auto [walked, a_then] = standing(a, "member2", same_cell(tx, ty));
  EXPECT_TRUE(walked) << "member2 walked to " << tx << "," << ty << "; member1's world " << a_then;
  screenshot(a, "room_scene_member1_sees_the_walk");
  // On member1's canvas the figure left its first cell and stands on the new one.
  const json start_empty = cell_pixels(a, bx, by);
  const json target_held = cell_pixels(a, tx, ty);
  EXPECT_GE(squares_apart(start_held, start_empty), 4) << "member2's first cell, with and without the figure: "
                                                       << start_held << " / " << start_empty;
  EXPECT_GE(squares_apart(target_empty, target_held), 4) << "member2's new cell, before and after the walk: "
                                                         << target_empty << " / " << target_held;

  // member1 pulls member2's fader to the bottom: member1's engine sets that
  // source to -60 dB in its own mix and the strip reads "-∞", while member2's
  // meter there, taken before the fader, still moves with what member2 sends.
  const auto a_room = a.ask("window.__tvEngine(\"room_state\")");
  ASSERT_TRUE(a_room && a_room.value->is_string());
  const json a_members = json::parse(a_room.value->get<std::string>(), nullptr, false)["room_state"]["members"];
  int b_id = -1;
  for (const json& m : a_members) {
    if (m.value("name", "") == "member2" && m["id"].is_number_integer()) b_id = m["id"].get<int>();
  }
  ASSERT_GE(b_id, 0) << a_members;
  const std::string track = "#mixer-strip article[data-key=\"" + std::to_string(b_id) + "\"]";
  ASSERT_TRUE(a.wait_until(on_screen(track + " .mx-fader-input"), 10s)) << a.diagnostics();
  ASSERT_TRUE(a.click(track + " .mx-fader-input")) << a.diagnostics();
  ASSERT_TRUE(a.wait_until("document.activeElement?.matches(" + json(track + " .mx-fader-input").dump() + ") === true"));
  ASSERT_TRUE(a.press("Home"));
  const auto b_channel = [&]() -> json {
    const auto answer = a.ask("window.__tvEngine(\"channels\")");
    if (!answer || !answer.value->is_string()) return nullptr;
    const json channels = json::parse(answer.value->get<std::string>(), nullptr, false)["channels"];
    if (!channels.is_array()) return nullptr;
    for (const json& pair : channels) {
      if (pair.is_array() && pair.size() == 2 && pair[0] == b_id) return pair[1];
    }
    return nullptr;
  };
  EXPECT_TRUE(wait_for([&] {
    const json c = b_channel();
    return c.is_object() && c["db"].is_number() && c["db"].get<double>() <= -59.5;
  }, 10s)) << b_channel();
  EXPECT_TRUE(a.wait_until(text_of(track + " .mx-level") + " === \"-∞\"", 10s))
      << a.ask(text_of(track + " .mx-level")).value.value_or(nullptr);
  const std::string fill = "document.querySelector(" + json(track + " .mx-meter-fill").dump() + ")?.style.transform ?? \"\"";
  const auto first_fill = a.ask(fill);
  ASSERT_TRUE(first_fill && first_fill.value->is_string());
  EXPECT_TRUE(a.wait_until("(" + fill + ") !== " + first_fill.value->dump(), 10s)) << *first_fill.value;
  screenshot(a, "room_scene_member1_fader_down");

  // member1, the host, leaves: that closes the room, and both end in the hall,
  // member2 told the room closed, member1 (who closed it) told nothing.
  ASSERT_TRUE(a.click(".sb-leave")) << a.diagnostics();
  const std::string in_hall = "(document.getElementById(\"hall\")?.getClientRects().length ?? 0) > 0";
  for (PageWindow* page : {&a, &b}) EXPECT_TRUE(page->wait_until(in_hall, 30s)) << page->diagnostics();
  EXPECT_TRUE(b.wait_until(text_of(".hall-message-text") + " === \"練團室已經關閉,已經回到大廳。\"", 15s))
      << b.ask(text_of(".hall-message-text")).value.value_or(nullptr);
  EXPECT_NE(a.ask(text_of(".hall-message-text")).value.value_or(nullptr), json("練團室已經關閉,已經回到大廳。"));
  screenshot(b, "room_scene_member2_back_in_the_hall");

  // Each member closes the window; the programs end cleanly.
  for (PageWindow* page : {&b, &a}) {
    const std::string id = page->window_id();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(run_tool(display_->display(), {"wmctrl", "-i", "-c", id}));
    const test::GuiRun end = page->wait_end();
    EXPECT_TRUE(end.finished) << end.output;
    EXPECT_EQ(end.exit_code, 0) << end.output << read_file(page->engine_log());
  }
}

}  // namespace
}  // namespace tova::app
