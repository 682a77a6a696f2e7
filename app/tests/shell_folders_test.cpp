// The shell's folders, the versions it reads before the window opens, and the
// boot object the page is given.

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/src/context/context.h"
#include "app/src/shell/boot.h"
#include "app/src/shell/engine_slot.h"
#include "app/src/shell/folders.h"

namespace tova::app {
namespace {

// The five values of source stand, in order, for HOME, the user database's home, and the XDG data,
// state and cache folders. {} is a value that is not set, "" one that is set but empty.
struct FolderCase {
  const char* name;
  FolderSource source;
  const char* identifier;  // null: the program's own
  const char* home;        // null: no usable home
  // The three expected folders are null just in the row without a home, where the loop never reads
  // them. The logs folder follows the XDG state value.
  const char* data;
  const char* logs;
  const char* cache;
};

// HOME counts when it is non-empty UTF-8, otherwise the user database decides. An XDG value counts
// when it is an absolute path, and each is judged alone: with just the state folder set to
// /x/state, logs go to /x/state/org.example.other while data and cache stay under /home/ann.
TEST(ShellFolders, FollowHomeUserDatabaseAndXdg) {
  const FolderCase cases[] = {
      {"HOME set", {"/home/ann", "/home/db", {}, {}, {}}, nullptr, "/home/ann", "/home/ann/.local/share/Tovalune",
       "/home/ann/.local/state/Tovalune", "/home/ann/.cache/Tovalune"},
      {"HOME unset: the user database", {{}, "/home/db", {}, {}, {}}, nullptr, "/home/db",
       "/home/db/.local/share/Tovalune", "/home/db/.local/state/Tovalune", "/home/db/.cache/Tovalune"},
      {"HOME not UTF-8", {"/home/\xff", "/home/db", {}, {}, {}}, nullptr, "/home/db",
       "/home/db/.local/share/Tovalune", "/home/db/.local/state/Tovalune", "/home/db/.cache/Tovalune"},
      {"HOME empty", {"", "/home/db", {}, {}, {}}, nullptr, "/home/db", "/home/db/.local/share/Tovalune",
       "/home/db/.local/state/Tovalune", "/home/db/.cache/Tovalune"},
      {"no home at all", {{}, {}, {}, {}, {}}, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"XDG set", {"/home/ann", {}, "/x/data", "/x/state", "/x/cache"}, nullptr, "/home/ann", "/x/data/Tovalune",
       "/x/state/Tovalune", "/x/cache/Tovalune"},
      {"XDG empty", {"/home/ann", {}, "", "", ""}, nullptr, "/home/ann", "/home/ann/.local/share/Tovalune",
       "/home/ann/.local/state/Tovalune", "/home/ann/.cache/Tovalune"},
      {"XDG relative", {"/home/ann", {}, "data", "./state", "cache"}, nullptr, "/home/ann",
       "/home/ann/.local/share/Tovalune", "/home/ann/.local/state/Tovalune", "/home/ann/.cache/Tovalune"},
      {"another identifier", {"/home/ann", {}, {}, "/x/state", {}}, "org.example.other", "/home/ann",
       "/home/ann/.local/share/org.example.other", "/x/state/org.example.other",
       "/home/ann/.cache/org.example.other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto home = home_from(c.source);
    // Without a home there is nothing to build on, and going on would dereference an empty home
    // and compare with null paths.
    if (c.home == nullptr) {
      EXPECT_FALSE(home);
      continue;
    }
    // An ASSERT, since the lines below dereference home; a failure here also ends the remaining
    // rows.
    ASSERT_TRUE(home);
    EXPECT_EQ(*home, c.home);
    const std::string_view identifier = c.identifier ? c.identifier : generate_context().identifier;
    EXPECT_EQ(data_dir_in(c.source, *home, identifier), c.data);
    EXPECT_EQ(logs_dir_in(c.source, *home, identifier), c.logs);
    EXPECT_EQ(cache_dir_in(c.source, *home, identifier), c.cache);
  }
}

TEST(ShellFolders, LogsFolderFirstChoiceWins) {
  // The choice is process-wide: made in a child, so this process keeps none.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test binary anew for the child, so no earlier choice is in force
  // there. The order of the checks matters: the default folder must be read before the first set,
  // and the second set must be refused without changing the folder or the log path. The exit code
  // carries the result.
  EXPECT_EXIT(
      {
        const bool ok = current_logs_dir() == logs_dir(generate_context().identifier) &&
                        set_logs_dir_once("/first/choice") && !set_logs_dir_once("/second/choice") &&
                        current_logs_dir() == "/first/choice" &&
                        shell_log_path() == "/first/choice/Tovalune.log";
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// PRETTY_NAME wins unless it is missing, empty or not UTF-8; then NAME is used, with VERSION_ID
// after a space when that has a value: "Fedora Linux" and 40 give "Fedora Linux 40", while an
// empty VERSION_ID leaves plain "Void".
TEST(SystemVersion, ReadFromOsRelease) {
  const struct {
    const char* name;
    const char* text;
    // nullopt when neither name is usable; ID is not taken in their place.
    std::optional<std::string> expected;
  } cases[] = {
      {"double quotes", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"unquoted", "PRETTY_NAME=Plain\n", "Plain"},
      {"escapes", "PRETTY_NAME=\"say \\\"hi\\\" \\\\ \\$HOME \\`x\\`\"\n", "say \"hi\" \\ $HOME `x`"},
      {"comments and blanks", "# PRETTY_NAME=\"commented\"\n\n  PRETTY_NAME=\"real\"  \n", "real"},
      {"no PRETTY_NAME", "NAME=\"Fedora Linux\"\nVERSION_ID=40\n", "Fedora Linux 40"},
      {"name only", "NAME=Gentoo\n", "Gentoo"},
      {"empty pretty name", "PRETTY_NAME=\"\"\nNAME=Void\nVERSION_ID=\"\"\n", "Void"},
      {"nothing usable", "ID=debian\nHOME_URL=\"https://www.debian.org/\"\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"not UTF-8", "PRETTY_NAME=\"bad \xff\"\nNAME=Good\n", "Good"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(system_name_from_os_release(c.text), c.expected);
  }
}

// A bare "2" is older than 2.40, a bare "3" is not, and blanks around a version are ignored.
// 4294967296 is 2^32: cut to 32 bits it would become 0, and 2.0 would wrongly count as too old.
TEST(SystemVersion, WebKitTooOldAgainstTheMinimum) {
  const struct {
    const char* version;
    // Text that cannot be read as a version, such as "2.x" or "2..40", gives false, so a member is
    // not told to update on a guess.
    bool too_old;
  } cases[] = {
      {"2.40", false},  {"2.40.0", false}, {"2.39.9", true}, {"2", true},      {"2.x", false},
      {"", false},      {"  ", false},     {"2.50.6", false}, {" 2.38 ", true}, {"2..40", false},
      {"-2.40", false}, {"3", false},      {"2.4294967296", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Boot boot;
    // The safari field holds the WebKitGTK version and macos the system's name, as system_line
    // prints them.
    boot.safari = c.version;
    EXPECT_EQ(boot.safari_too_old("2.40"), c.too_old);
  }
  // Never set, which is a different state from the empty text in the table.
  Boot unknown;
  EXPECT_FALSE(unknown.safari_too_old("2.40"));
  // The build's own minimum is the one the check runs against.
  EXPECT_EQ(generate_context().min_webkit_version, "2.40");
}

TEST(SystemVersion, SystemLineSaysWhatIsUnknown) {
  Boot boot;
  // 讀不到 means "cannot be read" and fills the place of each unset value.
  EXPECT_EQ(boot.system_line(), "系統:讀不到,WebKitGTK 讀不到");
  boot.macos = "Debian GNU/Linux 12 (bookworm)";
  boot.safari = "2.50.6";
  EXPECT_EQ(boot.system_line(), "系統:Debian GNU/Linux 12 (bookworm),WebKitGTK 2.50.6");
}

// The comparison is on exact text, so key order and spacing count. Unknown versions stay as null
// rather than dropping their keys, and a stray \xff byte becomes U+FFFD (EF BF BD), which keeps
// the text valid JSON.
TEST(BootObject, CompactSortedAndAlwaysValid) {
  const struct {
    const char* name;
    BootInfo info;
    const char* json;
  } cases[] = {
      {"all known",
       {"/home/ann/.local/state/Tovalune/Tovalune.log", "Debian 12", "2.50.6", false},
       R"({"log":"/home/ann/.local/state/Tovalune/Tovalune.log","macos":"Debian 12","safari":"2.50.6","safari_too_old":false})"},
      {"versions unknown", {"/l", std::nullopt, std::nullopt, false},
       R"({"log":"/l","macos":null,"safari":null,"safari_too_old":false})"},
      {"too old", {"/l", "x", "2.38.0", true}, R"({"log":"/l","macos":"x","safari":"2.38.0","safari_too_old":true})"},
      {"a quote and a line feed in the path", {"/home/a\"b\nc/x.log", std::nullopt, std::nullopt, false},
       R"({"log":"/home/a\"b\nc/x.log","macos":null,"safari":null,"safari_too_old":false})"},
      {"a byte that is not UTF-8", {"/home/\xff/x.log", std::nullopt, std::nullopt, false},
       "{\"log\":\"/home/\xEF\xBF\xBD/x.log\",\"macos\":null,\"safari\":null,\"safari_too_old\":false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.info.json(), c.json);
    // Checked apart from the expected text, so a malformed string in the table cannot pass
    // unnoticed.
    EXPECT_TRUE(nlohmann::json::accept(c.info.json()));
    // The JSON is placed in the script as an object literal, so malformed text would be a syntax
    // error and leave the page without its boot object.
    EXPECT_EQ(c.info.init_script(), std::string("window.__TOVALUNE_BOOT__ = ") + c.json + ";");
  }
}

TEST(BootObject, StartErrorForThePage) {
  const StartError error{"/home/a\"b/Tovalune.log", "引擎起不來:沒有設定 API Server\n第二行"};
  EXPECT_EQ(error.json(), R"({"log":"/home/a\"b/Tovalune.log","message":"引擎起不來:沒有設定 API Server\n第二行"})");
}

}  // namespace
}  // namespace tova::app
