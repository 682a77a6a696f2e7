/*
 * Drives the member's own backing track by writing the shared PgmState that the audio callback
 * reads. A queued song moves from the load slot into the player through open_pgm_socket, and
 * play_queued_pgm then raises `active` and tells the room. control_shared_pgm either seeks the
 * member's own song at once or leaves a numbered request in the request slot. Locks nest in one
 * order here: install, then player, then request.
 */
#include "engine/src/pgm/pgm_player.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/src/context/engine_context.h"
#include "engine/src/session/member_mixes.h"
#include "engine/src/session/relay_socket.h"
#include "engine/src/session/session.h"

namespace tova {

namespace {

bool has_room_state(Session& session) {
  return session.room_view.with([](const std::optional<RoomView>& v) { return v.has_value(); });
}

}  // namespace

std::optional<std::string> open_pgm_socket(PgmState& pgm, std::optional<PgmSong> song) {
  const std::lock_guard install(pgm.install_mutex);
  int duplicate = -1;
  // A removal never gets in here, which is why it cannot fail. Both error returns come before
  // anything in `pgm` is written.
  if (song.has_value() && pgm.pump_socket() < 0) {
    auto bound = open_follower_socket();
    if (!bound.has_value()) return bound.error().message;
    const int dup = ::fcntl(bound->socket.fd(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::string(std::strerror(errno));
    duplicate = dup;
    pgm.sockets.with([&](PgmState::Sockets& s) {
      s.socket = std::move(bound->socket);
      s.duplicate = UdpSocket(dup);
    });
  }
  // Cleared before the swap, so a callback that starts from here on returns before it tries the
  // player lock.
  pgm.active.store(false);
  std::optional<PgmTitle> installed;
  std::uint64_t length = 0;
  // Title and length are copied now because after the swap `song` holds the old song.
  if (song.has_value()) {
    installed = PgmTitle{song->title, song->source};
    length = song->frames();
  }
  {
    auto player = pgm.player.lock();
    if (duplicate >= 0) player->socket = duplicate;
    std::swap(player->song, song);  // the old song leaves with `song`
    // Removals count too, so a request that names the earlier song no longer matches in
    // apply_seek_request.
    pgm.song_id.fetch_add(1);
    pgm.length.store(length);
    pgm.position.store(0);
    const std::lock_guard lock(pgm.request_mutex);
    pgm.requests.seek_ack = 0;
  }
  pgm.installed.set(std::move(installed));
  return std::nullopt;
}

void seek_local_pgm(PgmState& pgm, double seconds) {
  // pgm_frames_at turns NaN and positive infinity into the song's end, so without this check a
  // broken number would jump there.
  if (!std::isfinite(seconds)) return;
  pgm.position.store(pgm_frames_at(seconds, pgm.length.load()));
}

std::optional<std::string> play_queued_pgm(EngineContext& ctx, bool take, const Clock& clock) {
  const std::shared_ptr<Session> session = ctx.session.load();
  if (!has_room_state(*session)) return std::string("還沒連上伺服器");
  PgmState& pgm = ctx.pgm;
  if (take) {
    std::optional<PgmSong> song;
    {
      // Released before the install begins, since the install and load-slot locks are never held
      // together.
      const std::lock_guard lock(pgm.load_mutex);
      song = std::exchange(pgm.load.queued, std::nullopt);
    }
    if (!song.has_value()) return std::string("沒有待播放的歌");
    if (auto failed = open_pgm_socket(pgm, std::move(song))) return failed;
  }
  const std::uint64_t length = pgm.length.load();
  // A song that played out leaves the position at its length; without the rewind the callback
  // would end it again at once.
  if (pgm.position.load() >= length) pgm.position.store(0);
  const bool playing = length != 0;
  pgm.active.store(playing);
  if (playing) {
    ctx.last_pgm_action.set(clock.now());
    session->pgm_taken_by.set(std::nullopt);
    send_control(*session, Control(msg::TakePgm{}));
    announce_state(ctx);
  }
  return std::nullopt;
}

tl::expected<bool, std::string> control_shared_pgm(EngineContext& ctx, std::uint16_t owner, std::uint32_t song_id,
                                                   std::optional<double> seek, std::optional<bool> play) {
  const std::shared_ptr<Session> session = ctx.session.load();
  const std::optional<RoomView> view = session->room_view.get();
  if (!view.has_value()) return tl::unexpected(std::string("還沒連上伺服器"));
  const std::optional<SharedPgm> shared = session->shared_pgm.with([](const SharedPgmSync& s) { return s.pgm; });
  if (!shared.has_value()) return tl::unexpected(std::string("現在沒有共享的伴奏"));
  if (shared->owner != owner || shared->song_id != song_id) {
    return tl::unexpected(std::string("伴奏已經換歌了,請再試一次"));
  }
  // A negative or broken length from the relay counts as 0.
  const double length_s = std::isfinite(shared->length_s) ? std::max(shared->length_s, 0.0) : 0.0;
  // With a 200 s track, a seek to 250 becomes 200 and one to -3 becomes 0.
  if (seek.has_value()) seek = std::clamp(*seek, 0.0, length_s);
  PgmState& pgm = ctx.pgm;
  if (owner == view->you && song_id == pgm.song_id.load()) {
    if (seek.has_value()) seek_local_pgm(pgm, *seek);
    return true;
  }
  if (view->hidden) return tl::unexpected(std::string("隱身中不能控制別人的伴奏,先現身"));
  const std::lock_guard lock(pgm.request_mutex);
  PgmRequestSlot& slot = pgm.requests;
  if (slot.connection != session->generation) {
    slot.connection = session->generation;
    slot.seek_ack = 0;
    slot.pending.reset();
  }
  ++slot.counter;
  // Replaces any request still waiting. The new number keeps an acknowledgement of the replaced
  // one from clearing this one.
  slot.pending = PgmRequest{seek.has_value(), seek.value_or(0.0), song_id, slot.counter, owner, play};
  return false;
}

}  // namespace tova
