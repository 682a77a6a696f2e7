#pragma once

// Building the engine context at engine start.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/context/engine_context.h"
#include "engine/src/session/relay_socket.h"
#include "engine/src/session/room_code.h"

namespace tova {

// What engine start hands over. The lobby socket was bound (to 127.0.0.1 on a
// port the system chose) before the context exists.
struct ContextStart {
  RoomCode app_id;  // the per-run code, in the room code's place of the lobby session
  std::string name;  // the command line's display name; empty when absent
  BoundSocket lobby_socket;
  std::shared_ptr<EngineCounters> counters;
  std::optional<std::string> look;  // the command line's look, not yet checked
  std::shared_ptr<Api> api;         // null: no service
  // The deployment's listen server, used when TOVALUNE_LISTEN_URL gives none;
  // none: no listen server is known and `listen_base` stays empty.
  std::optional<std::string> listen_default;
};

// The client settings the environment gives.
struct ClientEnvironment {
  std::string listen_base;              // no trailing "/"; may be empty
  std::optional<std::string> live_dir;  // as given, blanks kept
  bool operator==(const ClientEnvironment&) const = default;
};

// [any-thread] The two rules, from the variables' values (none: unset or not
// text). `listen_base`: the variable trimmed of white space, the default when
// that is blank, nothing without either; then every trailing "/" removed.
// `live_dir`: the variable as given unless it is blank.
[[nodiscard]] ClientEnvironment client_environment(std::optional<std::string_view> listen_url,
                                                   std::optional<std::string_view> live_dir,
                                                   std::optional<std::string_view> listen_default);

// [control-thread, engine start, before any engine thread] Builds the context:
// the lobby session, the space word and the character from the settings file
// (defaults without one: space 1, no character), the look when sanitize_id takes
// it, TOVALUNE_LISTEN_URL and TOVALUNE_LIVE_DIR. Never fails.
[[nodiscard]] std::shared_ptr<EngineContext> build_engine_context(ContextStart start);

}  // namespace tova
