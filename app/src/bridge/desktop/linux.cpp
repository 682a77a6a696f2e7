/*
 * Shows a file in the desktop's file manager and runs the native file and folder dialogs.
 * reveal_path resolves the path and calls the file manager over D-Bus, falling back to opening the
 * parent folder when there is no bus or no such service. pick only shows a dialog and returns; the
 * choice arrives later in on_response, which answers the page and frees what pick allocated. Both
 * use GLib's URI conversions between paths and the desktop's interfaces.
 */
#include "app/src/bridge/desktop.h"

#include <gtk/gtk.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "app/src/shell/host/host.h"

namespace tova::app {
namespace {

Answer cannot_open(std::string_view why) { return Answer::error("打不開資料夾:" + std::string(why)); }

// g_filename_to_uri fails on a path that is not absolute; the result is then empty.
std::string uri_of(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

// g_error_matches is false for a null error, so a null counts as not missing.
bool service_missing(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

Answer open_parent(const std::string& path) {
  // For "/home/a/song.wav" this is "/home/a"; the file itself is not passed to the launcher.
  gchar* parent = g_path_get_dirname(path.c_str());
  const std::string folder_uri = uri_of(parent);
  g_free(parent);
  GAppInfo* app = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (app == nullptr) return cannot_open("沒有開資料夾的程式");
  // A one-element list on the stack, so there is nothing to free. It borrows the text of
  // `folder_uri`, which must live until the launch call returns.
  GList uris{};
  uris.data = const_cast<char*>(folder_uri.c_str());
  GError* error = nullptr;
  const bool launched = g_app_info_launch_uris(app, &uris, nullptr, &error) != FALSE;
  g_object_unref(app);
  if (!launched) {
    // The answer is built before the error is freed, because it takes its message from it.
    Answer answer = cannot_open(error != nullptr ? error->message : "?");
    g_clear_error(&error);
    return answer;
  }
  return Answer::null();
}

// The filter's patterns are case-sensitive in GTK 3: "*.[wW][aA][vV]".
std::string case_blind(std::string_view extension) {
  std::string pattern = "*.";
  // For "mp3" the result is "*.[mM][pP][33]"; a digit simply appears twice.
  for (const char c : extension) {
    pattern += '[';
    pattern += g_ascii_tolower(c);
    pattern += g_ascii_toupper(c);
    pattern += ']';
  }
  return pattern;
}

// Allocated by pick and freed by on_response; it carries the dialog's reference and the page's
// callback between them.
struct Picking {
  GtkFileChooserNative* dialog = nullptr;
  Respond respond;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership, so the record is freed on every way out. A second response would use freed
  // memory, so this must run once per dialog.
  std::unique_ptr<Picking> picking(static_cast<Picking*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
    path = chosen_path(uri);
    g_free(uri);
  }
  // A choice that chosen_path rejects answers null, the same as cancelling.
  picking->respond(path ? Answer::value(json_string(*path)) : Answer::null());
  // Drops the reference pick got when it created the dialog; the native dialog is not freed by
  // being closed.
  g_object_unref(picking->dialog);
}

}  // namespace

Answer reveal_path(const std::string& path) {
  // Resolves links and fails when the path does not exist. The buffer comes from malloc, so it is
  // released with free, not g_free.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return cannot_open(std::strerror(errno));
  const std::string canonical(real);
  ::free(real);

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return open_parent(canonical);
  }
  const std::string uri = uri_of(canonical);
  // The "^as" format reads up to the null at the end.
  const char* items[] = {uri.c_str(), nullptr};
  // Blocks until the reply or the default timeout (-1). The call takes over the floating parameter
  // variant, so it is not released here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return Answer::null();
  }
  // Judged before the error is cleared. Only a missing service leads to the parent folder; any
  // other failure, a timeout included, is reported.
  const bool missing = service_missing(error);
  Answer answer = missing ? Answer::null() : cannot_open(error != nullptr ? error->message : "?");
  g_clear_error(&error);
  return missing ? open_parent(canonical) : answer;
}

std::optional<std::string> chosen_path(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(uri, &host, nullptr);
  std::optional<std::string> out;
  const bool local = host == nullptr || g_ascii_strcasecmp(host, "localhost") == 0;
  // A Linux file name can be any bytes, but the path goes to the page as a JSON string, which
  // needs valid UTF-8.
  if (path != nullptr && local && g_utf8_validate(path, -1, nullptr)) out = path;
  g_free(path);
  g_free(host);
  return out;
}

void pick(Picker picker, Respond respond) {
  GtkWindow* parent = nullptr;
  GList* windows = gtk_window_list_toplevels();
  // Takes the first visible top-level window as parent; with none the dialog opens without one.
  for (GList* w = windows; w != nullptr && parent == nullptr; w = w->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) parent = GTK_WINDOW(w->data);
  }
  // Frees the list only; the windows in it are not ours.
  g_list_free(windows);
  const bool folder = picker == Picker::folder;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, parent, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  if (!folder) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "音檔");
    for (const char* extension : {"wav", "mp3", "m4a", "aac", "flac", "ogg", "aif", "aiff"}) {
      gtk_file_filter_add_pattern(filter, case_blind(extension).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter
  }
  // Must be connected before the dialog is shown, as on_response is the one place that answers and
  // frees this record.
  auto* picking = new Picking{dialog, std::move(respond)};
  g_signal_connect(dialog, "response", G_CALLBACK(&on_response), picking);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace tova::app
