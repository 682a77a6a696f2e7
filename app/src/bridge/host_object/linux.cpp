#include "app/src/bridge/host_object.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "app/src/bridge/events.h"
#include "app/src/bridge/navigation.h"
#include "app/src/context/context.h"
#include "app/src/shell/host/host.h"
#include "core/src/crypto.h"
#include "core/src/json/writer.h"

namespace tova::app {
namespace {

constexpr const char* kHandler = "tovalune";
constexpr const char* kForeignCaller = "只有 Tova Lune 自己的頁面能用外殼命令";
// Events per script evaluation: a burst of thousands goes as a few scripts of
// bounded size rather than one huge one.
constexpr std::size_t kBatchBytes = 256 * 1024;

struct Installed {
  const AppContext* context = nullptr;
  const CommandTable* table = nullptr;
  WebKitWebView* view = nullptr;
  bool taking_drop = false;
  std::string key;  // the shim's prefix of every message, new each run
};

// 32 random bytes as lower-case hex: not guessable, and no character that the
// shim's source would have to escape.
std::string new_key() {
  std::array<std::uint8_t, 32> bytes{};
  crypto::random_bytes(bytes);
  std::string key;
  for (const std::uint8_t b : bytes) {
    key += "0123456789abcdef"[b >> 4];
    key += "0123456789abcdef"[b & 0xf];
  }
  return key;
}

// The view's address alone cannot tell who sent a message: a frame inside the
// app's page shares it. Only the top frame's shim knows the key.
bool from_shim(const Installed& installed, std::string_view body) {
  if (body.size() < installed.key.size()) return false;
  const auto* sent = reinterpret_cast<const std::uint8_t*>(body.data());
  const auto* key = reinterpret_cast<const std::uint8_t*>(installed.key.data());
  return crypto::equal({sent, installed.key.size()}, {key, installed.key.size()});
}

// The view's origin ("tovalune://localhost"); empty when its address has none.
std::string origin_of(const char* address) {
  if (address == nullptr) return {};
  GUri* uri = g_uri_parse(address, G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme != nullptr && host != nullptr) {
    origin = std::string(scheme) + "://" + host;
    if (g_uri_get_port(uri) != -1) origin += ":" + std::to_string(g_uri_get_port(uri));
  }
  g_uri_unref(uri);
  return origin;
}

bool shows_app(const Installed& installed, HostOperation operation) {
  if (installed.view == nullptr) return false;
  const std::string origin = origin_of(webkit_web_view_get_uri(installed.view));
  return installed.context->capability.grants(installed.context->window.label, origin, operation);
}

void answer(WebKitScriptMessageReply* reply, JSCContext* js, const Answer& result) {
  if (!result.ok) {
    webkit_script_message_reply_return_error_message(reply, result.text.c_str());
    return;
  }
  // As text, parsed by the shim: a value handed over as an object would cross
  // to the web process as a dictionary and lose its keys' order.
  JSCValue* value = jsc_value_new_string(js, result.text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void write_clipboard(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
}

// A message from the page: the key, then {"cmd": name, "args": {...}} or
// {"clipboard": text}. Anything else, from a frame or another page, is refused
// before it is read.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  const auto& installed = *static_cast<Installed*>(data);
  JSCContext* js = jsc_value_get_context(message);
  std::string body;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    body = text;
    g_free(text);
  }
  if (!shows_app(installed, HostOperation::invoke) || !from_shim(installed, body)) {
    answer(reply, js, Answer::error(kForeignCaller));
    return TRUE;
  }
  body.erase(0, installed.key.size());

  if (auto args = CommandArgs::from_message(body)) {
    // The reply and the context stay alive until the answer, which may come
    // from the pool: it is handed back to the main thread.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    auto deliver = [reply, js](Answer result) {
      run_on_main([reply, js, result = std::move(result)] {
        answer(reply, js, result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    dispatch_command(*installed.table, *args, std::move(deliver));
    return TRUE;
  }
  CommandArgs clip("writeClipboard", body);
  auto clip_text = clip.text("clipboard");
  if (clip_text && !shows_app(installed, HostOperation::clipboard_write_text)) {
    answer(reply, js, Answer::error(kForeignCaller));
  } else if (clip_text) {
    write_clipboard(*clip_text);
    answer(reply, js, Answer::null());
  } else {
    answer(reply, js, Answer::error("外殼命令的訊息看不懂"));
  }
  return TRUE;
}

void evaluated(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);  // a page that went away takes its events with it
}

void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, &evaluated, nullptr);
}

// One script per batch: it checks the page's own address again, as the view
// may move on between here and the web process running it.
void deliver(const Installed& installed, std::vector<PageEvent>& events) {
  if (!shows_app(installed, HostOperation::event_listen)) return;
  const std::string head =
      "(()=>{if(location.protocol!==\"tovalune:\"||location.host!==\"localhost\")return;"
      "const h=window.__TOVALUNE_HOST__;if(!h)return;const d=h.__deliver;";
  std::string script = head;
  for (auto& event : events) {
    script += "d(";
    json::Writer writer(script);
    writer.string(event.name);
    script += ',';
    script += event.payload;
    script += ");";
    if (script.size() >= kBatchBytes) {
      script += "})()";
      run_script(installed.view, script);
      script = head;
    }
  }
  if (script.size() > head.size()) {
    script += "})()";
    run_script(installed.view, script);
  }
}

gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (address == nullptr || guard_navigation(address) == Navigation::allow) return FALSE;
  // Cancelled whether or not the opening works: the view stays on our page.
  (void)open_outside(address, OpenFrom::guard);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open asks for a view without a policy decision first; the address
// meets the guard here, and no second view is ever made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (address != nullptr && guard_navigation(address) == Navigation::open_outside) {
    (void)open_outside(address, OpenFrom::guard);
  }
  return nullptr;
}

bool offers_uri_list(GdkDragContext* drag) {
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(drag); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

// A drop of files is ours: WebKit would open the file in the view, and the
// page would be gone. Other drags (text, within the page) stay with WebKit.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
  auto& installed = *static_cast<Installed*>(data);
  if (!offers_uri_list(drag)) return FALSE;
  installed.taking_drop = true;
  gtk_drag_get_data(widget, drag, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto& installed = *static_cast<Installed*>(data);
  if (!installed.taking_drop) return;
  installed.taking_drop = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = list; *u != nullptr; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  gtk_drag_finish(drag, TRUE, FALSE, time);
  take_file_drop(uris);
}

}  // namespace

std::string host_object_script(std::string_view key) {
  // The key stays in this closure: no function the page can reach has it in
  // its own text (what Function.prototype.toString shows), and it is joined
  // to each message by +, which no page script can intercept.
  std::string script = R"JS((() => {
  "use strict";
  const key = ")JS";
  script += key;
  script += R"JS(";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovalune;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  // JSON.stringify writes a lone UTF-16 half as "\udXXX", which the shell's
  // strict reader refuses: a text cut in the middle of an emoji would lose
  // the whole message.
  const whole = (s) => typeof s.toWellFormed === "function" ? s.toWellFormed()
      : s.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "\uFFFD");
  const clean = (key, value) => typeof value === "string" ? whole(value) : value;
  const send = (message) => {
    let text;
    try {
      text = JSON.stringify(message, clean);
    } catch (e) {
      return Promise.reject(String(e && e.message !== undefined ? e.message : e));
    }
    return post(key + text).then((answer) => JSON.parse(answer), (e) => {
      throw (e && typeof e.message === "string") ? e.message : String(e);
    });
  };
  const listeners = new Map();
  const host = {
    invoke(name, args) {
      return send({cmd: String(name), args: args === undefined || args === null ? {} : args});
    },
    listen(name, callback) {
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, new Set());
      const entry = (event) => callback(event);
      listeners.get(key).add(entry);
      return Promise.resolve(() => { const set = listeners.get(key); if (set) set.delete(entry); });
    },
    writeClipboard(text) {
      return send({clipboard: String(text)});
    },
    __deliver(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const callback of Array.from(set)) {
        try { callback({event: name, payload}); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, "__TOVALUNE_HOST__", {value: Object.freeze(host), writable: false, configurable: false});
})();)JS";
  return script;
}

std::vector<std::string> dropped_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = host == nullptr || g_ascii_strcasecmp(host, "localhost") == 0;
    if (path != nullptr && local && g_utf8_validate(path, -1, nullptr)) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return paths;
}

void take_file_drop(const std::vector<std::string>& uris) {
  const auto paths = dropped_paths(uris);
  if (paths.empty()) return;
  std::string payload;
  json::Writer writer(payload);
  writer.begin_object();
  writer.key("paths");
  writer.begin_array();
  for (const auto& p : paths) writer.string(p);
  writer.end_array();
  writer.end_object();
  emit("file-drop", std::move(payload));
}

void install_host_object(Host& host, const AppContext& context, const CommandTable& table) {
  auto* installed = new Installed{&context, &table, host.view(), false, new_key()};  // lives as long as the process
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(host.view());

  const std::string pattern = std::string(context.origin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  const std::string source = host_object_script(installed->key);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  g_signal_connect(content, "script-message-with-reply-received::tovalune", G_CALLBACK(&on_message), installed);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);

  g_signal_connect(host.view(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Installed*>(data)->view = nullptr;
                   }),
                   installed);
  set_event_delivery([installed](std::vector<PageEvent>& events) { deliver(*installed, events); });
  host.set_policy_hook(&on_decide_policy);
  g_signal_connect(host.view(), "create", G_CALLBACK(&on_create), nullptr);
  g_signal_connect(host.view(), "drag-drop", G_CALLBACK(&on_drag_drop), installed);
  g_signal_connect(host.view(), "drag-data-received", G_CALLBACK(&on_drag_data_received), installed);
}

}  // namespace tova::app
