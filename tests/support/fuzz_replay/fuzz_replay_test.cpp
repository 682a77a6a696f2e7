// The replay main that the fuzz targets link in the normal build, run as the
// tests run it, on a probe target and inputs written here.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// When popen fails, the defaults stand: exit_code -1 with signal 0. A death by signal also leaves
// exit_code at -1, but signal is then non-zero.
struct Outcome {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string output;  // stderr and stdout
};

// The `exec` replaces popen's shell with the probe, so the status from pclose is the probe's own
// and an abort shows as a signal, not as a shell's exit code of 128 plus the signal. The paths
// stand in single quotes and must not contain one themselves.
Outcome replay(const std::vector<std::string>& args) {
  std::string cmd = std::string("exec '") + TOVA_REPLAY_PROBE + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  Outcome o;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) o.output += buf;
  const int status = ::pclose(p);
  if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  return o;
}

class FuzzReplay : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; a folder left behind
    // under the same id is cleared first.
    dir_ = fs::temp_directory_path() / ("fuzz_replay_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "seeds");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string put(const std::string& folder, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir_ / folder);
    const fs::path file = dir_ / folder / name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before a replay starts.
    std::ofstream(file, std::ios::binary) << bytes;
    return file.string();
  }
  // Builds the path only and creates nothing, so a test can also name a folder that does not
  // exist.
  std::string folder(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(FuzzReplay, RunsEveryInputOfTheFoldersGivenAndSkipsAMissingOne) {
  put("seeds", "a", "ok");
  put("seeds", "b", "init? the target's set-up ran first");
  put("seeds", "c", "skip");
  put("seeds", "empty", "");
  put("corpus", "d", "ok");
  // "crashes" was not created. The five inputs are four seeds, the empty file among them, and one
  // from the corpus.
  const Outcome o = replay({folder("seeds"), folder("corpus"), folder("crashes")});
  EXPECT_EQ(o.exit_code, 0) << o.output;
  EXPECT_NE(o.output.find("5 inputs"), std::string::npos) << o.output;
}

// What fails the run, and that the input to blame is named.
TEST_F(FuzzReplay, AFindingFailsTheRunAndNamesItsInput) {
  struct Case {
    const char* bytes;
    int exit_code;  // -1: killed by SIGABRT
    const char* says;
  };
  const Case cases[] = {
      {"abort", -1, "Running: "},
      {"rc7", 1, "the target returned 7"},
      {"alloc", 1, "an audio callback allocated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // "seeds" is given first, so this harmless input runs before the finding and the output holds
    // two "Running: " lines.
    put("seeds", "0-fine", "ok");
    const std::string bad = put("crashes", "finding", c.bytes);
    const Outcome o = replay({folder("seeds"), folder("crashes")});
    if (c.exit_code == -1) {
      EXPECT_EQ(o.signal, SIGABRT) << o.output;
    } else {
      EXPECT_EQ(o.exit_code, c.exit_code) << o.output;
    }
    // The last input started is the one to blame.
    const auto last = o.output.rfind("Running: ");
    ASSERT_NE(last, std::string::npos) << o.output;
    // 9 is the length of "Running: ".
    EXPECT_EQ(o.output.compare(last, 9 + bad.size(), "Running: " + bad), 0) << o.output;
    EXPECT_NE(o.output.find(c.says), std::string::npos) << o.output;
    fs::remove(bad);
  }
}

TEST_F(FuzzReplay, FindingNoInputAtAllIsAnError) {
  // SetUp made "seeds" and nothing was put in it: a folder that exists but is empty fails like a
  // missing one.
  const Outcome empty = replay({folder("seeds")});
  EXPECT_EQ(empty.exit_code, 2) << empty.output;
  const Outcome missing = replay({folder("misnamed")});
  EXPECT_EQ(missing.exit_code, 2) << missing.output;
  EXPECT_NE(missing.output.find("no input"), std::string::npos) << missing.output;
}

}  // namespace
