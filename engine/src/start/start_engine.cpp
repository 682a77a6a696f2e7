#include "engine/src/start/start_engine.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "core/src/text/env.h"
#include "core/src/text/log_escape.h"
#include "engine/src/analytics/analytics_start.h"
#include "engine/src/api/api.h"
#include "engine/src/audio/backend.h"
#include "engine/src/audio_host/host_thread.h"
#include "engine/src/cli/command_line.h"
#include "engine/src/context/build_context.h"
#include "engine/src/http/http_client.h"
#include "engine/src/profile/account_sync.h"
#include "engine/src/session/relay_socket.h"
#include "engine/src/session/room_code.h"
#include "engine/src/settings/settings.h"
#include "engine/src/signin/keychain_token_store.h"
#include "engine/src/signin/sign_in.h"
#include "engine/src/start/engine_log.h"
#include "engine/src/state/login_status.h"
#include "engine/src/threads/engine_threads.h"

namespace tova {
namespace {

std::mutex g_running_mutex;
bool g_running = false;

void log_line(std::string line) {
  line += '\n';
  stderr_log().write(line);
}

std::optional<std::string_view> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return std::string_view(text);
}

void strip_trailing_slashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

// A setting whose blank value falls back to the built-in one: the variable
// trimmed, else the default; none when both are blank.
std::optional<std::string> env_or_built_in(const char* name, const std::string& built_in) {
  if (auto value = env_or_default(env_text(name), std::nullopt)) return value;
  return env_or_default(std::nullopt, non_empty(built_in));
}

// Clears the one-engine flag when the start fails after taking it.
class RunningGuard {
 public:
  RunningGuard() = default;
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
  ~RunningGuard() {
    if (armed_) clear_engine_running();
  }
  void keep() noexcept { armed_ = false; }

 private:
  bool armed_ = true;
};

// What the environment and the configuration give the API client.
struct ResolvedSettings {
  std::string api_base;                    // without trailing "/"; not empty
  std::optional<std::string> dev_account;  // none: production mode
  SignInKeys keys;
};

Result<ResolvedSettings> resolve_settings(const EngineConfig& config, const BuiltInDefaults& defaults) {
  ResolvedSettings out;
  // A blank TOVALUNE_API_URL means "no API server", not the built-in one.
  std::optional<std::string> base = env_or_default(env_text("TOVALUNE_API_URL"), non_empty(defaults.api_base));
  if (base) strip_trailing_slashes(*base);
  out.dev_account = env_or_default(env_text("TOVALUNE_DEV_ACCOUNT"), std::nullopt);
  if (config.api_url) {
    base = *config.api_url;
    strip_trailing_slashes(*base);
  }
  if (config.dev_account_override) out.dev_account = env_or_default(*config.dev_account_override, std::nullopt);

  // A base of only "/" is left empty: no request could be formed on it, so it
  // counts as no API server too.
  if (!base || base->empty()) return fail("沒有設定 API Server(TOVALUNE_API_URL),無法開房或進房。");
  out.api_base = std::move(*base);
  // Every signed request would carry the member's token in the clear, and the
  // client refuses each of them; better said once, at start.
  if (!out.dev_account && !http::credentials_allowed(out.api_base)) return fail("API Server 不是 https,不送登入資料");

  out.keys.api_key = env_or_built_in("TOVALUNE_FIREBASE_API_KEY", defaults.identity_key).value_or("");
  out.keys.client_id = env_or_built_in("TOVALUNE_GOOGLE_CLIENT_ID", defaults.oauth_client_id).value_or("");
  out.keys.client_secret = env_or_built_in("TOVALUNE_GOOGLE_CLIENT_SECRET", defaults.oauth_client_secret).value_or("");
  return out;
}

// The audio opening the command line asks for.
OpenRequest open_request_from(const AudioArgs& audio, bool null_audio) {
  OpenRequest request;
  request.input_channel = audio.input;
  request.input_device = audio.device;
  request.output_device = audio.output_device;
  request.rate = audio.rate;
  request.buffer_mode = BUFFER_MODE_BLOCK;
  request.block_frames = audio.buffer;
  request.backend = null_audio ? BackendKind::null : audio.audio_backend;
  request.audio_system = audio.audio_system;
  return request;
}

// Step 18's failure after "events" runs: the started threads are told to end
// (closing, the UI event channel closed) and their handles let go.
void abandon_started(const std::shared_ptr<EngineContext>& context) {
  context->closing.store(true, std::memory_order_release);
  stop_ui_events(*context);
}

}  // namespace

void clear_engine_running() {
  std::lock_guard lock(g_running_mutex);
  g_running = false;
}

Result<Engine> start_engine(EngineConfig config, std::string app_identifier, UiEventSink ui_sink) {
  return start_engine_with(std::move(config), std::move(app_identifier), std::move(ui_sink), built_in_defaults());
}

Result<Engine> start_engine_with(EngineConfig config, std::string app_identifier, UiEventSink ui_sink,
                                 const BuiltInDefaults& defaults) {
  // 1-3: the data folder, one engine per process.
  if (!config.data_dir) return fail("外殼沒給設定檔資料夾(config_json.data_dir)");
  {
    std::lock_guard lock(g_running_mutex);
    if (g_running) return fail("這個程序已經有一個引擎在跑了(先 tv_engine_free 舊的)");
    g_running = true;
  }
  RunningGuard running;
  set_data_folder(*config.data_dir);

  // 4: the log file.
  if (config.log_dir) {
    if (auto opened = open_engine_log(*config.log_dir); !opened) return tl::unexpected(opened.error());
  }

  // 5-8: the environment over the built-in values.
  auto resolved = resolve_settings(config, defaults);
  if (!resolved) return tl::unexpected(resolved.error());

  // 9: the process's sign-in service, production mode only.
  std::shared_ptr<TokenSource> token_source;
  if (!resolved->dev_account) {
    auto sign_in = SignIn::install(resolved->keys, std::make_unique<KeychainTokenStore>(app_identifier));
    if (!sign_in) return tl::unexpected(sign_in.error());
    token_source = *sign_in;
  }

  // 10: usage analytics, on only with the built-in API server and a
  // production account; only a failing random source stops the start.
  const AnalyticsBuiltIns analytics_built_in{defaults.analytics_id, defaults.analytics_secret, defaults.analytics_host,
                                             defaults.api_base};
  const AnalyticsStart analytics_start{resolved->api_base, resolved->dev_account.has_value(), config.data_dir,
                                       config.platform, config.app_version};
  if (auto analytics = start_analytics(analytics_built_in, analytics_start); !analytics) {
    return tl::unexpected(analytics.error());
  }

  // 11: the API client on the engine's own task list.
  ApiSettings api_settings;
  api_settings.api_url = resolved->api_base;
  api_settings.dev_account = resolved->dev_account.value_or("");
  api_settings.token_source = token_source;
  api_settings.app_version = config.app_version;
  // The platform travels only beside a version: the service tells clients
  // apart by the pair.
  if (config.app_version) api_settings.platform = config.platform;
  auto api = make_api(api_settings);
  if (!api) return tl::unexpected(api.error());

  // 12-13: the settings as the engine's command line.
  const std::optional<std::filesystem::path> path = settings_path();
  const Settings settings = (path ? load_settings(*path) : std::nullopt).value_or(Settings::defaults());
  auto client = client_from_settings(settings);
  if (!client) return tl::unexpected(client.error());
  if (config.queue_cap_ms.has_value()) client->jitter.max_ms = *config.queue_cap_ms;

  // 14-15: the per-run code and the lobby's socket.
  auto app_id = new_app_id();
  if (!app_id) return tl::unexpected(app_id.error());
  auto socket = open_relay_socket(BindFamily::loopback_v4);
  if (!socket) return tl::unexpected(socket.error());

  // 16-17: the context.
  ContextStart start{*app_id,
                     client->name.value_or(""),
                     std::move(*socket),
                     std::make_shared<EngineCounters>(),
                     client->look,
                     std::make_shared<Api>(std::move(*api)),
                     env_or_default(std::nullopt, non_empty(defaults.listen_base))};
  std::shared_ptr<EngineContext> context = build_engine_context(std::move(start));
  const bool null_audio = config.audio == "null";
  context->audio_prefs.with([&](AudioPrefs& prefs) { prefs.null_audio = null_audio; });
  if (client->jitter.hear_self) context->space.fetch_or(SPACE_HEAR_SELF, std::memory_order_acq_rel);

  // 18: the threads, in their order.
  if (auto failed = start_ui_events(context, std::move(ui_sink))) {
    abandon_started(context);
    return fail(*failed);
  }
  Engine engine;
  engine.context = context;
  auto control = start_control_threads(context);
  if (!control) {
    abandon_started(context);
    return tl::unexpected(control.error());
  }
  engine.threads.push_back(std::move(*control));
  ProfileHooks account_hooks;
  account_hooks.start = [](const char* name, std::function<void()> body) {
    auto started = start_engine_thread(name, std::move(body));
    if (!started) return false;
    started->detach();
    return true;
  };
  spawn_account_sync(context, std::move(account_hooks));
  auto commands = start_command_threads(context);
  if (!commands) {
    abandon_started(context);
    return tl::unexpected(commands.error());
  }
  engine.commands_tx = std::move(commands->commands_tx);
  engine.threads.push_back(std::move(commands->commands));
  engine.threads.push_back(std::move(commands->commands_net));

  HostThreadArgs audio_args;
  audio_args.startup = open_request_from(client->audio, null_audio);
  audio_args.jitter = client->jitter;
  audio_args.context = context;
  audio_args.login = [api = context->api] { return login_status(*api); };
  audio_args.env = default_host_env(context);
  auto audio = start_audio_thread(std::move(audio_args));
  if (!audio) {
    abandon_started(context);
    return tl::unexpected(audio.error());
  }
  engine.threads.push_back(std::move(*audio));

  // 19-20.
  log_line("Tova Lune 引擎(函式庫模式),設定檔資料夾 " + escape_for_log(config.data_dir->string()));
  running.keep();
  return engine;
}

}  // namespace tova
