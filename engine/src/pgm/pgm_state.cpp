/*
 * Keeps the backing-track state consistent between the threads that load, play, announce and
 * control it. Functions that touch the request slot first call adopt, which drops what belonged to
 * another connection. Requests from other members go through apply_seek_request, and the member's
 * own wait in the slot until pgm_sync_ack clears them. Where the song, its number and its length
 * must agree, the install lock is taken before the request lock.
 */
#include "engine/src/pgm/pgm_state.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tova {

void clear_pgm(PgmState& pgm) {
  std::optional<PgmSong> dropped;
  {
    const std::lock_guard lock(pgm.load_mutex);
    ++pgm.load.generation;
    dropped = std::exchange(pgm.load.queued, std::nullopt);
    pgm.load.loading.reset();
    pgm.load.error.reset();
  }
  // A song is megabytes: freed after the lock, so the page's snapshot of the
  // slot never waits for it.
}

void reset_pgm_link(ClickConnection& link) { reset_pgm_link(link.child); }

ClickConnection::~ClickConnection() {
  // 0 is a valid descriptor, so only negative values mean there is no socket.
  const int fd = socket.exchange(-1);
  if (fd >= 0) ::close(fd);
}

namespace {

// How much of a song's title the room is told.
constexpr std::size_t TITLE_CHARACTERS = 80;

// Under request_mutex.
void adopt(PgmRequestSlot& slot, std::uint64_t connection) {
  // `update_seq` and `counter` are left alone, so both go on rising across connections.
  if (slot.connection == connection) return;
  slot.connection = connection;
  slot.seek_ack = 0;
  slot.pending.reset();
}

// The first `n` characters of UTF-8 text; a broken sequence counts as one.
std::string first_characters(const std::string& text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    // Takes the lead byte unconditionally, so even a stray continuation byte moves the loop on.
    // The loop below then takes the rest of the character, and the cut never splits one: a
    // three-byte character followed by "a", cut to 1, keeps 3 bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Compares modulo 2^32, so order survives a wrap: 2 comes after 0xFFFFFFFF (difference 3), while 5
// after 5 (0) and 4 after 5 (0xFFFFFFFF) are refused.
bool serial_after(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t d = a - b;
  return d >= 1 && d <= 0x7FFFFFFEu;
}

}  // namespace

std::uint64_t pgm_frames_at(double seconds, std::uint64_t length) noexcept {
  const double frames = std::floor(std::max(seconds, 0.0) * PGM_RATE);
  // Written as a negation so that NaN lands here too. It must precede the cast, which is undefined
  // for values out of range. 1.5 s gives frame 72000.
  if (!(frames < static_cast<double>(length))) return length;
  return static_cast<std::uint64_t>(frames);
}

void pgm_sync_ack(PgmState& pgm, std::uint64_t connection, std::optional<std::uint32_t> ack,
                  const std::optional<SharedPgm>& shared) {
  const std::lock_guard lock(pgm.request_mutex);
  PgmRequestSlot& slot = pgm.requests;
  adopt(slot, connection);
  if (!slot.pending.has_value()) return;
  const PgmRequest& r = *slot.pending;
  // An acknowledgement of an older number leaves a newer request waiting.
  if (!shared.has_value() || (ack.has_value() && *ack == r.request) || shared->owner != r.owner ||
      shared->song_id != r.song_id) {
    slot.pending.reset();
  }
}

bool apply_seek_request(PgmState& pgm, std::uint64_t connection, const PgmSeek& seek) {
  // The install lock, not the player's: the output callback's try-lock must not
  // fail for a request.
  const std::lock_guard install(pgm.install_mutex);
  const std::uint64_t length = pgm.length.load();
  const std::lock_guard lock(pgm.request_mutex);
  PgmRequestSlot& slot = pgm.requests;
  adopt(slot, connection);
  // A waiting request is sent again with every announcement, so repeats arrive; the number check
  // applies each one once.
  if (seek.song_id != pgm.song_id.load() || length == 0 || !serial_after(seek.request, slot.seek_ack)) return false;
  if (seek.seconds.has_value()) pgm.position.store(pgm_frames_at(*seek.seconds, length));
  if (seek.playing == false) pgm.active.store(false);
  // Runs after the seek, so a request to seek to the end and play starts from 0. With `playing`
  // unset, neither branch changes the state.
  if (seek.playing == true) {
    if (pgm.position.load() >= length) pgm.position.store(0);
    pgm.active.store(true);
  }
  slot.seek_ack = seek.request;
  return true;
}

Control pgm_state_message(PgmState& pgm, std::uint16_t you, std::uint64_t connection) {
  const std::lock_guard install(pgm.install_mutex);
  msg::PgmUpdate update;
  if (std::optional<PgmTitle> installed = pgm.installed.get()) {
    const std::uint64_t length = pgm.length.load();
    SharedPgm shared;
    shared.owner = you;
    shared.song_id = pgm.song_id.load();
    shared.music = first_characters(installed->title, TITLE_CHARACTERS);
    shared.source = installed->source;
    shared.playing = pgm.active.load();
    shared.length_s = static_cast<double>(length) / PGM_RATE;
    // Capped so that the announced position never exceeds the announced length.
    shared.position_s = static_cast<double>(std::min(pgm.position.load(), length)) / PGM_RATE;
    update.pgm = std::move(shared);
  }
  const std::lock_guard lock(pgm.request_mutex);
  PgmRequestSlot& slot = pgm.requests;
  adopt(slot, connection);
  update.seq = ++slot.update_seq;
  update.seek_ack = slot.seek_ack;
  return Control(std::move(update));
}

std::optional<Control> pending_seek_message(PgmState& pgm, std::uint64_t connection) {
  const std::lock_guard lock(pgm.request_mutex);
  PgmRequestSlot& slot = pgm.requests;
  adopt(slot, connection);
  if (!slot.pending.has_value()) return std::nullopt;
  const PgmRequest& r = *slot.pending;
  // `seconds` is 0 when no seek was asked for, so sending it unconditionally would rewind the
  // track.
  return Control(msg::SeekPgm{r.owner, r.song_id, r.request,
                              r.has_seek ? std::optional<double>(r.seconds) : std::nullopt, r.play});
}

}  // namespace tova
