/*
 * Assembles the shared engine record at start: a lobby session around the already bound socket,
 * then the service, the stored sound-space and character choices, the command line's look and the
 * addresses from the environment. The environment rules work on passed values alone, apart from
 * the code that reads the variables. A missing input gives a default or leaves its part empty.
 */
#include "engine/src/context/build_context.h"

#include "core/src/text/env.h"
#include "engine/src/api/api.h"
#include "engine/src/look/look_string.h"
#include "engine/src/settings/settings.h"

namespace tova {

ClientEnvironment client_environment(std::optional<std::string_view> listen_url,
                                     std::optional<std::string_view> live_dir,
                                     std::optional<std::string_view> listen_default) {
  ClientEnvironment out;
  // A blank variable falls back to the default; env_or_default alone would give
  // nothing for it.
  std::optional<std::string> listen = env_or_default(listen_url, std::nullopt);
  if (!listen.has_value()) listen = env_or_default(std::nullopt, listen_default);
  // Whichever source won is trimmed the same way below: "host//" becomes "host", and a lone "/"
  // becomes empty.
  out.listen_base = listen.value_or(std::string());
  while (!out.listen_base.empty() && out.listen_base.back() == '/') out.listen_base.pop_back();
  // The helper only tests for blankness here; the original text is stored, so outer spaces in a
  // folder name survive.
  if (live_dir.has_value() && env_or_default(live_dir, std::nullopt).has_value()) out.live_dir = std::string(*live_dir);
  return out;
}

std::shared_ptr<EngineContext> build_engine_context(ContextStart start) {
  SessionInit lobby;
  lobby.name = start.name;
  lobby.room_code = start.app_id;
  auto ctx = std::make_shared<EngineContext>(Session::adopt(lobby, std::move(start.lobby_socket)),
                                             std::move(start.counters));
  ctx->api = std::move(start.api);

  const std::optional<std::filesystem::path> path = settings_path();
  const std::optional<Settings> settings = path.has_value() ? load_settings(*path) : std::nullopt;
  if (settings.has_value()) {
    // With auto pan on, hear self off and reverb 30 the word is 1 + (30 << 8) = 7681.
    ctx->space.store(pack_space_settings(settings->space.auto_pan, settings->space.hear_self, settings->space.reverb));
    ctx->own_character.set(settings->character);
  } else {
    ctx->space.store(SPACE_AUTO_PAN);
  }
  if (start.look.has_value()) ctx->own_look.set(sanitize_id(*start.look));

  const std::optional<std::string> listen_url = env_text("TOVALUNE_LISTEN_URL");
  const std::optional<std::string> live_dir = env_text("TOVALUNE_LIVE_DIR");
  // The call receives views into `listen_url` and `live_dir`, so both strings must stay alive
  // until it returns.
  ClientEnvironment env = client_environment(listen_url, live_dir, start.listen_default);
  ctx->listen_state.listen_base.set(std::move(env.listen_base));
  ctx->push_state.live_folder.set(std::move(env.live_dir));
  if (ctx->api != nullptr) {
    std::string api_base = ctx->api->base_url();
    while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
    ctx->listen_state.api_base.set(std::move(api_base));
  }
  return ctx;
}

}  // namespace tova
