/*
 * Runs the boot watchdog on a detached thread and lends it what it needs from GTK. Signal handlers
 * on the main thread keep a small record attached to the window, and the probe reads that record
 * together with GTK's own flags. The watchdog thread never touches the window directly: each
 * probe, and at the end the dialog, is queued with run_on_main. The record has to be attached
 * before the window is first shown, or the early events are missed.
 */
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "app/src/boot/report.h"
#include "app/src/boot/shell_watchdog.h"
#include "app/src/shell/folders.h"
#include "app/src/shell/host/host.h"
#include "app/src/shell/setup.h"
#include "core/src/rt/thread.h"

namespace tova::app {
namespace {

constexpr const char* kVisibilityKey = "tovalune-visibility";

// What X11 told us of the window since it was shown. GTK's own mapped flag
// follows only our map requests, not a window manager unmapping the window
// when the member moves to another desktop.
struct Visibility {
  // Both flags start false, so a window no event has arrived for counts as visible.
  bool unmapped = false;
  bool fully_obscured = false;
};

// Null when follow_window_visibility was not called for this window, so callers check it.
Visibility* visibility_of(GtkWindow* window) {
  return static_cast<Visibility*>(g_object_get_data(G_OBJECT(window), kVisibilityKey));
}

// FALSE lets the event go on to the other handlers and GTK's own; TRUE would stop it here.
gboolean on_map_event(GtkWidget* widget, GdkEvent*, gpointer) {
  if (auto* v = visibility_of(GTK_WINDOW(widget))) v->unmapped = false;
  return FALSE;
}

gboolean on_unmap_event(GtkWidget* widget, GdkEvent*, gpointer) {
  if (auto* v = visibility_of(GTK_WINDOW(widget))) v->unmapped = true;
  return FALSE;
}

// A partly covered window still counts as visible, and the next event with any other state clears
// the flag.
gboolean on_visibility_event(GtkWidget* widget, GdkEventVisibility* event, gpointer) {
  if (auto* v = visibility_of(GTK_WINDOW(widget))) v->fully_obscured = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
  return FALSE;
}

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// `data` is the ShellState given at connect time, which must outlive the dialog. The engine is
// stopped before the exit is requested.
void on_dialog_response(GtkDialog* dialog, gint, gpointer data) {
  auto* state = static_cast<ShellState*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  stop_engine(&state->engine);
  request_exit(0);
}

}  // namespace

void follow_window_visibility(GtkWindow* window) {
  // The window owns the record: GObject runs the deleter when the window is finalized or the key
  // is set again.
  g_object_set_data_full(G_OBJECT(window), kVisibilityKey, new Visibility(),
                         [](gpointer v) { delete static_cast<Visibility*>(v); });
  // GDK delivers only events in the window's mask, so without these bits the handlers below could
  // stay silent.
  gtk_widget_add_events(GTK_WIDGET(window), GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
  g_signal_connect(window, "map-event", G_CALLBACK(&on_map_event), nullptr);
  g_signal_connect(window, "unmap-event", G_CALLBACK(&on_unmap_event), nullptr);
  g_signal_connect(window, "visibility-notify-event", G_CALLBACK(&on_visibility_event), nullptr);
}

bool window_visible_probe(GtkWindow* window) {
  if (window == nullptr) return true;
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) return false;
  // A window not yet realized has no GdkWindow and skips this test. A minimised one still passes
  // gtk_widget_get_visible, so its state is asked here.
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window))) {
    if ((gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0) return false;
  }
  if (const Visibility* v = visibility_of(window)) {
    if (v->unmapped || v->fully_obscured) return false;
  }
  return true;
}

void show_watchdog_dialog(GtkWindow* parent, const std::string& text, ShellState& state) {
  // The text goes in through "%s", so a percent sign in a path or version is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Tova Lune 開不起來");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "結束 Tova Lune", GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  // Every answer is the same one: the button, Escape and the window
  // manager's close all come as a response.
  g_signal_connect(dialog, "response", G_CALLBACK(&on_dialog_response), &state);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void start_boot_watchdog(ShellState& state, Host& host, const WatchdogTimes& times,
                         std::string_view min_webkit_version) {
  try {
    // The thread outlives this call, so the times and the version text are copied; a string_view
    // could dangle by then. `state` and `host` are captured by reference.
    std::thread([&state, &host, times, minimum = std::string(min_webkit_version)] {
      const rt::ThreadSetUp thread_set_up("boot-watchdog");
      WatchdogHooks hooks;
      hooks.now = [] { return std::chrono::steady_clock::now(); };
      // libstdc++'s sleep_for resumes after a signal for the rest.
      hooks.sleep = [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); };
      // The post function always says true, so here a busy main thread shows up as a passed
      // deadline, not as a refused post.
      hooks.probe = [&host](std::chrono::steady_clock::time_point deadline) {
        return ask_main_thread(
            [](std::function<void()> task) {
              run_on_main(std::move(task));
              return true;
            },
            [&host] { return window_visible_probe(host.window()); }, deadline);
      };
      hooks.log = &log_line;
      if (run_boot_watchdog(state.boot, times, hooks) != WatchdogEnd::gave_up) return;
      report_boot_failed(state, "shell_watchdog");
      // The text is built on this thread and copied into the task; host.window() is read later, on
      // the main thread.
      const std::string text = watchdog_dialog_text(state.boot, times, minimum, shell_log_path().string());
      run_on_main([&state, &host, text] { show_watchdog_dialog(host.window(), text, state); });
    }).detach();
  } catch (const std::system_error& error) {
    log_line(std::string("開機看門狗起不來:") + error.what());
  }
}

}  // namespace tova::app
