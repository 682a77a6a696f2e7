// The DAW plug-in installer without a window: where the program finds its
// bundles, what app_info says of them, and installations into a temporary
// home, each run as a child process (app_daw_plugin_install_child) with the
// real cp, so its standard error (the log line, cp's own messages) is seen as
// the engine log would see it. No case relies on permission bits: CI runs as
// root. The cases that need a full or read-only file system mount a tmpfs in a
// mount namespace of their own (`unshare -rm`, or `unshare -m` as root).

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/src/bridge/commands.h"
#include "app/src/context/context.h"
#include "app/src/daw_plugin/installer.h"
#include "app/src/shell/folders.h"
#include "app/src/shell/setup.h"
#include "app/tests/daw_plugin_fixture.h"
#include "app/tests/test_files.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova::app {
namespace {

using namespace std::chrono_literals;
using namespace daw_plugin_fixture;
using test_files::read_file;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ChildRun {
  int exit_code = -1;
  std::string output;  // standard output and error together
};

// Runs `command` (already quoted) with sh and waits for it.
ChildRun run_shell(const std::string& command) {
  ChildRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) run.output.append(buf, n);
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The prefix that gives a child a mount namespace where it may mount a tmpfs,
// or "" with the reason in `why`.
std::string mount_namespace(std::string& why) {
  const std::string probe = " sh -c 'd=$(mktemp -d) && mount -t tmpfs -o size=64k tmpfs \"$d\"; r=$?; umount \"$d\" 2>/dev/null; rmdir \"$d\"; exit $r'";
  const auto user = run_shell("unshare -rm" + probe);
  if (user.exit_code == 0) return "unshare -rm";
  why = "unshare -rm: " + user.output;
  if (::geteuid() == 0) {
    const auto plain = run_shell("unshare -m" + probe);
    if (plain.exit_code == 0) return "unshare -m";
    why += "; unshare -m: " + plain.output;
  }
  return "";
}

// A temporary case folder: the source folder "DAW Plugin" with the fixture
// bundles, and an empty home.
struct Case {
  fs::path dir = test_files::private_folder("daw-plugin");
  fs::path source = dir / "DAW Plugin";
  fs::path home = dir / "home";
  int inherited_fd = -1;  // a descriptor the child inherits, closed with the case

  explicit Case(std::size_t so_bytes = 4096, std::size_t clap_bytes = 3000) {
    fs::create_directories(source);
    make_bundles(source, so_bytes, clap_bytes);
    fs::create_directories(home);
  }
  ~Case() {
    if (inherited_fd >= 0) ::close(inherited_fd);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path target(std::size_t row) const {
    return home / DAW_PLUGIN_BUNDLES[row].destination / DAW_PLUGIN_BUNDLES[row].name;
  }
  // A script standing in for the copy program.
  fs::path script(const std::string& name, const std::string& body) const {
    const fs::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string text(std::string pattern) const {
    for (auto at = pattern.find("{home}"); at != std::string::npos; at = pattern.find("{home}")) {
      pattern.replace(at, 6, home.string());
    }
    return pattern;
  }
};

ChildRun install_in_child(const Case& c, const std::vector<std::string>& extra, const std::string& prefix = "") {
  std::string command = prefix.empty() ? "exec" : "exec " + prefix;
  command += " " + quoted(APP_DAW_PLUGIN_INSTALL_CHILD) + " " + quoted(c.source.string()) + " --home " +
             quoted(c.home.string());
  for (const auto& a : extra) command += " " + quoted(a);
  return run_shell(command);
}

// The state a target must be in after a row.
enum class Target {
  installed,  // a copy of the source bundle (not a link), bytes, modes, times and inner links equal
  absent,     // nothing there, not even a link
  unchecked,  // the row looks itself
};

struct Row {
  const char* name;
  std::function<void(Case&, std::vector<std::string>&)> arrange;  // adds to the child's arguments
  std::string reply;  // "null" or the error text; "{home}" stands for the home folder
  Target clap;
  Target vst3;
  std::function<void(const Case&, const ChildRun&)> check;  // the row's own findings
  std::size_t so_bytes = 4096;
  std::size_t clap_bytes = 3000;
};

void expect_target(const Case& c, std::size_t row, Target expected) {
  const fs::path target = c.target(row);
  switch (expected) {
    case Target::installed:
      EXPECT_FALSE(fs::is_symlink(target)) << target;
      EXPECT_EQ(tree_difference(c.source / DAW_PLUGIN_BUNDLES[row].name, target), "");
      break;
    case Target::absent:
      EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::not_found) << target;
      break;
    case Target::unchecked:
      break;
  }
}

void run_row(const Row& row, const std::string& prefix = "") {
  SCOPED_TRACE(row.name);
  Case c(row.so_bytes, row.clap_bytes);
  std::vector<std::string> args;
  if (row.arrange) row.arrange(c, args);
  const ChildRun run = install_in_child(c, args, prefix);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("reply: " + c.text(row.reply) + "\n"), std::string::npos) << run.output;
  expect_target(c, 0, row.clap);
  expect_target(c, 1, row.vst3);
  const std::string logged = c.text("DAW 外掛裝好了:{home}/.clap、{home}/.vst3\n");
  EXPECT_EQ(test_files::count_of(run.output, logged), row.reply == "null" ? 1u : 0u) << run.output;
  if (row.check) row.check(c, run);
}

TEST(DawPluginInstall, TableOfHomes) {
  const Row rows[] = {
      {"a fresh home: both folders made, the bundles copied as they are", nullptr, "null", Target::installed,
       Target::installed,
       [](const Case& c, const ChildRun&) {
         // 0777 before the umask, which the child took from this process.
         const mode_t mask = ::umask(0);
         ::umask(mask);
         for (const char* folder : {".clap", ".vst3"}) {
           struct stat st {};
           ASSERT_EQ(::stat((c.home / folder).c_str(), &st), 0) << folder;
           EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
           EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask) << folder;
         }
         EXPECT_EQ(fs::read_symlink(c.target(1) / "Contents" / "current.so"), "x86_64-linux/Tova Lune.so");
       }},
      {"older bundles with a stale extra file, a copy an installation killed part-way left: replaced as a whole, "
       "the leftover gone",
       [](Case& c, std::vector<std::string>&) {
         fs::create_directories(c.home / ".clap");
         write_bytes(c.target(0), 100, 'o');
         fs::create_directories(c.target(1) / "Contents" / "x86_64-linux");
         write_bytes(c.target(1) / "Contents" / "x86_64-linux" / "Tova Lune.so", 100, 'o');
         std::ofstream(c.target(1) / "Contents" / "stale.txt") << "from an older version\n";
         const fs::path leftover = c.home / ".vst3" / ".tova-lune-install-k1LLed" / "bundle" / "Contents";
         fs::create_directories(leftover);
         write_bytes(leftover / "half.so", 100, 'h');
       },
       "null", Target::installed, Target::installed,
       [](const Case& c, const ChildRun&) {
         for (const char* folder : {".clap", ".vst3"}) {
           std::vector<std::string> names;
           for (const auto& e : fs::directory_iterator(c.home / folder)) names.push_back(e.path().filename().string());
           EXPECT_EQ(names.size(), 1u) << folder << ": " << testing::PrintToString(names);
         }
       }},
      {"~/.vst3 a regular file: the folder cannot be made, the CLAP bundle stays installed",
       [](Case& c, std::vector<std::string>&) { std::ofstream(c.home / ".vst3") << "not a folder\n"; },
       "建不了 {home}/.vst3:Not a directory", Target::installed, Target::unchecked,
       [](const Case& c, const ChildRun&) { EXPECT_EQ(read_file(c.home / ".vst3"), "not a folder\n"); }},
      {"the targets links to the member's own build: replaced by copies, the build untouched",
       [](Case& c, std::vector<std::string>&) {
         make_bundles(c.dir / "own-build", 5000);
         make_bundles(c.dir / "own-build-as-it-was", 5000);
         fs::create_directories(c.home / ".clap");
         fs::create_directories(c.home / ".vst3");
         fs::create_symlink(c.dir / "own-build" / "Tova Lune.clap", c.target(0));
         fs::create_directory_symlink("../../own-build/Tova Lune.vst3", c.target(1));
       },
       "null", Target::installed, Target::installed,
       [](const Case& c, const ChildRun&) {
         EXPECT_EQ(tree_difference(c.dir / "own-build-as-it-was", c.dir / "own-build"), "");
       }},
      {"dangling links at the targets: removed, the bundles installed",
       [](Case& c, std::vector<std::string>&) {
         fs::create_directories(c.home / ".clap");
         fs::create_directories(c.home / ".vst3");
         fs::create_symlink(c.dir / "gone" / "Tova Lune.clap", c.target(0));
         fs::create_directory_symlink("../gone/Tova Lune.vst3", c.target(1));
       },
       "null", Target::installed, Target::installed, nullptr},
      {"the copy program missing: it cannot start, nothing copied, the run ends",
       [](Case& c, std::vector<std::string>& args) {
         args.insert(args.end(), {"--copy", (c.dir / "no-such-cp").string()});
       },
       "複製外掛失敗:No such file or directory", Target::absent, Target::absent,
       [](const Case& c, const ChildRun&) { EXPECT_FALSE(fs::exists(c.home / ".vst3")); }},
      {"the VST3 copy fails: the CLAP bundle stays installed, the reply names the VST3 bundle",
       [](Case& c, std::vector<std::string>& args) {
         args.insert(args.end(), {"--copy", c.script("vst3-failing-cp", "case \"$5\" in *.vst3) exit 3;; esac\n"
                                                                          "exec /bin/cp \"$@\"\n")
                                                   .string()});
       },
       "複製 Tova Lune.vst3 失敗(結束碼 3)", Target::installed, Target::absent, nullptr},
      {"the copy program killed: the bundle and the signal named, the run ends",
       [](Case& c, std::vector<std::string>& args) {
         args.insert(args.end(), {"--copy", c.script("killed-cp", "kill -KILL $$\n").string()});
       },
       "複製 Tova Lune.clap 失敗(訊號 SIGKILL)", Target::absent, Target::absent,
       [](const Case& c, const ChildRun&) { EXPECT_FALSE(fs::exists(c.home / ".vst3")); }},
      {"the copy program's arguments exactly, no descriptor of the program but its standard streams",
       [](Case& c, std::vector<std::string>& args) {
         // Left open (no close-on-exec) in this process and so in the child:
         // the copy program must not have it.
         c.inherited_fd = ::open(c.dir.c_str(), O_RDONLY | O_DIRECTORY);
         const int fd = c.inherited_fd;
         ASSERT_GE(fd, 3);
         const std::string log = (c.dir / "argv.txt").string();
         args.insert(args.end(), {"--copy", c.script("recording-cp", "for a; do printf '%s\\n' \"$a\" >> " +
                                                                        quoted(log) + "; done\n"
                                                                        "if [ -e /proc/$$/fd/" + std::to_string(fd) +
                                                                        " ]; then echo open >> " + quoted(log) +
                                                                        "; fi\nexec /bin/cp \"$@\"\n")
                                                   .string()});
       },
       "null", Target::installed, Target::installed,
       [](const Case& c, const ChildRun&) {
         // Each bundle is copied to a new name in a folder of its own beside
         // the target, then renamed into place.
         std::istringstream lines(read_file(c.dir / "argv.txt"));
         for (std::size_t row = 0; row < DAW_PLUGIN_BUNDLES.size(); ++row) {
           SCOPED_TRACE(DAW_PLUGIN_BUNDLES[row].name);
           std::vector<std::string> argv(6);
           for (auto& arg : argv) std::getline(lines, arg);
           const std::vector<std::string> fixed(argv.begin(), argv.begin() + 5);
           EXPECT_EQ(fixed, (std::vector<std::string>{"-R", "-H", "--preserve=mode,timestamps", "--",
                                                     (c.source / DAW_PLUGIN_BUNDLES[row].name).string()}));
           const fs::path staged = argv[5];
           EXPECT_EQ(staged.parent_path().parent_path(), c.target(row).parent_path()) << staged;
           EXPECT_TRUE(staged.parent_path().filename().string().starts_with(".tova-lune-install-")) << staged;
           EXPECT_EQ(staged.filename(), "bundle") << staged;
           EXPECT_FALSE(fs::exists(staged.parent_path())) << staged;
         }
         std::string rest;
         EXPECT_FALSE(std::getline(lines, rest)) << rest;
       }},
  };
  for (const Row& row : rows) run_row(row);
}

// The failures only a full or read-only file system gives: ~/.vst3 or ~/.clap
// is a small tmpfs.
TEST(DawPluginInstall, TableOfFileSystemsThatRefuse) {
  std::string why;
  const std::string prefix = mount_namespace(why);
  if (prefix.empty()) GTEST_SKIP() << "mount namespaces are refused here, " << why;
  const Row rows[] = {
      {"read-only over an older bundle: nothing can be copied beside it, it stays, the CLAP bundle stays installed",
       [](Case&, std::vector<std::string>& args) {
         args.insert(args.end(), {"--tmpfs-vst3", "1m", "--old-read-only"});
       },
       "複製外掛失敗:Read-only file system", Target::installed, Target::unchecked,
       [](const Case&, const ChildRun& run) {
         EXPECT_NE(run.output.find("vst3: Tova Lune.vst3/Contents/old.txt\n"), std::string::npos) << run.output;
       }},
      {"64 KiB against a 1 MiB module: cp fails for want of space, the CLAP bundle stays installed",
       [](Case&, std::vector<std::string>& args) { args.insert(args.end(), {"--tmpfs-vst3", "64k"}); },
       "複製 Tova Lune.vst3 失敗(結束碼 1)", Target::installed, Target::unchecked,
       [](const Case&, const ChildRun& run) {
         // cp's own message reaches the program's standard error: the engine log.
         EXPECT_NE(run.output.find("No space left on device"), std::string::npos) << run.output;
       },
       1u << 20},
      // The program's own bundles installed before, a newer one that does not
      // fit: the older one stays whole where a host loads it, no part of the
      // newer one is left, and a host's load still takes it.
      {"~/.clap too small for the newer CLAP bundle: the older one stays, loadable",
       [](Case&, std::vector<std::string>& args) {
         args.insert(args.end(),
                     {"--tmpfs-clap", "20m", "--old", APP_DAW_PLUGIN_DIR, "--load", ".clap/Tova Lune.clap"});
       },
       "複製 Tova Lune.clap 失敗(結束碼 1)", Target::unchecked, Target::unchecked,
       [](const Case&, const ChildRun& run) {
         EXPECT_NE(run.output.find("same: Tova Lune.clap\nsame: Tova Lune.vst3\n"), std::string::npos) << run.output;
         EXPECT_EQ(test_files::count_of(run.output, "clap: "), 1u) << run.output;
         EXPECT_NE(run.output.find("clap: Tova Lune.clap\n"), std::string::npos) << run.output;
         EXPECT_NE(run.output.find("loaded: .clap/Tova Lune.clap\n"), std::string::npos) << run.output;
         EXPECT_EQ(run.output.find("not loaded"), std::string::npos) << run.output;
       },
       4096, 24u << 20},
      {"~/.vst3 too small for the newer VST3 bundle: the older one stays, loadable, the CLAP bundle installed",
       [](Case&, std::vector<std::string>& args) {
         args.insert(args.end(), {"--tmpfs-vst3", "20m", "--old", APP_DAW_PLUGIN_DIR, "--load",
                                  ".vst3/Tova Lune.vst3/Contents/x86_64-linux/Tova Lune.so"});
       },
       "複製 Tova Lune.vst3 失敗(結束碼 1)", Target::installed, Target::unchecked,
       [](const Case&, const ChildRun& run) {
         EXPECT_NE(run.output.find("same: Tova Lune.vst3\n"), std::string::npos) << run.output;
         std::set<std::string> left;
         std::istringstream lines(run.output);
         for (std::string line; std::getline(lines, line);) {
           if (line.starts_with("vst3: ")) left.insert(line.substr(6));
         }
         std::set<std::string> old;
         const fs::path old_bundle = fs::path(APP_DAW_PLUGIN_DIR) / "Tova Lune.vst3";
         old.insert("Tova Lune.vst3");
         for (const auto& e : fs::recursive_directory_iterator(old_bundle)) {
           old.insert((fs::path("Tova Lune.vst3") / fs::relative(e.path(), old_bundle)).string());
         }
         EXPECT_EQ(left, old) << run.output;
         EXPECT_NE(run.output.find("loaded: .vst3/Tova Lune.vst3/Contents/x86_64-linux/Tova Lune.so\n"),
                   std::string::npos)
             << run.output;
         EXPECT_EQ(run.output.find("not loaded"), std::string::npos) << run.output;
       },
       24u << 20},
  };
  for (const Row& row : rows) run_row(row, prefix);
}

TEST(DawPluginInstall, NoHomeFolderIsTold) {
  Case c;
  DawPluginPlaces places;
  places.home = std::nullopt;
  EXPECT_EQ(install_daw_plugin_blocking(c.source, places), std::string(NO_HOME_FOLDER));
  // What the command reads when neither HOME nor the user database gives one.
  EXPECT_FALSE(home_from(FolderSource{}).has_value());
}

// ---- the source folder, app_info and the command --------------------------------------------

// Runs an async command of `table` and waits for its answer.
Answer run_async_command(const CommandTable& table, std::string_view name) {
  std::atomic<bool> done{false};
  Answer answer;
  dispatch_command(table, CommandArgs(name, "{}"), [&](Answer a) {
    answer = std::move(a);
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done);
  return answer;
}

TEST(DawPluginInstall, SourceFolderAppInfoAndTheCommand) {
  struct SourceRow {
    const char* name;
    std::function<std::optional<fs::path>(const fs::path& dir)> resources;  // made under `dir`
    bool present;
  };
  const SourceRow rows[] = {
      {"both bundles",
       [](const fs::path& dir) {
         make_bundles(dir / "share/tovalune/DAW Plugin");
         return dir / "share/tovalune";
       },
       true},
      {"only the VST3 bundle",
       [](const fs::path& dir) {
         make_bundles(dir / "share/tovalune/DAW Plugin");
         fs::remove(dir / "share/tovalune/DAW Plugin/Tova Lune.clap");
         return dir / "share/tovalune";
       },
       false},
      {"the folder and a bundle reached through links",
       [](const fs::path& dir) {
         make_bundles(dir / "built");
         fs::create_directories(dir / "share/tovalune/DAW Plugin");
         fs::create_directory_symlink("../../../built/Tova Lune.vst3", dir / "share/tovalune/DAW Plugin/Tova Lune.vst3");
         fs::create_symlink(dir / "built/Tova Lune.clap", dir / "share/tovalune/DAW Plugin/Tova Lune.clap");
         fs::create_directories(dir / "other");
         fs::create_directory_symlink("../share/tovalune", dir / "other/tovalune");
         return dir / "other/tovalune";
       },
       true},
      {"a bundle that is a dangling link",
       [](const fs::path& dir) {
         make_bundles(dir / "share/tovalune/DAW Plugin");
         fs::remove(dir / "share/tovalune/DAW Plugin/Tova Lune.clap");
         fs::create_symlink(dir / "gone.clap", dir / "share/tovalune/DAW Plugin/Tova Lune.clap");
         return dir / "share/tovalune";
       },
       false},
      {"a resource folder without the plug-in",
       [](const fs::path& dir) {
         fs::create_directories(dir / "share/tovalune");
         return dir / "share/tovalune";
       },
       false},
      {"no resource folder", [](const fs::path&) { return std::optional<fs::path>(); }, false},
  };
  for (const SourceRow& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = test_files::private_folder("daw-plugin-source");
    DawPluginPlaces places;
    places.resources = row.resources(dir);
    places.home = dir / "home";
    fs::create_directories(*places.home);

    const auto source = daw_plugin_source_dir(places.resources);
    EXPECT_EQ(source.has_value(), row.present);
    if (source) {
      EXPECT_EQ(*source, *places.resources / "DAW Plugin");
    }

    ShellState state;
    CommandTable table;
    Availability availability;
    availability.daw_plugin = [&] { return daw_plugin_source_dir(places.resources).has_value(); };
    add_app_commands(table, state, generate_context(), availability);
    add_daw_plugin_commands(table, [&] { return places; });
    EXPECT_EQ(nlohmann::json::parse(run_async_command(table, "app_info").text)["daw_plugin"], row.present);

    const Answer answer = run_async_command(table, "app_install_daw_plugin");
    if (row.present) {
      EXPECT_TRUE(answer.ok) << answer.text;
      EXPECT_EQ(answer.text, "null");
      // Copies, never links into the program's tree, even from a linked bundle.
      EXPECT_FALSE(fs::is_symlink(*places.home / ".clap/Tova Lune.clap"));
      EXPECT_FALSE(fs::is_symlink(*places.home / ".vst3/Tova Lune.vst3"));
      EXPECT_TRUE(fs::is_regular_file(*places.home / ".clap/Tova Lune.clap"));
      EXPECT_TRUE(fs::is_regular_file(*places.home / ".vst3/Tova Lune.vst3/Contents/x86_64-linux/Tova Lune.so"));
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.text, DAW_PLUGIN_ABSENT);
      EXPECT_TRUE(fs::is_empty(*places.home)) << "nothing is made in the home";
    }
    fs::remove_all(dir);
  }
}

TEST(DawPluginInstall, AnExceptionInTheWorkIsTheThreadsFailure) {
  CommandTable table;
  add_daw_plugin_commands(table, []() -> DawPluginPlaces { throw std::runtime_error("資料夾表讀壞了"); });
  const Answer answer = run_async_command(table, "app_install_daw_plugin");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "安裝外掛的執行緒出錯:資料夾表讀壞了");
}

// <root>/share/tovalune for <root>/bin/tovalune, also once an update replaced
// the running file; the build tree is laid out the same way, and its plug-in
// folder is a link to where the build puts the bundles.
TEST(DawPluginInstall, ResourceFolderBesideTheProgram) {
  EXPECT_EQ(resource_dir_of("/opt/tovalune/bin/tovalune"), fs::path("/opt/tovalune/share/tovalune"));
  EXPECT_EQ(resource_dir_of("/opt/tovalune/bin/tovalune (deleted)"), fs::path("/opt/tovalune/share/tovalune"));
  EXPECT_EQ(resource_dir_of("bin/tovalune"), std::nullopt);

  // This test program is <build>/app/app_tests: its resources are the build tree's.
  const fs::path build = fs::canonical(APP_BUILD_DIR).parent_path();
  EXPECT_EQ(resource_dir(), build / "share/tovalune");
  const fs::path link = build / "share/tovalune/DAW Plugin";
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::read_symlink(link).is_relative());
  EXPECT_TRUE(fs::equivalent(link, APP_DAW_PLUGIN_DIR));
  EXPECT_TRUE(daw_plugin_available());
}

}  // namespace
}  // namespace tova::app
