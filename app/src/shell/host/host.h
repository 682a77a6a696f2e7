#pragma once

// The window system under the shell: GTK 3 and WebKitGTK 4.1. One window,
// "main", holding one web view on the app's start address, plus the run loop
// and the two ways other threads reach it (run something on the main thread,
// ask the program to end).
//
// No single-instance registration: two copies may run side by side (two
// members on one machine, a test beside the member's own program).

#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/src/assets/asset_table.h"
#include "app/src/context/context.h"
#include "core/src/error.h"

namespace tova::app {

struct HostOptions {
  const AppContext* context = nullptr;
  const AssetTable* assets = nullptr;  // served on the app's scheme; outlives the host
  std::string init_script;             // runs before the page's own scripts
  std::string website_data_dir;        // local storage and the like
  std::string cache_dir;
};

// Decides a navigation or new-window request; true when it handled it (used
// or ignored the decision), false for WebKit's default.
using PolicyHook = std::function<bool(WebKitPolicyDecision*, WebKitPolicyDecisionType)>;

class Host {
 public:
  // [main-thread, after gtk_init] Builds the window and its view (not shown,
  // nothing loaded yet).
  [[nodiscard]] static std::unique_ptr<Host> build(const HostOptions& options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // [main-thread] The navigation guard's place.
  void set_policy_hook(PolicyHook hook) { policy_hook_ = std::move(hook); }
  // [main-thread] Called once when the window is destroyed (closed by the
  // member or the window manager).
  void on_destroyed(std::function<void()> callback) { on_destroyed_ = std::move(callback); }

  // [main-thread] Shows the window and loads the start page.
  void show_and_load();

 private:
  Host() = default;
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void on_destroy(GtkWidget*, gpointer);

  const AppContext* context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  PolicyHook policy_hook_;
  std::function<void()> on_destroyed_;
};

// [any-thread] Runs `task` on the main thread at its next turn.
void run_on_main(std::function<void()> task);

// [main-thread] Runs the loop until an exit request; returns its status.
int run_main_loop();

// [any-thread] Asks the loop to end with `status` (while it runs, the first
// request's status counts). Once the loop has ended nobody can deliver it: the
// process ends at once with this status.
void request_exit(int status);

}  // namespace tova::app
