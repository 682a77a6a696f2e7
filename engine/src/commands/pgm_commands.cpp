/*
 * Loads and steers the backing track. Loading makes its cheap file checks here and leaves the rest
 * to a separate thread, so a {} reply means only that the load has started. Control treats take
 * and discard as exclusive requests that return early; the rest run in a fixed order: unload, then
 * the shared request or the local seek, then play or pause.
 */
#include "engine/src/commands/pgm_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "engine/src/context/engine_context.h"
#include "engine/src/pgm/pgm_load.h"
#include "engine/src/pgm/pgm_player.h"
#include "engine/src/session/member_mixes.h"

namespace tova {

namespace {

CommandResult empty_reply() { return nlohmann::json::object(); }

tl::unexpected<CommandError> failed(std::string message) {
  return tl::unexpected(CommandError::failed(std::move(message)));
}

}  // namespace

CommandResult pgm_load_file_command(const CommandCall& call, const CommandArgs& args) {
  auto file = command_args<PgmFile>(args);
  if (!file) return tl::unexpected(file.error());
  struct stat st {};
  if (::stat(file->path.c_str(), &st) != 0) return failed(unreadable_file_error(file->path, std::strerror(errno)));
  // A file of exactly the limit still passes. Checking here puts the refusal in the reply, before
  // a thread is started.
  if (static_cast<std::uint64_t>(st.st_size) > MAX_PGM_FILE_BYTES) return failed(pgm_too_large_error());
  std::string title = pgm_title(file->name, file->path);
  // The loader holds the backing-track state through the engine that owns it.
  std::shared_ptr<EngineContext> owner = call.context.weak_from_this().lock();
  // The aliasing pointer shares ownership of the whole engine while pointing at its `pgm` member,
  // so the engine cannot be destroyed under the loader. If no shared_ptr owns the context, the
  // pointer owns nothing and the context must outlive the load by itself.
  std::shared_ptr<PgmState> pgm = owner ? std::shared_ptr<PgmState>(owner, &owner->pgm)
                                        : std::shared_ptr<PgmState>(std::shared_ptr<void>(), &call.context.pgm);
  // A returned value is the reason the load could not start; an empty one means it is running.
  if (auto not_started = spawn_pgm_load(std::move(pgm), std::move(title), file->source.value_or(PgmSource::file),
                                        file->path)) {
    return failed(std::move(*not_started));
  }
  return empty_reply();
}

CommandResult pgm_control_command(const CommandCall& call, const CommandArgs& args) {
  auto parsed = command_args<PgmCommand>(args);
  if (!parsed) return tl::unexpected(parsed.error());
  const PgmCommand& c = *parsed;
  EngineContext& ctx = call.context;
  // Presence counts here, not the value: `play: false` beside `take: true` is refused, while
  // `take: false` beside `play: true` is an ordinary play.
  const bool others = c.owner || c.song_id || c.play || c.seek || c.unload;
  const auto alone = [] { return tl::unexpected(CommandError::make("bad_command", "take、discard 要單獨送")); };

  if (c.take == true) {
    if (others || c.discard == true) return alone();
    if (auto error = play_queued_pgm(ctx, true)) return failed(std::move(*error));
    announce_state(ctx);
    return empty_reply();
  }
  if (c.discard == true) {
    if (others) return alone();
    clear_pgm(ctx.pgm);
    return empty_reply();
  }
  if (c.unload == true) (void)open_pgm_socket(ctx.pgm, std::nullopt);  // removing never fails
  // A NaN or infinite seek counts as absent, so it cannot satisfy the shared request's need for a
  // seek or a play.
  const std::optional<double> seek = c.seek && std::isfinite(*c.seek) ? c.seek : std::nullopt;
  // Both ids are needed to address a shared track; with just one of them the command acts on the
  // member's own player.
  if (c.owner && c.song_id) {
    if (!seek && !c.play) return failed("要給跳到第幾秒(seek)或播放 / 暫停(play)");
    auto applied = control_shared_pgm(ctx, *c.owner, *c.song_id, seek, c.play);
    if (!applied) return failed(std::move(applied.error()));
    // False ends the command here, leaving the local play state alone; true goes on to the play
    // and pause steps below.
    if (!*applied) {
      announce_state(ctx);
      return empty_reply();
    }
  } else if (seek) {
    seek_local_pgm(ctx.pgm, *seek);
  }
  if (c.play == false) ctx.pgm.active.store(false);
  if (c.play == true) {
    if (auto error = play_queued_pgm(ctx, false)) return failed(std::move(*error));
  }
  announce_state(ctx);
  return empty_reply();
}

}  // namespace tova
