#include "app/src/shell/shell.h"

#include <glib-unix.h>
#include <langinfo.h>
#include <signal.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/src/boot/report.h"
#include "app/src/boot/shell_watchdog.h"
#include "app/src/bridge/commands.h"
#include "app/src/bridge/events.h"
#include "app/src/bridge/host_object.h"
#include "app/src/bridge/page_links.h"
#include "app/src/context/context.h"
#include "app/src/daw_plugin/installer.h"
#include "app/src/shell/boot.h"
#include "app/src/shell/crash_log.h"
#include "app/src/shell/folders.h"
#include "app/src/shell/host/host.h"
#include "app/src/shell/setup.h"
#include "app/src/update/commands.h"
#include "app/src/youtube/built_in.h"
#include "app/src/youtube/commands.h"

namespace tova::app {
namespace {

struct Options {
  bool null_audio = false;
};

// Our options and GTK's. A wrong option is a usage error, told apart from a
// missing display (which gtk_init_with_args reports the same way) by parsing
// first without opening the display.
bool parse_options(int& argc, char**& argv, Options& options) {
  gboolean null_audio = FALSE;
  GOptionEntry entries[] = {
      {"null-audio", 0, 0, G_OPTION_ARG_NONE, &null_audio, "不開音訊裝置(開發與測試用)", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext* parser = g_option_context_new(nullptr);
  g_option_context_add_main_entries(parser, entries, nullptr);
  g_option_context_add_group(parser, gtk_get_option_group(FALSE));
  GError* error = nullptr;
  const bool parsed = g_option_context_parse(parser, &argc, &argv, &error) != FALSE;
  g_option_context_free(parser);
  if (!parsed) {
    std::fprintf(stderr, "tovalune:%s\n", error != nullptr ? error->message : "?");
    g_clear_error(&error);
    return false;
  }
  options.null_audio = null_audio != FALSE;
  return true;
}

// The member's locale, with a UTF-8 codeset where its own is another. GTK keeps
// every text in UTF-8 and converts it to the locale's codeset for the X
// properties and messages of older programs: in the POSIX locale (a minimal
// machine, `env -i`) a Chinese window title cannot be converted, so the window
// had no WM_NAME at all for task lists and tools that read it. Languages and
// formats stay the member's; only the character set changes, to the same
// language's UTF-8 locale where the machine has it, else to C.UTF-8.
void use_utf8_codeset() {
  const char* chosen = std::setlocale(LC_ALL, "");
  const char* codeset = nl_langinfo(CODESET);
  if (chosen != nullptr && codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0) return;
  const char* ctype = std::setlocale(LC_CTYPE, nullptr);
  std::string language = ctype != nullptr ? ctype : "C";
  language = language.substr(0, language.find_first_of(".@"));
  if (language != "C" && language != "POSIX" && std::setlocale(LC_CTYPE, (language + ".UTF-8").c_str()) != nullptr) {
    return;
  }
  (void)std::setlocale(LC_CTYPE, "C.UTF-8");
}

// The one way out for the exit signals and the window: free the engine, then
// end the loop with status 0.
void quit(ShellState& state) {
  stop_engine(&state.engine);
  request_exit(0);
}

gboolean on_exit_signal(gpointer data) {
  quit(*static_cast<ShellState*>(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_shell(int argc, char** argv, const ShellHooks& hooks) {
  install_crash_log(current_logs_dir());
  const AppContext& context = generate_context();

  // Before GTK's options are parsed, which would set the locale as it is.
  gtk_disable_setlocale();
  use_utf8_codeset();
  Options options;
  if (!parse_options(argc, argv, options)) return kUsageStatus;

  // Lives until the process ends: engine threads and signal sources point at it.
  auto* state = new ShellState();
  state->boot.macos = read_system_name();
  state->boot.safari = hooks.webkit_version.value_or(running_webkit_version());

  // Computed before set-up, so it names the program's own logs folder even
  // under another identifier.
  BootInfo boot_info;
  boot_info.log = shell_log_path();
  boot_info.macos = state->boot.macos;
  boot_info.safari = state->boot.safari;
  boot_info.safari_too_old = state->boot.safari_too_old(context.min_webkit_version);

  GError* error = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
    // GTK gives no error text when only the display failed (its options were
    // parsed already): the display's name says it.
    const char* display = gdk_get_display_arg_name();
    if (display == nullptr) display = std::getenv("DISPLAY");
    const std::string why = error != nullptr ? std::string(error->message)
                            : display != nullptr ? "開不了顯示器 " + std::string(display)
                                                 : std::string("沒有顯示器(DISPLAY、WAYLAND_DISPLAY 都沒設)");
    const std::string line = "Tova Lune 視窗開不起來:" + why;
    g_clear_error(&error);
    (void)write_crash_log(line);
    std::fprintf(stderr, "%s\n", line.c_str());
    return kNoWindowStatus;
  }
  g_set_prgname(std::string(context.package.internal_name).c_str());

  const std::string identifier = hooks.identifier.value_or(std::string(context.identifier));
  HostOptions host_options;
  host_options.context = &context;
  host_options.assets = hooks.assets;
  host_options.init_script = boot_info.init_script();
  host_options.website_data_dir = (data_dir(identifier) / "webkit").string();
  host_options.cache_dir = cache_dir(identifier).string();
  std::unique_ptr<Host> host = Host::build(host_options);
  follow_window_visibility(host->window());

  // Before the engine starts: an exit signal that comes while it starts is
  // served by the loop's first turn, which frees the engine.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, &on_exit_signal, state);

  SetupOptions setup;
  setup.identifier = identifier;
  setup.app_version = std::string(context.version);
  setup.platform = std::string(context.platform);
  setup.null_audio = options.null_audio;
  setup.sink = &forward_engine_event;
  setup.min_webkit_version = std::string(context.min_webkit_version);
  setup.host = host.get();
  setup.watchdog = hooks.watchdog;
  setup_app(*state, setup);

  host->on_destroyed([state] { quit(*state); });
  Availability availability;
  availability.daw_plugin = &daw_plugin_available;
  availability.updater = &updater_available;
  availability.youtube = &youtube_supported;
  availability.links = hooks.links ? *hooks.links : std::string(built_page_links());
  add_app_commands(state->commands, *state, context, availability);
  add_update_commands(state->commands, make_program_updater(*state));
  add_youtube_commands(state->commands, *state, data_dir(identifier));
  add_boot_commands(state->commands, *state);
  add_daw_plugin_commands(state->commands);
  install_host_object(*host, context, state->commands);
  if (hooks.ready) hooks.ready(*host, *state);
  host->show_and_load();

  const int status = run_main_loop();
  stop_engine(&state->engine);
  state->final_exit.run();
  std::fflush(nullptr);
  // Without running static destructors: the process-wide services the engine
  // started (the credential store's threads) still run.
  std::_Exit(status);
}

}  // namespace tova::app
