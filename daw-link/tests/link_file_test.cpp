// The DAW link file: its path, creation, growth and header repair, the refusals
// that keep another user out, tokens, freshness, both claims, the rings and the
// plug-in end's block exchange. Two ends in one test are two mappings of one
// file, exactly as two processes see it.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "daw-link/src/lib/plugin_end.h"
#include "daw-link/src/sys/unix/os_sync.h"
#include "daw-link/tests/temp_home.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova::daw {
namespace {

using testing::TempHome;

std::vector<unsigned char> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes a file as an end left it: mode 0600, as both ends create it.
void write_bytes(const std::filesystem::path& p, const std::vector<unsigned char>& bytes) {
  std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  EXPECT_EQ(::chmod(p.c_str(), 0600), 0) << p;
}

template <class T>
void put(std::vector<unsigned char>& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}
template <class T>
T get(const std::vector<unsigned char>& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

OpenedLink open_ok(const std::filesystem::path& p) {
  auto link = daw_link_open(p);
  EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().full());
  return std::move(*link);
}

// ---- Location -----------------------------------------------------------------

TEST(LinkPath, HomeSourcesInOrderEmptyCountsAsAbsent) {
  using O = std::optional<std::string_view>;
  struct Case {
    O database, variable;
    std::optional<std::string> home;
  };
  const Case cases[] = {
      {"/home/ana", "/elsewhere", "/home/ana"},
      {std::nullopt, "/from/env", "/from/env"},
      {"", "/from/env", "/from/env"},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},  // never a shared folder such as /tmp
  };
  for (const Case& c : cases) EXPECT_EQ(choose_home(c.database, c.variable), c.home);
  EXPECT_EQ(link_path_in("/home/ana"), std::filesystem::path("/home/ana/.local/share/Tova Lune/daw-link"));
  // This process has a user entry or HOME: the product's path is below it.
  const auto path = link_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, link_path_in(*home_folder()));
}

// ---- Opening ------------------------------------------------------------------

TEST(LinkOpen, CreatesFoldersAndAZeroFileWithIdentity) {
  TempHome t;
  OpenedLink link = open_ok(t.link());
  EXPECT_EQ(link.mapping.length(), LINK_FILE_BYTES);
  EXPECT_NE(link.token, 0u);
  const auto bytes = file_bytes(t.link());
  ASSERT_EQ(bytes.size(), LINK_FILE_BYTES);
  EXPECT_EQ((std::vector<unsigned char>(bytes.begin(), bytes.begin() + 8)),
            (std::vector<unsigned char>{0x4C, 0x44, 0x56, 0x54, 1, 0, 0, 0}));
  EXPECT_TRUE(std::all_of(bytes.begin() + 8, bytes.end(), [](unsigned char b) { return b == 0; }));
  // Only this user may enter the folders and read or write the file.
  EXPECT_EQ(mode_of(t.home() / ".local"), 0700u);
  EXPECT_EQ(mode_of(t.home() / ".local" / "share"), 0700u);
  EXPECT_EQ(mode_of(t.link().parent_path()), 0700u);
  EXPECT_EQ(mode_of(t.link()) & 0077, 0u);
  EXPECT_EQ(mode_of(t.link()) & 0600, 0600u);
}

TEST(LinkOpen, ShortFileGrowsLongerFileKeepsItsLength) {
  TempHome t;
  {
    std::vector<unsigned char> small(100, 0);
    write_bytes(t.link(), small);
    OpenedLink link = open_ok(t.link());
    EXPECT_EQ(std::filesystem::file_size(t.link()), LINK_FILE_BYTES);
  }
  {
    std::vector<unsigned char> big(0x30000, 0);
    put<std::uint32_t>(big, 0, LINK_MAGIC);
    put<std::uint32_t>(big, 4, 1);
    put<float>(big, RETURN_RING_OFFSET + 8 * 8191 + 4, 0.5f);  // the last mapped sample
    put<std::uint32_t>(big, 0x2FFFC, 0xABCDEF01);              // beyond the mapping
    write_bytes(t.link(), big);
    OpenedLink link = open_ok(t.link());
    EXPECT_EQ(std::filesystem::file_size(t.link()), 0x30000u);
    EXPECT_EQ(link.mapping.file().return_ring[RING_SAMPLES - 1], 0.5f);
    EXPECT_EQ(get<std::uint32_t>(file_bytes(t.link()), 0x2FFFC), 0xABCDEF01u);
  }
}

TEST(LinkOpen, WrongIdentityResetsOnlyOwnership) {
  for (const auto& [magic, version] : {std::pair<std::uint32_t, std::uint32_t>{LINK_MAGIC, 2}, {0x12345678, 1}}) {
    TempHome t;
    std::vector<unsigned char> bytes(LINK_FILE_BYTES, 0);
    put<std::uint32_t>(bytes, 0x00, magic);
    put<std::uint32_t>(bytes, 0x04, version);
    put<std::uint64_t>(bytes, 0x08, 11);    // plugin_token
    put<std::uint64_t>(bytes, 0x10, 1000);  // plugin_heartbeat_ms
    put<std::uint32_t>(bytes, 0x18, 44100);
    put<std::uint32_t>(bytes, 0x1C, 256);
    put<std::uint64_t>(bytes, 0x20, 22);    // app_token
    put<std::uint64_t>(bytes, 0x28, 2000);  // app_heartbeat_ms
    put<std::uint64_t>(bytes, 0x30, 7);     // app_epoch
    put<std::uint32_t>(bytes, 0x38, 99);    // wake
    put<std::uint64_t>(bytes, 0x40, 5);     // overflow_frames
    put<std::uint64_t>(bytes, 0x80, 300);
    put<std::uint64_t>(bytes, 0xC0, 200);
    put<std::uint64_t>(bytes, 0x100, 400);
    put<std::uint64_t>(bytes, 0x140, 100);
    put<float>(bytes, SEND_RING_OFFSET + 16, 0.75f);
    put<float>(bytes, RETURN_RING_OFFSET + 32, -0.5f);
    write_bytes(t.link(), bytes);

    OpenedLink link = open_ok(t.link());
    std::vector<unsigned char> expected = bytes;
    put<std::uint32_t>(expected, 0x00, LINK_MAGIC);
    put<std::uint32_t>(expected, 0x04, 1);
    put<std::uint64_t>(expected, 0x08, 0);
    put<std::uint64_t>(expected, 0x10, 0);
    put<std::uint64_t>(expected, 0x20, 0);
    put<std::uint64_t>(expected, 0x28, 0);
    EXPECT_EQ(file_bytes(t.link()), expected) << std::hex << magic << " v" << version;
  }
}

TEST(LinkOpen, ValidHeaderWithLiveOwnersIsLeftAlone) {
  TempHome t;
  OpenedLink first = open_ok(t.link());
  DawLinkHeader& h = first.mapping.header();
  const std::uint64_t now = 5'000'000;
  ASSERT_EQ(claim_plugin_side(h, 11, 48000, now), PluginClaim::owner);
  ASSERT_EQ(claim_app_side(h, 22, now), AppClaim::new_owner);
  const auto before = file_bytes(t.link());
  OpenedLink second = open_ok(t.link());
  EXPECT_EQ(file_bytes(t.link()), before);
  EXPECT_NE(second.token, first.token);
}

// ---- Refusals -----------------------------------------------------------------

TEST(LinkOpen, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
  TempHome t;
  const auto target = t.home() / "victim";
  write_bytes(target, std::vector<unsigned char>(10, 7));
  std::filesystem::create_directories(t.link().parent_path());
  std::filesystem::create_symlink(target, t.link());
  auto link = daw_link_open(t.link());
  ASSERT_FALSE(link.has_value());
  EXPECT_NE(link.error().message.find("符號連結"), std::string::npos) << link.error().message;
  EXPECT_EQ(file_bytes(target), std::vector<unsigned char>(10, 7));
}

TEST(LinkOpen, RefusesOtherWritableAndNonRegularFiles) {
  TempHome t;
  write_bytes(t.link(), std::vector<unsigned char>(LINK_FILE_BYTES, 0));
  ASSERT_EQ(::chmod(t.link().c_str(), 0666), 0);
  auto link = daw_link_open(t.link());
  ASSERT_FALSE(link.has_value());
  EXPECT_NE(link.error().message.find("其他使用者也能寫入"), std::string::npos) << link.error().message;
  EXPECT_EQ(std::filesystem::file_size(t.link()), LINK_FILE_BYTES);

  // Mended fault: only the others' write bit was refused, so a group member could
  // inject audio and anyone could read the room mix. The mode is left as it was: a
  // descriptor another user opened meanwhile would outlive a chmod.
  const struct {
    mode_t mode;
    const char* text;
  } modes[] = {
      {0620, "其他使用者也能寫入"}, {0660, "其他使用者也能寫入"}, {0602, "其他使用者也能寫入"},
      {0640, "其他使用者也能讀取"}, {0604, "其他使用者也能讀取"}, {0644, "其他使用者也能讀取"},
      {0610, "其他使用者也有權限"}, {0601, "其他使用者也有權限"},
  };
  for (const auto& m : modes) {
    ASSERT_EQ(::chmod(t.link().c_str(), m.mode), 0);
    auto refused = daw_link_open(t.link());
    EXPECT_FALSE(refused.has_value()) << "opened with mode " << std::oct << m.mode;
    if (!refused) {
      EXPECT_NE(refused.error().message.find(m.text), std::string::npos) << refused.error().message;
    }
    EXPECT_EQ(mode_of(t.link()), m.mode);
  }
  ASSERT_EQ(::chmod(t.link().c_str(), 0600), 0);
  EXPECT_TRUE(daw_link_open(t.link()).has_value());

  TempHome fifo_home;
  std::filesystem::create_directories(fifo_home.link().parent_path());
  ASSERT_EQ(::mkfifo(fifo_home.link().c_str(), 0600), 0);
  auto fifo = daw_link_open(fifo_home.link());
  ASSERT_FALSE(fifo.has_value());
  EXPECT_NE(fifo.error().message.find("不是一般檔案"), std::string::npos) << fifo.error().message;
}

// What a run of one test of this executable, as root of a new user namespace,
// printed; whether the namespace could be made and the test passed in it.
struct NamespaceRun {
  bool entered = false;
  bool passed = false;
  std::string output;
};

constexpr const char* IN_USER_NAMESPACE = "TOVALUNE_IN_USER_NAMESPACE";

// Runs `test` of this executable as root of a user namespace whose other users
// are this user's subordinate ids (unshare --map-root-user --map-auto): there a
// file can be given to another user without privileges outside.
NamespaceRun run_in_user_namespace(const std::string& test) {
  NamespaceRun run;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    run.output = "this executable cannot be found: " + ec.message();
    return run;
  }
  const std::string command = std::string(IN_USER_NAMESPACE) + "=1 unshare --map-root-user --map-auto '" +
                              self.string() + "' --gtest_filter=" + test + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    run.output = std::string("unshare cannot be run: ") + std::strerror(errno);
    return run;
  }
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) run.output += chunk.data();
  ::pclose(pipe);
  // The namespace was made when the test ran in it; it skips itself when the
  // namespace cannot give the file away.
  run.entered = run.output.find("[ RUN      ] " + test) != std::string::npos &&
                run.output.find("[  SKIPPED ] " + test) == std::string::npos;
  run.passed = run.output.find("[       OK ] " + test) != std::string::npos;
  return run;
}

TEST(LinkOpen, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) {
    const NamespaceRun run = run_in_user_namespace("LinkOpen.RefusesAFileOfAnotherUser");
    if (!run.entered) GTEST_SKIP() << "no user namespace to give the file away in:\n" << run.output;
    EXPECT_TRUE(run.passed) << run.output;
    return;
  }
  TempHome t;
  write_bytes(t.link(), std::vector<unsigned char>(LINK_FILE_BYTES, 0));
  const int given = ::chown(t.link().c_str(), 12345, 12345);
  const int why = errno;
  if (given != 0 && std::getenv(IN_USER_NAMESPACE) != nullptr) {
    GTEST_SKIP() << "the user namespace has no user 12345: " << std::strerror(why);
  }
  ASSERT_EQ(given, 0) << std::strerror(why);
  auto link = daw_link_open(t.link());
  ASSERT_FALSE(link.has_value());
  EXPECT_NE(link.error().message.find("擁有者不是目前的使用者"), std::string::npos) << link.error().message;
}

TEST(LinkOpen, OperatingSystemErrorsComeBackAsValues) {
  TempHome t;
  // A plain file where a folder must be.
  write_bytes(t.home() / ".local", std::vector<unsigned char>(1, 0));
  auto link = daw_link_open(t.link());
  ASSERT_FALSE(link.has_value());
  EXPECT_NE(link.error().message.find("(os error "), std::string::npos) << link.error().message;
}

// ---- A full disk ---------------------------------------------------------------

// What a child process reported from a full disk.
struct FullDiskRun {
  bool namespaces = true;  // false: no user namespaces here, nothing was tried
  int signal = 0;          // the signal that killed the child, or 0
  std::string text;        // the open's error text, or "opened"
};

// The child's exit code when it could not set up its own full disk.
constexpr int NO_NAMESPACES = 77;

bool write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Opens the link below `home` in a forked child that sits in its own user and mount
// namespaces (no root needed) with a 64 KiB tmpfs mounted on `home` and filled to
// its last block. With `sparse_file`, a link file of full length with a valid
// header and no blocks behind its rings is there before the disk fills. After an
// open that succeeds the child fills both rings, as the two ends' audio threads do.
FullDiskRun open_on_full_disk(const std::filesystem::path& home, bool sparse_file) {
  int out[2];
  if (::pipe(out) != 0) return {true, 0, "pipe failed"};
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(NO_NAMESPACES);
    (void)write_proc_file("/proc/self/setgroups", "deny");
    if (!write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1") ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tova-full", home.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      ::_exit(NO_NAMESPACES);
    }
    const std::filesystem::path link = link_path_in(home);
    std::filesystem::create_directories(link.parent_path());
    if (sparse_file) {
      const int fd = ::open(link.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const std::uint32_t identity[2] = {LINK_MAGIC, LINK_VERSION};
      if (fd < 0 || ::pwrite(fd, identity, sizeof identity, 0) != sizeof identity ||
          ::ftruncate(fd, LINK_FILE_BYTES) != 0) {
        ::_exit(2);
      }
      ::close(fd);
    }
    const int filler = ::open((home / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::vector<char> chunk(4096, 1);
    while (::write(filler, chunk.data(), chunk.size()) > 0) {
    }
    ::close(filler);

    auto opened = daw_link_open(link);
    std::string text = "opened";
    if (opened) {
      const std::vector<float> frames(RING_SAMPLES, 0.25f);
      ring_write(send_ring(opened->mapping.file()), frames);
      ring_write(return_ring(opened->mapping.file()), frames);
    } else {
      text = opened.error().full();
    }
    (void)::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  FullDiskRun run;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) run.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == NO_NAMESPACES) run.namespaces = false;
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

// Mended fault: the file grew sparse, so on a full disk its pages failed only when
// first written, on the audio threads of the app and the DAW, and both died of
// SIGBUS. The open now takes the blocks and fails with the disk's error.
TEST(LinkOpen, AFullDiskFailsTheOpenNotTheAudioThreads) {
  for (const bool sparse_file : {false, true}) {
    SCOPED_TRACE(sparse_file ? "an existing sparse file" : "a new file");
    TempHome t;
    const FullDiskRun run = open_on_full_disk(t.home(), sparse_file);
    if (!run.namespaces) GTEST_SKIP() << "no user namespaces for an unprivileged tmpfs here";
    EXPECT_EQ(run.signal, 0) << "killed by " << strsignal(run.signal);
    EXPECT_NE(run.text.find("(os error 28)"), std::string::npos) << run.text;
    EXPECT_NE(run.text.find(std::generic_category().message(ENOSPC)), std::string::npos) << run.text;
  }
}

// ---- Tokens and freshness -----------------------------------------------------

TEST(Tokens, NeverZeroNeverRepeatedInAProcess) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::uint64_t t = new_token();
    EXPECT_NE(t, 0u);
    EXPECT_TRUE(seen.insert(t).second);
  }
}

TEST(Tokens, ForkedProcessesDrawTokensOfTheirOwn) {
  (void)new_token();  // the seed exists before the forks
  std::array<std::uint64_t, 3> drawn{};
  for (auto& t : drawn) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::uint64_t mine = new_token();
      ::_exit(::write(pipe_fds[1], &mine, sizeof mine) == sizeof mine ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    ::close(pipe_fds[1]);
    ASSERT_EQ(::read(pipe_fds[0], &t, sizeof t), static_cast<ssize_t>(sizeof t));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  const std::uint64_t parent = new_token();
  const std::set<std::uint64_t> all{drawn[0], drawn[1], drawn[2], parent};
  EXPECT_EQ(all.size(), 4u) << "two forked children, or a child and its parent, drew the same token";
}

TEST(Freshness, AgeAndFutureLimits) {
  struct Case {
    std::uint64_t heartbeat, now;
    bool fresh;
  };
  const Case cases[] = {
      {9'501, 10'000, true},    // 499 ms old
      {9'500, 10'000, false},   // 500 ms old
      {0, 10'000, false},       // none
      {10'000, 10'000, true},
      {10'200, 10'000, true},   // a little in the future
      {20'000, 10'000, true},   // 10 s ahead: still fresh
      {20'001, 10'000, false},  // further: the clock jumped back, the owner may be dead
      {1'700'000'000'000, 0, false},  // clock before the epoch: a real heartbeat is far ahead
  };
  for (const Case& c : cases) EXPECT_EQ(is_fresh(c.heartbeat, c.now), c.fresh) << c.heartbeat << " at " << c.now;
  EXPECT_EQ(wall_ms(std::chrono::system_clock::time_point{} - std::chrono::seconds(1)), 0u);
  EXPECT_EQ(wall_ms(std::chrono::system_clock::time_point{} + std::chrono::microseconds(12'345'999)), 12'345u);
}

// ---- Claims -------------------------------------------------------------------

struct OneFile : ::testing::Test {
  TempHome t;
  OpenedLink link = open_ok(t.link());
  DawLinkFile& f = link.mapping.file();
  DawLinkHeader& h = link.mapping.header();
};

using AppClaims = OneFile;

TEST_F(AppClaims, StaleAfter500MsThenTakenOverWithOneEpoch) {
  const std::uint64_t now = 1'000'000;
  ASSERT_EQ(claim_app_side(h, 22, now - 499), AppClaim::new_owner);
  const std::uint64_t epoch = h.app_epoch.load();
  EXPECT_EQ(claim_app_side(h, 33, now), AppClaim::refused);  // 499 ms old
  EXPECT_EQ(h.app_token.load(), 22u);
  EXPECT_EQ(h.app_epoch.load(), epoch);
  h.app_heartbeat_ms.store(now - 500);
  EXPECT_EQ(claim_app_side(h, 33, now), AppClaim::new_owner);
  EXPECT_EQ(h.app_token.load(), 33u);
  EXPECT_EQ(h.app_heartbeat_ms.load(), now);
  EXPECT_EQ(h.app_epoch.load(), epoch + 1);
  // The owner's own pass only renews the heartbeat.
  EXPECT_EQ(claim_app_side(h, 33, now + 100), AppClaim::still_owner);
  EXPECT_EQ(h.app_heartbeat_ms.load(), now + 100);
  EXPECT_EQ(h.app_epoch.load(), epoch + 1);
}

TEST_F(AppClaims, SendReadJumpsForwardNeverBack) {
  h.send_write.store(10'000);
  h.send_read.store(9'000);
  ASSERT_EQ(claim_app_side(h, 22, 1'000'000), AppClaim::new_owner);
  EXPECT_EQ(h.send_read.load(), 10'000u);
  release_app_side(h, 22);
  h.send_read.store(10'500);
  ASSERT_EQ(claim_app_side(h, 23, 1'000'000), AppClaim::new_owner);
  EXPECT_EQ(h.send_read.load(), 10'500u);
}

TEST_F(AppClaims, ReleaseClearsOnlyOwnClaim) {
  ASSERT_EQ(claim_app_side(h, 22, 1'000'000), AppClaim::new_owner);
  release_app_side(h, 22);
  EXPECT_EQ(h.app_token.load(), 0u);
  EXPECT_EQ(h.app_heartbeat_ms.load(), 0u);
  // Taken over meanwhile: the old owner's release changes nothing.
  ASSERT_EQ(claim_app_side(h, 22, 1'000'000), AppClaim::new_owner);
  h.app_heartbeat_ms.store(1'000'000 - 600);
  ASSERT_EQ(claim_app_side(h, 44, 1'000'000), AppClaim::new_owner);
  release_app_side(h, 22);
  EXPECT_EQ(h.app_token.load(), 44u);
  EXPECT_EQ(h.app_heartbeat_ms.load(), 1'000'000u);
}

using PluginClaims = OneFile;

TEST_F(PluginClaims, FreeOrStaleSideIsTakenFreshOneIsNot) {
  const std::uint64_t now = 1'000'000;
  EXPECT_EQ(claim_plugin_side(h, 11, 44100, now), PluginClaim::owner);
  EXPECT_EQ(h.plugin_heartbeat_ms.load(), now);
  EXPECT_EQ(h.sample_rate.load(), 44100u);
  EXPECT_EQ(claim_plugin_side(h, 12, 48000, now + 499), PluginClaim::not_owner);
  EXPECT_EQ(h.sample_rate.load(), 44100u);
  EXPECT_EQ(claim_plugin_side(h, 12, 48000, now + 500), PluginClaim::owner);
  EXPECT_EQ(h.plugin_token.load(), 12u);
  EXPECT_EQ(h.sample_rate.load(), 48000u);
  release_plugin_side(h, 11);  // not the owner any more
  EXPECT_EQ(h.plugin_token.load(), 12u);
  release_plugin_side(h, 12);
  EXPECT_EQ(h.plugin_token.load(), 0u);
  EXPECT_EQ(h.plugin_heartbeat_ms.load(), 0u);
}

// ---- Rings --------------------------------------------------------------------

using Rings = OneFile;

TEST_F(Rings, WriteWrapsAtTheEndOfTheRing) {
  h.return_write.store(8190);
  h.return_read.store(8190);
  const float block[] = {1, -1, 2, -2, 3, -3, 4, -4};
  EXPECT_EQ(ring_write(return_ring(f), block), 4u);
  EXPECT_EQ(h.return_write.load(), 8194u);
  EXPECT_EQ(f.return_ring[2 * 8190], 1.0f);
  EXPECT_EQ(f.return_ring[2 * 8191 + 1], -2.0f);
  EXPECT_EQ(f.return_ring[0], 3.0f);
  EXPECT_EQ(f.return_ring[3], -4.0f);
  float out[8] = {};
  EXPECT_EQ(ring_read(return_ring(f), out), 4u);
  EXPECT_EQ(std::vector<float>(out, out + 8), std::vector<float>(block, block + 8));
  EXPECT_EQ(h.return_read.load(), 8194u);
}

TEST_F(Rings, PendingAndFreeAreSaturated) {
  EXPECT_EQ(ring_pending(100, 40), 60u);
  EXPECT_EQ(ring_pending(40, 100), 0u);  // a jumped reader ahead of the writer
  EXPECT_EQ(ring_free(8192, 0), 0u);
  EXPECT_EQ(ring_free(9000, 0), 0u);
  EXPECT_EQ(ring_free(40, 100), RING_FRAMES);
  // A full ring takes nothing and a read after a jump keeps the jump.
  h.send_write.store(8192);
  const float frame[] = {1, 1};
  EXPECT_EQ(ring_write(send_ring(f), frame), 0u);
  ring_jump_read(send_ring(f), 8000);
  ring_jump_read(send_ring(f), 10);  // never backwards
  EXPECT_EQ(h.send_read.load(), 8000u);
}

TEST_F(Rings, ImpossibleIndicesAreResynchronisedToTheWriter) {
  struct Case {
    std::uint64_t write, read;
    bool repaired;
  };
  const Case cases[] = {
      {10'000, 10'000, false},                  // empty
      {10'000 + RING_FRAMES, 10'000, false},    // full
      {10'001 + RING_FRAMES, 10'000, true},     // more than a ring's worth waiting
      {0xFFFF'FFFF'FFFF'0000ull, 10'000, true},  // garbage far ahead
      {9'999, 10'000, true},                    // the writer went back
      {0, 0xFFFF'FFFF'FFFF'0000ull, true},
  };
  for (const Case& c : cases) {
    h.send_write.store(c.write);
    h.send_read.store(c.read);
    EXPECT_EQ(ring_resync_read(send_ring(f)), c.repaired) << c.write << " " << c.read;
    EXPECT_EQ(h.send_read.load(), c.repaired ? c.write : c.read);
    EXPECT_EQ(h.send_write.load(), c.write) << "the writer's index is the writer's";
    EXPECT_LE(ring_pending(h.send_write.load(), h.send_read.load()), RING_FRAMES);
  }
}

// ---- The plug-in end's exchange ------------------------------------------------

struct Exchange : ::testing::Test {
  static constexpr std::uint64_t NOW = 2'000'000;
  TempHome t;
  std::unique_ptr<PluginEnd> plugin = *PluginEnd::open(t.link());
  OpenedLink app = open_ok(t.link());
  DawLinkFile& f = app.mapping.file();
  DawLinkHeader& h = app.mapping.header();

  void SetUp() override {
    ASSERT_EQ(plugin->heartbeat(48000, NOW), PluginClaim::owner);
    ASSERT_EQ(claim_app_side(h, app.token, NOW), AppClaim::new_owner);
  }
  // Return audio of `frames` frames, frame i = (i + 1, −(i + 1)).
  void queue_return(std::uint64_t frames) {
    std::vector<float> r(2 * frames);
    for (std::uint64_t i = 0; i < frames; ++i) {
      r[2 * i] = static_cast<float>(i + 1);
      r[2 * i + 1] = -static_cast<float>(i + 1);
    }
    ASSERT_EQ(ring_write(return_ring(f), r), frames);
  }
  bool process(std::vector<float>& block) {
    const rt_guard::ExpectRealtimeSafe rt;
    return plugin->process(block, NOW);
  }
};

TEST_F(Exchange, OnlyTheOwnerWithALiveAppExchanges) {
  std::vector<float> block(128, 1.0f);
  h.app_heartbeat_ms.store(NOW - 500);
  EXPECT_FALSE(process(block));
  h.app_heartbeat_ms.store(NOW);
  h.plugin_token.store(777);  // another instance took over
  EXPECT_FALSE(process(block));
  EXPECT_EQ(h.send_write.load(), 0u);
  EXPECT_EQ(h.wake.load(), 0u);
  EXPECT_EQ(std::count(block.begin(), block.end(), 1.0f), 128);
  h.plugin_token.store(plugin->token());
  EXPECT_TRUE(process(block));
  EXPECT_EQ(h.block_frames.load(), 64u);
  EXPECT_EQ(h.send_write.load(), 64u);
  EXPECT_EQ(h.wake.load(), 1u);
}

TEST_F(Exchange, FullSendRingCountsTheOverflowAndStillWakes) {
  h.send_write.store(h.send_read.load() + 8192);
  std::vector<float> block(128, 1.0f);
  EXPECT_TRUE(process(block));
  EXPECT_EQ(h.overflow_frames.load(), 64u);
  EXPECT_EQ(h.wake.load(), 1u);
  // 8000 waiting and a block of 512: 192 fit, 320 are lost from the block's end.
  h.send_write.store(h.send_read.load() + 8000);
  std::vector<float> big(1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
  const std::uint64_t w = h.send_write.load();
  EXPECT_TRUE(process(big));
  EXPECT_EQ(h.send_write.load(), w + 192);
  EXPECT_EQ(h.overflow_frames.load(), 64u + 320u);
  EXPECT_EQ(h.wake.load(), 2u);
  EXPECT_EQ(f.send_ring[2 * ((w + 191) & RING_MASK)], 382.0f);
}

TEST_F(Exchange, ReturnAudioIsAddedInPortionsUntilTheRingRunsDry) {
  std::vector<float> first(2, 0.0f);
  ASSERT_TRUE(process(first));  // the first block counts as a new epoch
  queue_return(1000);
  std::vector<float> block(1200, 0.5f);  // 600 frames
  const std::uint64_t r = h.return_read.load();
  ASSERT_TRUE(process(block));
  EXPECT_EQ(h.return_read.load(), r + 600);
  EXPECT_EQ(block[0], 1.5f);
  EXPECT_EQ(block[2 * 599 + 1], 0.5f - 600.0f);
}

TEST_F(Exchange, ShortReturnLeavesTheRestOfTheBlockPlain) {
  std::vector<float> first(2, 0.0f);
  ASSERT_TRUE(process(first));
  queue_return(300);
  std::vector<float> block(1200, 0.5f);
  ASSERT_TRUE(process(block));
  EXPECT_EQ(block[2 * 299], 300.5f);
  EXPECT_EQ(block[2 * 300], 0.5f);
  EXPECT_EQ(block[2 * 599 + 1], 0.5f);
  EXPECT_EQ(h.return_read.load(), h.return_write.load());
}

TEST_F(Exchange, BacklogKeepsOneBlockAndANewEpochDropsEverything) {
  std::vector<float> first(2, 0.0f);
  ASSERT_TRUE(process(first));
  queue_return(4000);
  std::vector<float> block(1024, 0.0f);  // 512 frames
  ASSERT_TRUE(process(block));
  // Frames 3489..4000 of the queue were left waiting, and then played.
  EXPECT_EQ(block[0], 3489.0f);
  EXPECT_EQ(block[2 * 511], 4000.0f);
  EXPECT_EQ(h.return_read.load(), h.return_write.load());

  queue_return(100);
  h.app_epoch.fetch_add(1);  // the app claimed again
  std::vector<float> next(64, 0.0f);
  ASSERT_TRUE(process(next));
  EXPECT_EQ(std::count(next.begin(), next.end(), 0.0f), 64);
  EXPECT_EQ(h.return_read.load(), h.return_write.load());
}

TEST_F(Exchange, EmptyBlockStillWakesAndSkipsWaitingReturnAudio) {
  std::vector<float> first(2, 0.0f);
  ASSERT_TRUE(process(first));
  queue_return(50);
  std::vector<float> none;
  ASSERT_TRUE(process(none));
  EXPECT_EQ(h.block_frames.load(), 0u);
  EXPECT_EQ(h.wake.load(), 2u);
  EXPECT_EQ(h.return_read.load(), h.return_write.load());
}

TEST_F(Exchange, DroppingTheEndReleasesItsSide) {
  plugin.reset();
  EXPECT_EQ(h.plugin_token.load(), 0u);
  EXPECT_EQ(h.plugin_heartbeat_ms.load(), 0u);
}

}  // namespace
}  // namespace tova::daw
