// app_scheme_probe RESULTS.json SCREENSHOT.png DEADLINE_SECONDS
//
// The web-view half of scheme_test.cpp, run by it under Xvfb and a private D-Bus
// session: a real WebKitGTK view on the fixture table through the app's scheme
// (app_gallery_probe: on the asset gallery's table, for gallery_text_test.cpp).
// It opens the fixture page at the app's start address, waits for the page's
// results (window.__probe, read with evaluate_javascript every 100 ms), takes a
// screenshot of the page, and writes the results as JSON text with one key
// added: "other_host_navigation", the status a second view got when it opened
// the start page's path on another host (the page's own fetch of such an
// address never reaches the scheme's answer: WebKit refuses it as cross-origin).
//
// Exit status: 0 when all of it is there; 2 no results before the deadline (a
// stuck page ends the run, never hangs it); 3 the page failed to load; 4 the
// screenshot or the results could not be written; 5 GTK could not open the
// display.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/src/assets/scheme/scheme.h"
#include "app/src/context/context.h"

// The table the view serves: the scheme tests' fixture, unless a build names another.
#ifndef PROBE_ASSETS
#define PROBE_ASSETS fixture_page_assets
#endif

namespace tova::app {
const AssetTable& PROBE_ASSETS();
}

namespace {

struct Probe {
  WebKitWebView* view = nullptr;
  WebKitWebView* other_host_view = nullptr;
  std::string results_path;
  std::string screenshot_path;
  std::string results;
  bool asking = false;
  bool screenshot_taken = false;
  std::string other_host_status;  // a number, or a JSON text with the load's error
  int status = 2;
};

void finish(Probe& probe, int status) {
  probe.status = status;
  gtk_main_quit();
}

// Ends the run once the screenshot is written and the other host has answered.
void maybe_done(Probe& probe) {
  if (!probe.screenshot_taken || probe.other_host_status.empty()) return;
  // The page's results are one JSON object: the status goes in as its last key.
  std::string results = probe.results;
  results.pop_back();
  results += ",\"other_host_navigation\":" + probe.other_host_status + "}";
  std::ofstream out(probe.results_path, std::ios::trunc);
  out << results;
  out.close();
  finish(probe, out ? 0 : 4);
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    std::fprintf(stderr, "probe: no screenshot: %s\n", error != nullptr ? error->message : "?");
    g_clear_error(&error);
    finish(probe, 4);
    return;
  }
  const cairo_status_t written = cairo_surface_write_to_png(surface, probe.screenshot_path.c_str());
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    finish(probe, 4);
    return;
  }
  probe.screenshot_taken = true;
  maybe_done(probe);
}

void on_other_host_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !probe.other_host_status.empty()) return;
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = resource != nullptr ? webkit_web_resource_get_response(resource) : nullptr;
  probe.other_host_status = response != nullptr ? std::to_string(webkit_uri_response_get_status_code(response))
                                                : std::string("\"no response\"");
  maybe_done(probe);
}

gboolean on_other_host_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  if (probe.other_host_status.empty()) {
    probe.other_host_status = "\"load failed: ";
    for (const char* c = error->message; *c != '\0'; ++c) {
      if (*c != '"' && *c != '\\' && static_cast<unsigned char>(*c) >= ' ') probe.other_host_status += *c;
    }
    probe.other_host_status += "\"";
  }
  return TRUE;
}

void on_results(GObject* source, GAsyncResult* result, gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  probe.asking = false;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    g_clear_error(&error);  // the page is not there yet; ask again
    return;
  }
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    probe.results = text;
    g_free(text);
  }
  g_object_unref(value);
  if (!probe.results.empty()) {
    webkit_web_view_get_snapshot(probe.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &on_snapshot, &probe);
  }
}

gboolean ask_for_results(gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  if (!probe.results.empty()) return G_SOURCE_REMOVE;
  if (!probe.asking) {
    probe.asking = true;
    static constexpr char script[] = "window.__probe === undefined ? null : JSON.stringify(window.__probe)";
    webkit_web_view_evaluate_javascript(probe.view, script, -1, nullptr, nullptr, nullptr, &on_results, &probe);
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  std::fprintf(stderr, "probe: %s did not load: %s\n", uri, error->message);
  finish(*static_cast<Probe*>(data), 3);
  return TRUE;
}

gboolean on_deadline(gpointer data) {
  std::fprintf(stderr, "probe: no results from the page before the deadline\n");
  finish(*static_cast<Probe*>(data), 2);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: app_scheme_probe RESULTS.json SCREENSHOT.png DEADLINE_SECONDS\n");
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "probe: no display\n");
    return 5;
  }
  Probe probe;
  probe.results_path = argv[1];
  probe.screenshot_path = argv[2];
  const unsigned deadline = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));

  WebKitWebContext* context = webkit_web_context_new();
  tova::app::register_app_scheme(context, tova::app::PROBE_ASSETS());
  probe.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));

  const auto& app = tova::app::generate_context();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(probe.view));
  gtk_widget_show_all(window);

  g_signal_connect(probe.view, "load-failed", G_CALLBACK(on_load_failed), &probe);
  const std::string start(app.start_url);
  webkit_web_view_load_uri(probe.view, start.c_str());

  // The same path on another host, opened as a page of its own (not shown).
  probe.other_host_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_ref_sink(probe.other_host_view);
  g_signal_connect(probe.other_host_view, "load-changed", G_CALLBACK(on_other_host_loaded), &probe);
  g_signal_connect(probe.other_host_view, "load-failed", G_CALLBACK(on_other_host_failed), &probe);
  const std::string other = std::string(app.scheme) + "://otherhost/" + std::string(app.window.url);
  webkit_web_view_load_uri(probe.other_host_view, other.c_str());
  g_timeout_add(100, &ask_for_results, &probe);
  g_timeout_add_seconds(deadline, &on_deadline, &probe);
  gtk_main();

  gtk_widget_destroy(window);
  g_object_unref(probe.other_host_view);
  g_object_unref(context);
  return probe.status;
}
