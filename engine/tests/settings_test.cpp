// settings.json: reading by the file's rules (what is skipped, what rejects the
// whole file, the lenient space), writing byte for byte as Python's json module
// writes the same record, the save through a temporary file, the one lock around
// every read-modify-write, and a broken file kept aside rather than destroyed.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/settings/settings.h"
#include "engine/tests/file_test_support.h"

namespace tova {
namespace {

namespace fs = std::filesystem;

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("tovalune-settings-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path path() const { return folder_ / "settings.json"; }
  void write(const std::string& text) const { write_to(path(), text); }
  static void write_to(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path folder_;
};

// Every field set, with text that needs escaping and text outside ASCII.
Settings full_settings() {
  Settings s;
  s.name = "Mei \"小梅\" \\ tab\there\nnew line \x01\x1f\x7f \xe2\x80\xa8 🎸";
  s.device = "USB Audio CODEC";
  s.output_device = "Built-in Output";
  s.audio_system = "asio";
  s.look = "hair=3,skin=2";
  s.input = SavedInput{"USB Audio CODEC", {1, 2}, true};
  s.output = SavedOutput{"Built-in Output", {3, 4}};
  s.pending_looks = {{"b-account", "hair=1"}, {"a-account", "hair=2"}, {"Z-account", "hair=5"}};
  s.character = "fox";
  s.pending_characters = {{"a-account", "cat"}};
  s.space = SpaceSettings{false, false, 42};
  s.record_folder = "/home/mei/錄音";
  s.record_tracks = RecordTracks{false, true, false, true, true};
  s.mic_opened = true;
  return s;
}

// The same record built by Python and written with json.dumps(indent=2,
// ensure_ascii=False): the program is written to a file and run.
std::string python_text_of_full_settings(const fs::path& folder) {
  const fs::path script = folder / "expected.py";
  std::ofstream(script, std::ios::binary) << R"PY(import json, sys
record = {
  "name": "Mei \"小梅\" \\ tab\there\nnew line \x01\x1f\x7f \u2028 🎸",
  "device": "USB Audio CODEC",
  "output_device": "Built-in Output",
  "audio_system": "asio",
  "look": "hair=3,skin=2",
  "input": {"device": "USB Audio CODEC", "channels": [1, 2], "stereo": True},
  "output": {"device": "Built-in Output", "channels": [3, 4]},
  "pending_looks": dict(sorted({"b-account": "hair=1", "a-account": "hair=2", "Z-account": "hair=5"}.items())),
  "character": "fox",
  "pending_characters": {"a-account": "cat"},
  "space": {"auto_pan": False, "reverb": 42},
  "record_folder": "/home/mei/錄音",
  "record_tracks": {"me": False, "members": True, "pgm": False, "metronome": True, "mix": True},
  "mic_opened": True,
}
sys.stdout.buffer.write(json.dumps(record, indent=2, ensure_ascii=False).encode("utf-8"))
)PY";
  const std::string command = "python3 '" + script.string() + "'";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

TEST_F(SettingsFiles, EveryFieldRoundTripsAndIsWrittenAsPythonWritesIt) {
  const Settings s = full_settings();
  ASSERT_EQ(save_settings(s, path()), std::nullopt);
  EXPECT_EQ(load_settings(path()), s);

  const std::string expected = python_text_of_full_settings(folder_);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(read(path()), expected);
}

TEST_F(SettingsFiles, DefaultRecordWritesItsFiveKeysInOrder) {
  Settings s = Settings::defaults();
  s.name = "mei";
  ASSERT_EQ(save_settings(s, path()), std::nullopt);
  EXPECT_EQ(read(path()),
            "{\n  \"name\": \"mei\",\n  \"device\": null,\n  \"output_device\": null,\n  \"look\": null,\n"
            "  \"mic_opened\": false\n}");
}

TEST(SettingsText, OptionalPartsAreWrittenOnlyWhenTheyCarrySomething) {
  Settings s;
  s.name = "n";
  s.input = SavedInput{"d", {}, false};
  s.space.hear_self = true;  // differs from the default space in memory only
  EXPECT_EQ(settings_text(s),
            "{\n  \"name\": \"n\",\n  \"device\": null,\n  \"output_device\": null,\n  \"look\": null,\n"
            "  \"input\": {\n    \"device\": \"d\",\n    \"channels\": []\n  },\n"
            "  \"space\": {\n    \"auto_pan\": true,\n    \"reverb\": 0\n  },\n  \"mic_opened\": false\n}");
}

TEST(SettingsText, ReadingFollowsTheFileRules) {
  const auto read = [](const std::string& text) { return json::parse<Settings>(text); };

  // Only the name: every other key takes its absent value; mic_opened true.
  auto only_name = read(R"({"name":"mei"})");
  ASSERT_TRUE(only_name);
  Settings expected;
  expected.name = "mei";
  expected.mic_opened = true;
  EXPECT_EQ(*only_name, expected);

  // Unknown keys are skipped whatever they hold; escapes are decoded.
  auto unknown = read(" {\"future\":{\"a\":[1,{\"b\":null}]},\"name\":\"m\\u00e9i\\n\",\"future\":3} \n");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->name, "méi\n");

  // A space that does not read as one is the default space; the rest stays.
  for (const char* space : {R"({"auto_pan":"no","reverb":50})", "null", R"({"reverb":300})", R"({"reverb":-1})",
                            R"({"reverb":1.5})", R"({"auto_pan":false,"auto_pan":false})", "true", "\"x\"", "7"}) {
    auto r = read(std::string(R"({"name":"m","look":"a=1","space":)") + space + "}");
    ASSERT_TRUE(r) << space;
    EXPECT_EQ(r->space, SpaceSettings{}) << space;
    EXPECT_EQ(r->look, "a=1") << space;
  }
  auto space = read(R"({"name":"m","space":{"reverb":7,"hear_self":true,"other":1}})");
  ASSERT_TRUE(space);
  EXPECT_EQ(space->space, (SpaceSettings{true, false, 7}));

  // Null and absent are both none; an empty record_tracks object reads defaults.
  auto nulls = read(R"({"name":"m","device":null,"input":null,"record_tracks":{}})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->device, std::nullopt);
  EXPECT_EQ(nulls->input, std::nullopt);
  EXPECT_EQ(nulls->record_tracks, RecordTracks{});

  // Whole-file rejections.
  for (const char* bad : {
           R"({"device":"d"})",                            // no name
           R"({"name":null})",                             // null name
           R"({"name":"a","name":"b"})",                   // a field twice
           R"({"name":"a","input":{"device":"d"}})",       // input without channels
           R"({"name":"a","input":{"device":"d","channels":[1],"device":"e"}})",
           R"({"name":"a","mic_opened":1})",               // wrong type
           R"({"name":"a","pending_looks":{"x":1}})",      // map of non-strings
           R"({"name":"a","space":{"reverb":}})",          // broken JSON inside space
           R"({"name":"a"} x)",                            // text after the object
           "",                                             // empty
           " \n\t ",                                       // white space only
           "\"name\"",                                     // not an object
           "null",
           "\xEF\xBB\xBF{\"name\":\"a\"}",                 // byte-order mark
           "{\"name\":\"\xC3\"}",                          // not UTF-8
       }) {
    EXPECT_FALSE(read(bad)) << bad;
  }
}

TEST_F(SettingsFiles, MissingAndUnreadableAreToldApartAndReadingChangesNothing) {
  EXPECT_EQ(read_settings(path()).status, SettingsReadStatus::missing);
  EXPECT_EQ(load_settings(path()), std::nullopt);

  write("{\"name\": broken");
  EXPECT_EQ(read_settings(path()).status, SettingsReadStatus::unreadable);
  EXPECT_EQ(load_settings(path()), std::nullopt);
  EXPECT_EQ(read(path()), "{\"name\": broken");

  write("");
  EXPECT_EQ(read_settings(path()).status, SettingsReadStatus::unreadable);

  fs::remove(path());
  fs::create_directory(path());
  EXPECT_EQ(read_settings(path()).status, SettingsReadStatus::unreadable);

  write_to(folder_ / "ok.json", R"({"name":"m"})");
  const SettingsRead ok = read_settings(folder_ / "ok.json");
  EXPECT_EQ(ok.status, SettingsReadStatus::loaded);
  ASSERT_TRUE(ok.settings);
  EXPECT_EQ(ok.settings->name, "m");
}

TEST_F(SettingsFiles, ABrokenFileIsMovedAsideByTheSaveThatReplacesIt) {
  write("{\"name\": \"mei\", \"look\": ");  // cut off part-way
  // A change of one field has nothing to change: the file stays as it is.
  bool called = false;
  EXPECT_EQ(update_settings(path(), [&](Settings&) { called = true; }), std::nullopt);
  EXPECT_FALSE(called);
  EXPECT_EQ(read(path()), "{\"name\": \"mei\", \"look\": ");

  // A whole save (a caller that fell back to the defaults) keeps the old bytes.
  fs::path taken = folder_ / "settings.json.broken-1";
  write_to(taken, "an older one");
  ::testing::internal::CaptureStderr();
  Settings s = Settings::defaults();
  s.name = "fresh";
  ASSERT_EQ(save_settings(s, path()), std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const fs::path aside = folder_ / "settings.json.broken-2";
  EXPECT_EQ(read(aside), "{\"name\": \"mei\", \"look\": ");
  EXPECT_EQ(read(taken), "an older one");
  EXPECT_NE(log.find(aside.string()), std::string::npos) << log;
  EXPECT_EQ(load_settings(path()), s);

  // A readable file, or an empty one, is simply replaced.
  ASSERT_EQ(save_settings(s, path()), std::nullopt);
  write("");
  ASSERT_EQ(save_settings(s, path()), std::nullopt);
  EXPECT_FALSE(fs::exists(folder_ / "settings.json.broken-3"));
  // Nothing but the file and what was kept aside is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "settings.json.broken-1", "settings.json.broken-2"}));
}

// A good file that cannot be read just now (the process is out of descriptors,
// or the permission is missing) is neither moved aside nor written over: the
// save fails and the file stays as it is.
TEST_F(SettingsFiles, AFileThatCannotBeReadStaysWhereItIs) {
  ASSERT_EQ(save_settings(full_settings(), path()), std::nullopt);
  const std::string good = read(path());
  const std::string refused = "寫不了 " + path().string();

  // Out of descriptors, in a child process so that no other thread of the tests
  // meets the limit: every open returns the lowest free number, so a limit at
  // that number fails each one with EMFILE. The child's exit code tells what
  // the save returned: 0 the expected error, 1 none, 2 another one.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!test::use_up_descriptors()) ::_exit(3);
    const auto e = save_settings(Settings::defaults(), path());
    const std::string no_descriptor = std::make_error_code(std::errc::too_many_files_open).message();
    ::_exit(!e ? 1 : (e->message == refused && e->causes == std::vector<std::string>{no_descriptor}) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the save went through, 2: another error";
  EXPECT_EQ(read(path()), good);
  EXPECT_FALSE(fs::exists(folder_ / "settings.json.broken-1"));

  // Without read permission; root reads whatever the mode says, so only for
  // other users.
  if (::geteuid() != 0) {
    fs::permissions(path(), fs::perms::none);
    const auto e = save_settings(Settings::defaults(), path());
    fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, refused);
    EXPECT_EQ(e->causes, std::vector<std::string>{std::make_error_code(std::errc::permission_denied).message()});
    EXPECT_EQ(read(path()), good);
    EXPECT_FALSE(fs::exists(folder_ / "settings.json.broken-1"));
  }
  EXPECT_EQ(load_settings(path()), full_settings());
}

TEST_F(SettingsFiles, SavingCreatesTheFolderAndReportsFailuresWithThePath) {
  const fs::path nested = folder_ / "a" / "b" / "settings.json";
  ASSERT_EQ(save_settings(Settings::defaults(), nested), std::nullopt);
  EXPECT_TRUE(load_settings(nested));

  // The folder cannot be made: the system error as it is.
  write_to(folder_ / "file", "x");
  const auto no_folder = save_settings(Settings::defaults(), folder_ / "file" / "settings.json");
  ASSERT_TRUE(no_folder);
  EXPECT_EQ(no_folder->message, std::make_error_code(std::errc::not_a_directory).message());

  // A folder stands where the file should be: the write fails with the path.
  fs::create_directories(path() / "inside");
  const auto blocked = save_settings(Settings::defaults(), path());
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->message, "寫不了 " + path().string());
  ASSERT_EQ(blocked->causes.size(), 1u);
  EXPECT_TRUE(fs::exists(path() / "inside"));
}

TEST_F(SettingsFiles, TwoThreadsChangingDifferentFieldsLoseNothing) {
  Settings start;
  start.name = "mei";
  ASSERT_EQ(save_settings(start, path()), std::nullopt);

  constexpr int ROUNDS = 150;
  const auto worker = [&](bool looks) {
    for (int i = 0; i < ROUNDS; ++i) {
      const auto e = update_settings(path(), [&](Settings& s) {
        const std::string key = fmt::format("{:03}", i);
        if (looks) {
          s.pending_looks[key] = "look";
          s.look = key;
        } else {
          s.pending_characters[key] = "character";
          s.character = key;
        }
      });
      EXPECT_EQ(e, std::nullopt);
    }
  };
  std::thread a(worker, true);
  std::thread b(worker, false);
  a.join();
  b.join();

  const auto end = load_settings(path());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->pending_looks.size(), static_cast<std::size_t>(ROUNDS));
  EXPECT_EQ(end->pending_characters.size(), static_cast<std::size_t>(ROUNDS));
  EXPECT_EQ(end->look, fmt::format("{:03}", ROUNDS - 1));
  EXPECT_EQ(end->character, fmt::format("{:03}", ROUNDS - 1));
}

TEST_F(SettingsFiles, CreateWritesOnlyWhereNoFileIs) {
  Settings first = Settings::defaults();
  first.look = "hair=1";
  auto created = create_settings(path(), first);
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  Settings second = first;
  second.look = "hair=2";
  created = create_settings(path(), second);
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  EXPECT_EQ(load_settings(path()), first);

  write("broken");
  created = create_settings(path(), second);
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  EXPECT_EQ(read(path()), "broken");
}

// Restores an environment variable when the test ends.
class EnvVar {
 public:
  explicit EnvVar(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const char* v) const { ::setenv(name_, v, 1); }
  void unset() const { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SettingsDefaults, NameComesFromTheEnvironment) {
  EnvVar user("USER");
  EnvVar username("USERNAME");
  struct Case {
    const char* user;  // nullptr: unset
    const char* username;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{"mei", "other", "mei"},
                                         {"", "other", ""},  // set to empty still counts
                                         {nullptr, "小梅", "小梅"},
                                         {"\xff", "other", "other"},  // not UTF-8
                                         {"\xed\xa0\x80", nullptr, ""},  // a surrogate
                                         {nullptr, nullptr, ""}}) {
    if (c.user) user.set(c.user); else user.unset();
    if (c.username) username.set(c.username); else username.unset();
    const Settings s = Settings::defaults();
    EXPECT_EQ(s.name, c.name);
    Settings expected;
    expected.name = c.name;
    EXPECT_EQ(s, expected);
    EXPECT_FALSE(s.mic_opened);
  }
}

TEST(SettingsPath, OnlyInLibraryMode) {
  set_data_folder(std::nullopt);
  EXPECT_FALSE(library_mode());
  EXPECT_EQ(settings_path(), std::nullopt);
  set_data_folder(fs::path("/data/tova"));
  EXPECT_TRUE(library_mode());
  EXPECT_EQ(settings_path(), fs::path("/data/tova/settings.json"));
  set_data_folder(std::nullopt);
}

}  // namespace
}  // namespace tova
