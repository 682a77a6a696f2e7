// app_shell_host: the desktop program with the shell tests' page and hooks
// (shell_program_test.cpp runs it). What it sees goes as "key<TAB>value" lines
// to the file TOVA_SHELL_HOST_REPORT names:
//   pid         its process id, once the window is about to show
//   title       each title the page sets
//   final-exit  each run of its final-exit step
// TOVA_SHELL_HOST_IDENTIFIER runs it under another identifier.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/src/shell/host/host.h"
#include "app/src/shell/setup.h"
#include "app/src/shell/shell.h"

namespace tova::app {
const AssetTable& shell_fixture_assets();
}

namespace {

void report(const std::string& key, const std::string& value) {
  const char* path = std::getenv("TOVA_SHELL_HOST_REPORT");
  if (path == nullptr) return;
  std::string line = key + "\t";
  for (const char c : value) line += c == '\n' ? ' ' : c;
  line += '\n';
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (title != nullptr && *title != '\0') report("title", title);
}

}  // namespace

int main(int argc, char** argv) {
  tova::app::ShellHooks hooks;
  hooks.assets = &tova::app::shell_fixture_assets();
  if (const char* identifier = std::getenv("TOVA_SHELL_HOST_IDENTIFIER")) hooks.identifier = identifier;
  hooks.ready = [](tova::app::Host& host, tova::app::ShellState& state) {
    g_signal_connect(host.view(), "notify::title", G_CALLBACK(&on_title), nullptr);
    state.final_exit.add([] { report("final-exit", ""); });
    report("pid", std::to_string(::getpid()));
  };
  return tova::app::run_shell(argc, argv, hooks);
}
