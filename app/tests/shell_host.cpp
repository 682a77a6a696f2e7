// app_shell_host: the desktop program with the shell tests' page and hooks
// (shell_program_test.cpp runs it). What it sees goes as "key<TAB>value" lines
// to the file TOVA_SHELL_HOST_REPORT names:
//   pid         its process id, once the window is about to show
//   title       each title the page sets
//   final-exit  each run of its final-exit step
//   uri         each address the view commits to
//   page        each text the page reports (test_report)
// TOVA_SHELL_HOST_IDENTIFIER runs it under another identifier;
// TOVA_SHELL_HOST_FILE_MANAGER="SCRIPT RECORD" starts that file manager double
// on the program's session bus before the page loads;
// TOVA_SHELL_HOST_WEBKIT reports that WebKitGTK version in place of the running
// one; TOVA_SHELL_HOST_WATCHDOG gives the boot watchdog that many visible
// seconds in place of 30;
// TOVA_SHELL_HOST_PAGES=boot|boot-broken|product|scene serves the boot page
// with short times alone or beside a page script that does not parse, the
// product's own page, or the product's files with the scene tests' script
// (window.__tvInspect()); TOVA_SHELL_HOST_WATCH=1 reports what the boot screen
// shows each time it changes:
//   screen      {"shown","lines","blocked","visible_ms","quit":[x,y],"state"}
// TOVA_SHELL_HOST_PROBE names a FIFO: each line written to it is a JavaScript
// expression the page evaluates (awaited when it is a promise), its answer
// numbered by the line's place from 1:
//   probe       {"n","value"} or {"n","error"} (the value as JSON)
// TOVA_SHELL_HOST_LINKS gives the outside links (compact JSON) in place of the
// build's.
// TOVA_SHELL_HOST_CASE names the bridge case the page runs (bridge.js), with
// the test commands it uses:
//   test_report {text}   a "page" line
//   test_flood {id}      that many numbered engine events from another thread
//   test_paced {id,json} that many meter-sized events, `json` microseconds
//                        apart, each stamped with its sink time
//   test_event {json}    one engine event text, from another thread
//   test_drop {json}     a file drop of the uri-list (a JSON array of texts)
//   test_load {json}     the view loads this address (as the member's own
//                        navigation: WebKit refuses a page's move to data:)

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include "app/src/bridge/events.h"
#include "app/src/bridge/host_object.h"

#include "app/src/shell/host/host.h"
#include "app/src/shell/setup.h"
#include "app/src/shell/shell.h"

namespace tova::app {
const AssetTable& shell_fixture_assets();
const AssetTable& boot_fixture_assets();
const AssetTable& boot_broken_assets();
const AssetTable& app_page_assets();
const AssetTable& scene_page_assets();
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

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) report("uri", webkit_web_view_get_uri(view));
}

using tova::app::Answer;
using tova::app::CommandArgs;
using tova::app::CommandKind;
using tova::app::Respond;

void add_test_commands(tova::app::CommandTable& table) {
  table.add("test_report", {CommandKind::sync, [](const CommandArgs& args, Respond respond) {
                              auto text = args.text("text");
                              if (text) report("page", *text);
                              respond(text ? Answer::null() : Answer::error(text.error().message));
                            }});
  table.add("test_flood", {CommandKind::sync, [](const CommandArgs& args, Respond respond) {
                             const std::uint64_t count = args.u64("id").value_or(0);
                             std::thread([count] {
                               for (std::uint64_t i = 0; i < count; ++i) {
                                 tova::app::forward_engine_event(R"({"data":{"n":)" + std::to_string(i) +
                                                                 R"(},"type":"meters"})");
                               }
                             }).detach();
                             respond(Answer::null());
                           }});
  table.add("test_paced", {CommandKind::sync, [](const CommandArgs& args, Respond respond) {
                             // Meter-sized events, each stamped with the wall clock in
                             // microseconds when it entered the sink, `json` microseconds apart.
                             const std::uint64_t count = args.u64("id").value_or(0);
                             const long pace = std::atol(args.text("json").value_or("0").c_str());
                             std::thread([count, pace] {
                               const std::string filler(560, 'm');
                               for (std::uint64_t i = 0; i < count; ++i) {
                                 const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch());
                                 tova::app::forward_engine_event(R"({"data":{"at":)" + std::to_string(now.count()) +
                                                                 R"(,"n":)" + std::to_string(i) + R"(,"pad":")" +
                                                                 filler + R"("},"type":"meters"})");
                                 if (pace > 0) std::this_thread::sleep_for(std::chrono::microseconds(pace));
                               }
                             }).detach();
                             respond(Answer::null());
                           }});
  table.add("test_event", {CommandKind::sync, [](const CommandArgs& args, Respond respond) {
                             // Like the engine's "events" thread: off the main thread, and
                             // answered once the event went through the sink.
                             std::thread([text = args.text("json").value_or(""), respond] {
                               tova::app::forward_engine_event(text);
                               respond(Answer::null());
                             }).detach();
                           }});
  table.add("test_load", {CommandKind::sync, [](const CommandArgs& args, Respond respond) {
                            const std::string address = args.text("json").value_or("about:blank");
                            respond(Answer::null());
                            tova::app::run_on_main([address] {
                              GList* windows = gtk_window_list_toplevels();
                              for (GList* w = windows; w != nullptr; w = w->next) {
                                GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
                                if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
                                  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(child), address.c_str());
                                }
                              }
                              g_list_free(windows);
                            });
                          }});
  table.add("test_drop", {CommandKind::sync, [](const CommandArgs& args, Respond respond) {
                            const auto list = nlohmann::json::parse(args.text("json").value_or("[]"), nullptr, false);
                            std::vector<std::string> uris;
                            if (list.is_array()) {
                              for (const auto& u : list) uris.push_back(u.get<std::string>());
                            }
                            tova::app::take_file_drop(uris);
                            respond(Answer::null());
                          }});
}

// The boot screen as the page shows it, read from the page itself.
constexpr const char* kWatchScript = R"((() => {
  const screen = document.getElementById("boot-screen");
  const box = screen && screen.querySelector(".boot-box");
  const quit = document.querySelector(".boot-quit");
  const rect = quit ? quit.getBoundingClientRect() : null;
  const boot = window.__tvBoot;
  return JSON.stringify({
    shown: !!(screen && !screen.hidden),
    lines: box ? Array.prototype.map.call(box.children, (c) => c.textContent) : [],
    blocked: window.__tvBootBlocked === true,
    visible_ms: boot ? Math.floor(boot.visibleMs()) : -1,
    quit: rect ? [Math.round(rect.left + rect.width / 2), Math.round(rect.top + rect.height / 2)] : null,
    state: document.visibilityState
  });
})())";

std::string g_last_screen;

void on_watch_result(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value == nullptr) return;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    if (g_last_screen != text) {
      g_last_screen = text;
      report("screen", text);
    }
    g_free(text);
  }
  g_object_unref(value);
}

gboolean watch_screen(gpointer data) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(data), kWatchScript, -1, nullptr, nullptr, nullptr,
                                      &on_watch_result, nullptr);
  return G_SOURCE_CONTINUE;
}

// The scene tests' questions to the page. Read on the main loop, so each is
// asked of the page as it stands between two of its own tasks.
struct Probe {
  WebKitWebView* view = nullptr;
  std::string partial;
  std::uint64_t asked = 0;
};

void on_probe_answer(GObject* view, GAsyncResult* result, gpointer data) {
  const std::uint64_t n = GPOINTER_TO_SIZE(data);
  nlohmann::json answer = {{"n", n}};
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    answer["error"] = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
  } else {
    answer["value"] = nullptr;
    if (!jsc_value_is_undefined(value)) {
      gchar* text = jsc_value_to_json(value, 0);
      if (text != nullptr) answer["value"] = nlohmann::json::parse(text, nullptr, false);
      g_free(text);
    }
    g_object_unref(value);
  }
  report("probe", answer.dump());
}

gboolean on_probe_input(gint fd, GIOCondition, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    probe->partial.append(buffer, static_cast<std::size_t>(n));
  }
  for (auto end = probe->partial.find('\n'); end != std::string::npos; end = probe->partial.find('\n')) {
    const std::string line = probe->partial.substr(0, end);
    probe->partial.erase(0, end + 1);
    if (line.empty()) continue;
    // A function body of its own: the line cannot close it early, and a
    // promise is awaited.
    const std::string body = "return await (\n" + line + "\n);";
    webkit_web_view_call_async_javascript_function(probe->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &on_probe_answer, GSIZE_TO_POINTER(++probe->asked));
  }
  return G_SOURCE_CONTINUE;
}

// Read and written open, so the FIFO never reads as ended between two test
// writers; open before the "pid" report, so a test that saw it can write.
void start_probe(WebKitWebView* view, const char* path) {
  const int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    report("probe", nlohmann::json({{"n", 0}, {"error", std::string("cannot open ") + path}}).dump());
    return;
  }
  auto* probe = new Probe{view, {}, 0};  // for the program's life
  g_unix_fd_add(fd, G_IO_IN, &on_probe_input, probe);
}

// The double owns its name before the page can ask for it.
void start_file_manager(const std::string& spec) {
  const auto space = spec.find(' ');
  const std::string script = spec.substr(0, space);
  const std::string record = spec.substr(space + 1);
  const std::string ready = record + ".ready";
  // The system's Python, which has GObject's bindings.
  gchar* argv[] = {const_cast<gchar*>("/usr/bin/python3"), const_cast<gchar*>(script.c_str()),
                   const_cast<gchar*>(record.c_str()), const_cast<gchar*>(ready.c_str()), nullptr};
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr)) return;
  for (int i = 0; i < 600 && !g_file_test(ready.c_str(), G_FILE_TEST_EXISTS); ++i) g_usleep(50'000);
}

}  // namespace

int main(int argc, char** argv) {
  tova::app::ShellHooks hooks;
  hooks.assets = &tova::app::shell_fixture_assets();
  if (const char* pages = std::getenv("TOVA_SHELL_HOST_PAGES")) {
    const std::string which = pages;
    if (which == "boot") hooks.assets = &tova::app::boot_fixture_assets();
    if (which == "boot-broken") hooks.assets = &tova::app::boot_broken_assets();
    if (which == "product") hooks.assets = &tova::app::app_page_assets();
    if (which == "scene") hooks.assets = &tova::app::scene_page_assets();
  }
  if (const char* identifier = std::getenv("TOVA_SHELL_HOST_IDENTIFIER")) hooks.identifier = identifier;
  if (const char* version = std::getenv("TOVA_SHELL_HOST_WEBKIT")) hooks.webkit_version = version;
  if (const char* links = std::getenv("TOVA_SHELL_HOST_LINKS")) hooks.links = links;
  if (const char* seconds = std::getenv("TOVA_SHELL_HOST_WATCHDOG")) {
    hooks.watchdog.give_up_after = std::chrono::seconds(std::atoi(seconds));
  }
  hooks.ready = [](tova::app::Host& host, tova::app::ShellState& state) {
    g_signal_connect(host.view(), "notify::title", G_CALLBACK(&on_title), nullptr);
    g_signal_connect(host.view(), "load-changed", G_CALLBACK(&on_load_changed), nullptr);
    if (std::getenv("TOVA_SHELL_HOST_WATCH") != nullptr) g_timeout_add(200, &watch_screen, host.view());
    if (const char* double_spec = std::getenv("TOVA_SHELL_HOST_FILE_MANAGER")) start_file_manager(double_spec);
    if (const char* fifo = std::getenv("TOVA_SHELL_HOST_PROBE")) start_probe(host.view(), fifo);
    if (const char* which = std::getenv("TOVA_SHELL_HOST_CASE")) {
      const std::string source = "window.__TOVA_CASE__ = " + nlohmann::json(std::string(which)).dump() + ";";
      const char* allow[] = {"tovalune://localhost/*", nullptr};
      WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(host.view()), script);
      webkit_user_script_unref(script);
      add_test_commands(state.commands);
    }
    state.final_exit.add([] { report("final-exit", ""); });
    report("pid", std::to_string(::getpid()));
  };
  return tova::app::run_shell(argc, argv, hooks);
}
