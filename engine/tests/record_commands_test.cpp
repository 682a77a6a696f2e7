// record.start and record.stop through the dispatcher: the room check before
// anything else, the argument record with its defaults, the recorder's refusals
// passed on, and the tracks a start makes of the room view.

#include "engine/src/commands/record_commands.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/src/session/session.h"
#include "engine/tests/command_test_support.h"
#include "engine/tests/record_test_support.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using test::outcome;

struct RecordCommandsRig {
  RecordCommandsRig() { ctx->recorder.limits.with([](RecordLimits& l) { l.min_free_bytes = 0; }); }
  CommandResult run(std::string_view name, const std::string& args) { return test::run(*ctx, name, args); }
  std::string start_in_dir(const std::string& tracks) {
    const std::string folder = nlohmann::json(dir.path().string()).dump();
    return outcome(run("record.start", tracks.empty() ? fmt::format(R"({{"folder":{}}})", folder)
                                                      : fmt::format(R"({{"folder":{},"tracks":{}}})", folder, tracks)));
  }
  // Stops through the command and names the files of the recording, sorted.
  std::vector<std::string> stop_and_list() {
    std::filesystem::path folder;
    {
      const std::lock_guard lock(ctx->recorder.state_mutex);
      if (ctx->recorder.active.has_value()) folder = ctx->recorder.active->folder;
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(outcome(run("record.stop", "null")), "ok {}");
    wait_for_recording_stop(ctx->recorder);
    (void)::testing::internal::GetCapturedStderr();
    std::vector<std::string> names;
    if (folder.empty()) return names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::RecordDir dir;
  std::shared_ptr<EngineContext> ctx = test::lobby_context();
};

TEST(RecordCommands, ArgumentsAndTheRoomCheckComeFirst) {
  RecordCommandsRig rig;
  struct Case {
    const char* args;
    bool in_room;
    const char* expected_prefix;
  };
  const Case cases[] = {
      {"null", true, "bad_command 參數不對:"},
      {"{}", true, "bad_command 參數不對:"},
      {R"({"folder":1})", true, "bad_command 參數不對:"},
      {R"({"folder":"a","tracks":5})", true, "bad_command 參數不對:"},
      // An array is no plan, not even an empty one (it would read as the defaults).
      {R"({"folder":"a","tracks":[]})", true, "bad_command 參數不對:invalid type: sequence, expected struct RecordPlan"},
      {R"({"folder":"a","tracks":[false,false]})", true, "bad_command 參數不對:invalid type: sequence, expected struct RecordPlan"},
      {R"({"folder":"a","tracks":{"skip":[70000]}})", true, "bad_command 參數不對:"},
      {R"({"folder":"a","tracks":{"skip":[-1]}})", true, "bad_command 參數不對:"},
      {R"({"folder":"a","tracks":{"me":"yes"}})", true, "bad_command 參數不對:"},
      // Outside the room nothing else is looked at.
      {R"({"folder":""})", false, "failed 要在練團室裡才能錄音"},
      {R"({"folder":"a"})", false, "failed 要在練團室裡才能錄音"},
      {R"({"folder":""})", true, "failed 還沒選錄音要存在哪個資料夾"},
  };
  for (const Case& c : cases) {
    rig.ctx->in_room.store(c.in_room);
    const std::string got = outcome(rig.run("record.start", c.args));
    EXPECT_EQ(got.rfind(c.expected_prefix, 0), 0u) << c.args << " -> " << got;
  }
  EXPECT_FALSE(rig.ctx->recorder.active.has_value());
  // Nothing recording: stop answers {} and changes nothing, twice.
  EXPECT_EQ(outcome(rig.run("record.stop", "null")), "ok {}");
  EXPECT_EQ(outcome(rig.run("record.stop", R"({"any":1})")), "ok {}");
  EXPECT_FALSE(rig.ctx->recorder.last_summary.get().has_value());
}

TEST(RecordCommands, StartMakesThePlansTracksAndRefusesASecondOne) {
  struct Case {
    const char* tracks;  // empty: no `tracks` key
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"", {"伴奏.wav", "我-lobby.wav", "混音.wav"}},
      {"{}", {"伴奏.wav", "我-lobby.wav", "混音.wav"}},
      {R"({"skip":[999],"metronome":true,"pgm":false})", {"我-lobby.wav", "混音.wav", "節拍器.wav"}},
      {R"({"me":false,"members":false,"pgm":false,"mix":false})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tracks);
    RecordCommandsRig rig;
    rig.ctx->in_room.store(true);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rig.start_in_dir(c.tracks), "ok {}");
    EXPECT_EQ(rig.start_in_dir(c.tracks), "failed 已經在錄音了");
    rig.ctx->in_room.store(false);
    EXPECT_EQ(rig.start_in_dir(c.tracks), "failed 要在練團室裡才能錄音");
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.stop_and_list(), c.files);
    const std::optional<RecordingSummary> summary = rig.ctx->recorder.last_summary.get();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->phase, RecordPhase::saved);
    EXPECT_EQ(summary->tracks, c.files.size());
    EXPECT_EQ(outcome(rig.run("record.stop", "null")), "ok {}");
  }
}

TEST(RecordCommands, TheRoomViewGivesTheMemberTracks) {
  RecordCommandsRig rig;
  rig.ctx->in_room.store(true);
  RoomView view;
  view.you = 1;
  for (const auto& [id, name] : std::vector<std::pair<std::uint16_t, std::string>>{{1, "lobby"}, {2, "Ann"}, {3, "Bo"}}) {
    RoomMember m;
    m.id = id;
    m.name = name;
    view.members.push_back(m);
  }
  rig.ctx->session.load()->room_view.set(view);
  rig.ctx->input_mask.store(0b11);
  rig.ctx->input_stereo.store(true);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rig.start_in_dir(R"({"skip":[3],"pgm":false})"), "ok {}");
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig.stop_and_list(), (std::vector<std::string>{"Ann.wav", "我-lobby.wav", "混音.wav"}));
  // The own track is stereo with a stereo pair selected.
  std::filesystem::path folder = std::filesystem::directory_iterator(rig.dir.path())->path();
  std::ifstream own(folder / "我-lobby.wav", std::ios::binary);
  char header[44] = {};
  own.read(header, 44);
  EXPECT_EQ(header[22], 2);
}

// A disk that hangs on the files' final sync until the test lets it go.
struct HungDisk {
  std::shared_ptr<test::FaultyFiles> files = std::make_shared<test::FaultyFiles>(
      [this](test::FaultyFiles::Call c, const std::filesystem::path&) {
        if (c == test::FaultyFiles::Call::sync) {
          std::unique_lock lock(mutex);
          ++waiting;
          changed.notify_all();
          changed.wait(lock, [&] { return released; });
        }
        return 0;
      });
  void release() {
    {
      const std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;
};

// record.stop on a hung disk returns at once: the writer is joined elsewhere,
// the snapshot keeps the recording as stopping (its folder, no error) while the
// files are unfinished, other commands run, and a new start is refused until
// the disk answers; then the summary is saved.
TEST(RecordCommands, StopDoesNotWaitForAHungDisk) {
  HungDisk disk;
  RecordCommandsRig rig;
  rig.ctx->recorder.files = disk.files;
  rig.ctx->in_room.store(true);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(rig.start_in_dir(R"({"members":false,"pgm":false})"), "ok {}");
  std::filesystem::path folder;
  {
    const std::lock_guard lock(rig.ctx->recorder.state_mutex);
    folder = rig.ctx->recorder.active->folder;
  }

  // The command runs on a thread of its own, as on "commands"; the wait's limit
  // only bounds the fault.
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<std::string> reply;
  std::thread commands([&] {
    std::string r = outcome(rig.run("record.stop", "null"));
    const std::lock_guard lock(mutex);
    reply = std::move(r);
    answered.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    answered.wait_for(lock, 20s, [&] { return reply.has_value(); });
    EXPECT_EQ(reply, "ok {}") << "record.stop waited for the disk";
  }
  {
    std::unique_lock lock(disk.mutex);
    disk.changed.wait_for(lock, 20s, [&] { return disk.waiting > 0; });
    EXPECT_GT(disk.waiting, 0) << "the writer reached the final sync";
  }
  const auto state = [&] {
    const CommandResult r = rig.run("state.get", "null");
    return r.has_value() ? r->value("recording", nlohmann::json()) : nlohmann::json();
  };
  const nlohmann::json stopping = state();
  EXPECT_EQ(stopping.value("phase", ""), "stopping") << stopping.dump();
  EXPECT_EQ(stopping.value("folder", ""), folder.string());
  EXPECT_TRUE(stopping["error"].is_null());
  EXPECT_EQ(rig.start_in_dir(""), "failed 已經在錄音了");

  disk.release();
  commands.join();
  wait_for_recording_stop(rig.ctx->recorder);
  (void)::testing::internal::GetCapturedStderr();
  const nlohmann::json saved = state();
  EXPECT_EQ(saved.value("phase", ""), "saved") << saved.dump();
  EXPECT_EQ(saved.value("tracks", 0), 2);
  EXPECT_EQ(rig.start_in_dir(""), "ok {}");
  EXPECT_EQ(rig.stop_and_list().size(), 3u);
}

}  // namespace
}  // namespace tova
