#include "app/src/shell/host/host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/src/assets/scheme/scheme.h"

namespace tova::app {
namespace {

GMainLoop* g_loop = nullptr;
std::atomic<bool> g_loop_over{false};
constexpr int kNoStatus = -1;
std::atomic<int> g_exit_status{kNoStatus};

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean quit_loop(gpointer) {
  if (g_loop != nullptr) g_main_loop_quit(g_loop);
  return G_SOURCE_REMOVE;
}

GdkRGBA to_gdk(const Rgba& colour) {
  return GdkRGBA{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
}

// The window's own background, seen before the view paints and around it.
void paint_window_background(GtkWindow* window, const Rgba& colour) {
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", colour.r, colour.g, colour.b,
                colour.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

void set_icon(GtkWindow* window, const WindowIcon& icon) {
  // The pixels are static: the pixbuf borrows them.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

// The boot object, before the page's own scripts, in the app's own pages only:
// a page from anywhere else never learns the log's path.
void add_init_script(WebKitUserContentManager* content, const AppContext& context, const std::string& source) {
  const std::string pattern = std::string(context.origin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

std::unique_ptr<Host> Host::build(const HostOptions& options) {
  const AppContext& context = *options.context;
  const WindowConfig& config = context.window;
  std::unique_ptr<Host> host(new Host());
  host->context_ = &context;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  host->window_ = GTK_WINDOW(window);
  const std::string title(config.title);
  gtk_window_set_title(host->window_, title.c_str());
  gtk_window_set_default_size(host->window_, static_cast<int>(config.size.width),
                              static_cast<int>(config.size.height));
  // The minimum as a geometry hint, so the window manager enforces it while
  // the member drags.
  GdkGeometry geometry{};
  geometry.min_width = static_cast<int>(config.min_size.width);
  geometry.min_height = static_cast<int>(config.min_size.height);
  gtk_window_set_geometry_hints(host->window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(host->window_, config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(host->window_, config.decorated ? TRUE : FALSE);
  set_icon(host->window_, context.icon);
  paint_window_background(host->window_, config.background);

  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", options.website_data_dir.c_str(), "base-cache-directory",
                                      options.cache_dir.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_app_scheme(web_context, *options.assets);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_init_script(content, context, options.init_script);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(web_context);
  g_object_unref(content);
  host->view_ = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(host->view_);
  webkit_settings_set_enable_developer_extras(settings, config.developer_tools ? TRUE : FALSE);
  const GdkRGBA background = to_gdk(config.background);
  webkit_web_view_set_background_color(host->view_, &background);

  g_signal_connect(view, "decide-policy", G_CALLBACK(&Host::on_decide_policy), host.get());
  g_signal_connect(window, "destroy", G_CALLBACK(&Host::on_destroy), host.get());
  gtk_container_add(GTK_CONTAINER(window), view);
  return host;
}

Host::~Host() {
  // The window may outlive the host object only in a process that is ending;
  // its signals must not reach a freed host.
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
}

void Host::show_and_load() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  const std::string start(context_->start_url);
  webkit_web_view_load_uri(view_, start.c_str());
}

gboolean Host::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
  auto* host = static_cast<Host*>(data);
  return host->policy_hook_ && host->policy_hook_(decision, type) ? TRUE : FALSE;
}

void Host::on_destroy(GtkWidget*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  host->window_ = nullptr;
  host->view_ = nullptr;
  if (auto callback = std::exchange(host->on_destroyed_, nullptr)) callback();
}

void run_on_main(std::function<void()> task) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &run_task, new std::function<void()>(std::move(task)),
                             &delete_task);
}

int run_main_loop() {
  g_loop = g_main_loop_new(nullptr, FALSE);
  // A request made before the loop ran (during set-up) ends it at once.
  if (g_exit_status.load() == kNoStatus) g_main_loop_run(g_loop);
  g_loop_over.store(true);
  const int status = g_exit_status.load();
  return status == kNoStatus ? 0 : status;
}

void request_exit(int status) {
  int expected = kNoStatus;
  (void)g_exit_status.compare_exchange_strong(expected, status);
  if (g_loop_over.load()) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // At the loop's ordinary priority, after the work already waiting: an open
  // file chooser watching a folder that keeps changing leaves the loop never
  // idle, and a quit at idle priority would wait for ever.
  g_idle_add_full(G_PRIORITY_DEFAULT, &quit_loop, nullptr, nullptr);
}

}  // namespace tova::app
