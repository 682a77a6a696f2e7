// The state snapshot's two JSON forms against texts written by hand from the
// page's key tables (engine/tests/fixtures/snapshot_*.json), and against
// Python's json module as an independent reader (tests/support/snapshot_check.py).
// The single-precision digits of the fixtures were worked out with Python's
// struct: widened for the value form, fewest digits that read back to the same
// f32 for the text form.

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/json/value.h"
#include "engine/src/events/ui_events.h"
#include "engine/src/ui/reply_fields.h"
#include "engine/src/ui/ui_snapshot.h"
#include "engine/tests/snapshot_samples.h"

namespace tova {
namespace snapshot_json_tests {
namespace {

using namespace snapshot_samples;

std::filesystem::path repo_root() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::filesystem::path fixture(const std::string& name) { return repo_root() / "engine/tests/fixtures" / name; }

struct Golden {
  const char* name;
  UiSnapshot (*make)();
};
constexpr Golden GOLDENS[] = {{"lobby", lobby_snapshot}, {"room", room_snapshot}};

TEST(SnapshotJson, BothFormsMatchTheHandWrittenTexts) {
  for (const auto& g : GOLDENS) {
    SCOPED_TRACE(g.name);
    const UiSnapshot s = g.make();
    const std::string name = std::string("snapshot_") + g.name;
    const std::string value_text = read_file(fixture(name + ".value.json"));
    const std::string text = read_file(fixture(name + ".text.json"));
    ASSERT_FALSE(value_text.empty());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(snapshot_text(s), text);
    // The value form as the events and state.get write it: through the
    // in-memory value, and straight from the record.
    EXPECT_EQ(json::to_text(snapshot_to_value(s)), value_text);
    EXPECT_EQ(json::to_text(s, json::value_form), value_text);
  }
}

TEST(SnapshotJson, EdgesOfBothForms) {
  const UiSnapshot s = room_snapshot();
  const std::string text = snapshot_text(s);
  const std::string value = json::to_text(snapshot_to_value(s));
  EXPECT_EQ(text.rfind("{\"mode\":\"dev_account\",", 0), 0u);
  EXPECT_TRUE(text.ends_with(",\"audience_view\":false}"));
  EXPECT_EQ(value.rfind("{\"account\":{", 0), 0u);
  EXPECT_TRUE(value.ends_with(",\"waiting_storage\":false}"));
  // Member ids sort as text in the value form.
  EXPECT_NE(value.find(R"("looks":{"12":"owl","3":"fox"})"), std::string::npos);
  // The path's byte 0xFF comes out as U+FFFD in both forms; nothing fails.
  for (const std::string* t : {&text, &value}) {
    EXPECT_NE(t->find("\"log_file\":\"/home/m\xEF\xBF\xBD" "a/"), std::string::npos);
  }
  // One tenth, as the page reads each form.
  EXPECT_NE(text.find("\"master_db\":0.1,"), std::string::npos);
  EXPECT_NE(value.find("\"master_db\":0.10000000149011612,"), std::string::npos);
  // The event text carries the same value (nlohmann's own dump is never used).
  const std::string event = ui_event_text("state", snapshot_to_value(s));
  EXPECT_EQ(event, "{\"data\":" + value + ",\"type\":\"state\"}");
}

TEST(SnapshotJson, MetersSplitSevenFromSixtySix) {
  for (const auto& g : GOLDENS) {
    SCOPED_TRACE(g.name);
    nlohmann::json state = snapshot_to_value(g.make());
    ASSERT_EQ(state.size(), SNAPSHOT_KEYS);  // state.get's reply
    const nlohmann::json whole = state;
    const nlohmann::json meters = split_meters(state);
    EXPECT_EQ(meters.size(), 7u);
    EXPECT_EQ(state.size(), 66u);
    for (const auto key : METER_KEYS) {
      EXPECT_FALSE(state.contains(std::string(key))) << key;
      EXPECT_EQ(meters.at(std::string(key)), whole.at(std::string(key))) << key;
    }
  }
}

// Python reads the hand-written fixtures and a full room in both forms.
TEST(SnapshotJson, PythonReadsBothForms) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "snapshot-json-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir(dir_template);
  const UiSnapshot big = full_room_snapshot();
  std::ofstream(dir / "full.value.json", std::ios::binary) << json::to_text(snapshot_to_value(big));
  std::ofstream(dir / "full.text.json", std::ios::binary) << snapshot_text(big);

  std::string command = "python3 '" + (repo_root() / "tests/support/snapshot_check.py").string() + "'";
  for (const auto& g : GOLDENS) {
    const std::string name = std::string("snapshot_") + g.name;
    command += " '" + fixture(name + ".value.json").string() + "' '" + fixture(name + ".text.json").string() + "'";
  }
  command += " '" + (dir / "full.value.json").string() + "' '" + (dir / "full.text.json").string() + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok: 3 snapshots\n");
}

TEST(SnapshotJson, RepliesShareTheSnapshotsPieces) {
  struct SeatCase {
    Seat seat;
    const char* text;
  };
  for (const auto& c : {SeatCase{Seat::player, R"({"seat":"player"})"}, SeatCase{Seat::audience, R"({"seat":"audience"})"},
                        SeatCase{Seat::foh, R"({"seat":"foh"})"}}) {
    nlohmann::json reply = nlohmann::json::object();
    write_seat(reply, c.seat);
    EXPECT_EQ(json::to_text(reply), c.text);
  }

  AccountInfo account{"a-1", "Mei", {}, {"beta", "staff"}, "drummer", false};
  EXPECT_EQ(json::to_text(write_account(account)),
            R"({"account_id":"a-1","character":"drummer","display_name":"Mei","gm":false,"skin":[]})");

  // The command error object gets the key only with a retry time; the entry
  // error always has it.
  nlohmann::json error = {{"code", "rate_limited"}, {"message", "m"}};
  write_retry_after(error, 30);
  EXPECT_EQ(json::to_text(error), R"({"code":"rate_limited","message":"m","retry_after":30})");
  const EntryError entry{"rate_limited", "m", 30};
  EXPECT_EQ(json::to_text(entry), R"({"code":"rate_limited","message":"m","retry_after":30})");
  EXPECT_EQ(json::to_text(entry, json::value_form), json::to_text(entry));
}

}  // namespace
}  // namespace snapshot_json_tests
}  // namespace tova
