// The live folder: objects land whole under LIVE_FOLDER/live/STREAM/KEY, names from
// the room never leave the folder, and every failure names what failed, with
// fixtures that fail even for root.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/push/folder_target.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs FolderTarget against a real directory tree and checks both the errors it returns and what
// is left on disk. Each test gets its own root, which is removed with its contents afterwards, so
// tests cannot see each other's files. Failures are provoked by putting a file where a folder is
// needed, or a folder where a file is needed, and the error text is then compared with the path or
// name that was in the way.
class FolderTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the string
    // holds the real path only after it succeeds.
    std::string tmpl = (fs::temp_directory_path() / "tova-live-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The length is passed along, so zero bytes inside the string count. A temporary argument lives
  // until the end of the full expression, which covers the store call it is written in.
  static Bytes bytes_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
  static std::string read(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, so comparing it with expected text
    // still fails.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Every entry under the root, as paths relative to it.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) out.push_back(fs::relative(e.path(), root_).string());
    // Directory iteration has no fixed order; sorting lets a test compare with a plain list.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

TEST_F(FolderTargetTest, StoresMakeTheSubFolderAndReplaceWholeFiles) {
  FolderTarget target(root_ / "dev");
  const std::string init = "init segment";
  ASSERT_TRUE(target.put("abc", "s/12-init.mp4", bytes_of(init)).has_value());
  EXPECT_EQ(read(root_ / "dev/live/abc/s/12-init.mp4"), init);

  // The second store is shorter on purpose: writing 7 bytes over the first 100,000 without
  // truncating would leave 99,993 old ones behind.
  const std::string media1 = std::string(100'000, 'x');
  const std::string media2 = "shorter";
  ASSERT_TRUE(target.upload("abc", "s/12-345.m4s", bytes_of(media1), 3s).has_value());
  ASSERT_TRUE(target.upload("abc", "s/12-345.m4s", bytes_of(media2), 0ms).has_value());
  EXPECT_EQ(read(root_ / "dev/live/abc/s/12-345.m4s"), media2);  // replaced, not overlaid
  // The listing below has no 12-346.m4s, so a prefetch must not create a file.
  target.prefetch("abc", "s/12-346.m4s");

  // No temporary file is left behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{"dev", "dev/live", "dev/live/abc", "dev/live/abc/s",
                                                 "dev/live/abc/s/12-345.m4s", "dev/live/abc/s/12-init.mp4"}));
}

TEST_F(FolderTargetTest, NamesThatWouldLeaveTheFolderAreRefusedWithNothingWritten) {
  FolderTarget target(root_ / "dev");
  struct Case {
    std::string stream;
    std::string key;
    std::string error;
  };
  // The first eleven cases vary the key, the last four the stream, and the message quotes just the
  // refused one. A slash is fine inside a key but not in a stream. The case with a zero byte gives
  // explicit lengths, 5 and 18, because a plain literal would end at that byte.
  const Case cases[] = {
      {"abc", "..", "檔名不對:.."},
      {"abc", "s/..", "檔名不對:s/.."},
      {"abc", "../x", "檔名不對:../x"},
      {"abc", "a/../../y", "檔名不對:a/../../y"},
      {"abc", "/abs", "檔名不對:/abs"},
      {"abc", "/tmp/x", "檔名不對:/tmp/x"},
      {"abc", "", "檔名不對:"},
      {"abc", "s/", "檔名不對:s/"},
      {"abc", "s//x", "檔名不對:s//x"},
      {"abc", "./x", "檔名不對:./x"},
      {"abc", std::string("s/x\0y", 5), std::string("檔名不對:s/x\0y", 18)},
      {"..", "s/1-2.m4s", "檔名不對:.."},
      {"../x", "s/1-2.m4s", "檔名不對:../x"},
      {"", "s/1-2.m4s", "檔名不對:"},
      {"a/b", "s/1-2.m4s", "檔名不對:a/b"},
  };
  for (const Case& c : cases) {
    const Result<void> r = target.put(c.stream, c.key, bytes_of("x"));
    ASSERT_FALSE(r.has_value()) << c.stream << " " << c.key;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Not even the dev folder exists, so names are checked before any folder is made.
  EXPECT_TRUE(entries().empty());
}

TEST_F(FolderTargetTest, AFolderThatCannotBeMadeIsNamedWhole) {
  // The live folder is a regular file: no folder can be made beneath it, root or not.
  { std::ofstream(root_ / "dev") << "a file"; }
  FolderTarget target(root_ / "dev");
  const Result<void> r = target.put("abc", "s/1-2.m4s", bytes_of("x"));
  ASSERT_FALSE(r.has_value());
  // Only the part up to the colon is fixed; what follows is the system's text, which differs
  // between platforms.
  const std::string prefix = "建不了資料夾 " + (root_ / "dev/live/abc/s").string() + ":";
  EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix);
  EXPECT_GT(r.error().message.size(), prefix.size());  // the system's reason follows
}

TEST_F(FolderTargetTest, ATemporaryNameTakenByAFolderFailsTheWrite) {
  // Creates the parents too, so making the sub-folder succeeds and opening the temporary file is
  // the step that fails.
  fs::create_directories(root_ / "dev/live/abc/s/.1-2.m4s.tmp");
  FolderTarget target(root_ / "dev");
  const Result<void> r = target.put("abc", "s/1-2.m4s", bytes_of("x"));
  ASSERT_FALSE(r.has_value());
  const std::string prefix = "寫不了 " + (root_ / "dev/live/abc/s/.1-2.m4s.tmp").string() + ":";
  EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix);
  EXPECT_FALSE(fs::exists(root_ / "dev/live/abc/s/1-2.m4s"));
}

TEST_F(FolderTargetTest, AFinalNameTakenByAFolderFailsTheRenameAndTheNextStoreReusesTheTemporary) {
  // With a folder at the final name the temporary file can still be written, and only the rename
  // fails.
  fs::create_directories(root_ / "dev/live/abc/s/1-2.m4s/inside");
  FolderTarget target(root_ / "dev");
  const Result<void> r = target.put("abc", "s/1-2.m4s", bytes_of("first"));
  ASSERT_FALSE(r.has_value());
  const std::string prefix = "改不了名 s/1-2.m4s:";
  EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix);
  EXPECT_EQ(read(root_ / "dev/live/abc/s/.1-2.m4s.tmp"), "first");

  fs::remove_all(root_ / "dev/live/abc/s/1-2.m4s");
  // "2nd" is shorter than the leftover "first": a temporary opened without truncating would end up
  // as "2ndst".
  ASSERT_TRUE(target.put("abc", "s/1-2.m4s", bytes_of("2nd")).has_value());
  EXPECT_EQ(read(root_ / "dev/live/abc/s/1-2.m4s"), "2nd");
  EXPECT_FALSE(fs::exists(root_ / "dev/live/abc/s/.1-2.m4s.tmp"));
}

TEST_F(FolderTargetTest, WorksThroughTheUploaderInterface) {
  // Here the root itself is the live folder, so the files land under root_/live with no dev level.
  std::unique_ptr<SegmentUploader> uploader = std::make_unique<FolderTarget>(root_);
  ASSERT_TRUE(uploader->upload("stream", "s/7-0.m4s", bytes_of("seg"), 3s).has_value());
  uploader->prefetch("stream", "s/7-1.m4s");
  EXPECT_EQ(read(root_ / "live/stream/s/7-0.m4s"), "seg");
}

}  // namespace
}  // namespace tova
