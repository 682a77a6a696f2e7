/*
 * Gathers the engine's state into one UiSnapshot for a named reader, and turns it into text for
 * the shell. The build pins one session, then copies field after field, taking locks briefly
 * through Holds or reading relaxed atomics. No lock spans the whole build, so fields may come from
 * slightly different moments. The order matters where a later step uses an earlier copy: the room
 * view feeds the round trips, the own account, the chat and the mixer lists. Peaks are taken once
 * and then held per reader.
 */
#include "engine/src/ui/build_snapshot.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>

#include "engine/src/api/chat.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/session/member_mixes.h"
#include "engine/src/state/account.h"
#include "engine/src/state/block_list.h"
#include "engine/src/state/channel_list.h"
#include "engine/src/state/chat_view_lines.h"
#include "engine/src/state/log_path.h"
#include "engine/src/state/login_status.h"
#include "engine/src/state/room_readers.h"
#include "engine/src/ui/snapshot_meters.h"
#include "engine/src/ui/snapshot_room.h"

namespace tova {
namespace {

// A clock skew the page warns about: beyond half a minute either way.
constexpr std::int64_t SKEW_SHOWN_BEYOND_MS = 30000;

// Runs `copy` (which takes one owner's lock, copies and lets go) and, when
// `holds` is given, keeps the longest such run and its lock's name. Timing is a
// measurement only, on the steady clock, never a decision.
class Holds {
 public:
  explicit Holds(LockHolds* holds) : holds_(holds) {}

  // Passes the callable's result through with its exact type. A void result needs its own branch
  // because it cannot be kept in a variable while the time is noted.
  template <class F>
  decltype(auto) copy(std::string_view lock, F&& copy_under_lock) {
    // Without a place to keep the figures the steady clock is not read at all.
    if (holds_ == nullptr) return copy_under_lock();
    // The clock starts before the callable takes its lock, so time spent waiting for the lock
    // counts as well as time spent holding it.
    const auto start = std::chrono::steady_clock::now();
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      copy_under_lock();
      note(lock, start);
    } else {
      decltype(auto) out = copy_under_lock();
      note(lock, start);
      return out;
    }
  }

 private:
  void note(std::string_view lock, std::chrono::steady_clock::time_point start) {
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // Strictly longer, so of two equal runs the earlier one keeps its name.
    if (took > holds_->longest) *holds_ = LockHolds{took, lock};
  }
  LockHolds* holds_;
};

// Shifts the zero-based numbers from channel_list to the one-based numbers the snapshot shows: 0
// and 2 become 1 and 3. An empty list stays empty.
std::vector<std::uint64_t> channels_from_one(std::uint64_t mask) {
  std::vector<std::uint64_t> out;
  for (const std::uint32_t c : channel_list(mask)) out.push_back(std::uint64_t{c} + 1);
  return out;
}

// Unpacks one or two output channels from a single word. The low 16 bits hold the first, counted
// from zero; the high 16 bits hold the second, already counted from one so that 0 can mean there
// is none. 0x00040002 gives 3 and 4, and 0x00000002 gives 3 alone.
std::vector<std::uint64_t> output_list(std::uint32_t word) {
  std::vector<std::uint64_t> out{std::uint64_t{word & 0xFFFFu} + 1};
  if (const std::uint32_t second = word >> 16; second != 0) out.push_back(second);
  return out;
}

// Clamps where a plain cast would wrap: 5000000000 becomes 4294967295, not 705032704.
std::uint32_t saturate_u32(std::uint64_t v) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Zero microseconds stands for no figure, so it yields no value and not a latency of 0 ms; 2500
// gives 2.5.
std::optional<double> latency_ms(std::uint64_t us) {
  if (us == 0) return std::nullopt;
  return static_cast<double>(us) / 1000.0;
}

// The sender clock of `clock`: microseconds since the process's base instant,
// wrapping at 32 bits; 0 before it. The same count the clicker stamps with.
std::uint32_t sender_clock_us(const Clock& clock) {
  const Instant now = clock.now();
  const Instant origin = process_clock_origin();
  if (now < origin) return 0;
  // The cast keeps the low 32 bits, so the count starts again from 0 after 4294967296
  // microseconds, a little under 72 minutes.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - origin).count());
}

StreamStats stream_stats(const MemberSummary& m) {
  StreamStats s;
  // The snapshot keeps the low 16 bits of the source number.
  s.source = static_cast<std::uint16_t>(m.source_id);
  s.own = m.own_stream;
  s.paused = m.idle;
  s.target_ms = m.target_ms;
  // The queue range stays unset without has_range, so a reader can tell a missing range from one
  // of 0 to 0.
  if (m.has_range) s.queue_ms = std::pair{m.queue_min_ms, m.queue_max_ms};
  s.codec_ms = m.opus_frame_ms;
  s.rate_pct = m.speed_percent;
  s.underruns = m.gaps;
  s.skipped = m.skipped;
  s.lost = m.lost;
  s.late = m.late;
  return s;
}

// Walks the whole member list, so the caller must hold the summary's lock until this returns; the
// result is a separate report that can be used after the lock is gone.
LinkReport link_report(const AudioSummary& summary) {
  LinkReport r;
  r.sent = summary.sent;
  r.received = summary.received;
  r.lost = summary.lost;
  r.late = summary.late;
  r.rejected = summary.rejected;
  // The average is copied when the flag says one exists; otherwise the round trip stays unset
  // instead of showing a false 0 ms.
  if (summary.rtt_present == 1) r.rtt_ms = summary.rtt_avg_ms;
  r.streams.reserve(summary.members.size());
  for (const MemberSummary& m : summary.members) r.streams.push_back(stream_stats(m));
  return r;
}

LiveMixView live_mix_view(const LiveMixState& mix) {
  LiveMixView v;
  v.master_db = mix.master_db;
  v.reverb = mix.reverb;
  v.faders.reserve(mix.faders.size());
  for (const Fader& f : mix.faders) v.faders.push_back(FaderView{f.id, f.db, f.pan, f.mute});
  return v;
}

// Turns a stored byte back into a reason, or nothing when it lies above foh_taken. That enumerator
// is the upper bound, so it has to remain the highest value: a reason numbered above it would be
// dropped here.
std::optional<RefuseReason> refusal(std::uint8_t stored) {
  if (stored > static_cast<std::uint8_t>(RefuseReason::foh_taken)) return std::nullopt;
  return static_cast<RefuseReason>(stored);
}

// The room view with the audience the relay's room state does not list yet,
// copied under one lock at a time: the room view; the own place; the audience
// places, then the roster (the nesting collect_moves also takes).
std::optional<RoomView> room_state(EngineContext& context, Session& session, Holds& holds) {
  std::optional<RoomView> view = holds.copy("room_view", [&] { return session.room_view.get(); });
  // With no room view there is nothing to add an audience to, so the other locks are not taken.
  if (!view.has_value()) return view;
  const std::optional<Spot> own = holds.copy("own_spot", [&] { return context.own_spot.get(); });
  // Spots first and roster inside: two threads nesting these locks in opposite orders could each
  // wait for the other. The view and the own place were copied beforehand, so the innermost call
  // works on copies for those two.
  std::vector<RoomMember> audience = holds.copy("audience_spots+roster", [&] {
    return session.audience_spots.with([&](const AudienceSpots& spots) {
      return session.roster.with([&](const RosterAssembly& roster) {
        return roster_from_snapshot(*view, roster.members, spots, own);
      });
    });
  });
  // The added audience goes after the members the room view already lists, whose order is
  // unchanged.
  view->members.insert(view->members.end(), std::make_move_iterator(audience.begin()),
                       std::make_move_iterator(audience.end()));
  return view;
}

// Builds the visible lines while the chat lock is held, since they are derived straight from the
// live chat. The block list, the room view and the own account come in as copies made earlier, so
// their locks need not be taken inside this one.
ChatView chat_view(Session& session, const std::vector<std::string>& blocked, const std::optional<RoomView>& view,
                   const std::optional<std::string>& own_account, Holds& holds) {
  ChatView chat;
  holds.copy("chat", [&] {
    const std::lock_guard lock(session.chat->mutex);
    chat.lines = chat_view_lines(session.chat->chat, blocked, view, own_account, CHAT_VIEW_LINES);
    chat.pending.reserve(session.chat->chat.pending.size());
    for (const PendingChatLine& p : session.chat->chat.pending) chat.pending.push_back(PendingLine{p.nonce, p.text, p.failed});
  });
  // Reversed after the lock is released, which keeps the hold short. The pending lines are not
  // reversed and stay in their stored order.
  std::reverse(chat.lines.begin(), chat.lines.end());  // oldest first
  return chat;
}

// The title and source outside the player's lock, the load slot under its own
// lock, the rest from the player's atomics.
PgmView pgm_view(PgmState& pgm, Holds& holds) {
  PgmView v;
  // The installed song and the load slot are copied under separate locks, so a song change between
  // the two can show the old title beside the new load state.
  std::optional<PgmTitle> installed = holds.copy("pgm.installed", [&] { return pgm.installed.get(); });
  // No song installed shows as an empty title.
  v.music = installed.has_value() ? std::move(installed->title) : std::string();
  if (installed.has_value()) v.source = installed->source;
  holds.copy("pgm.load", [&] {
    const std::lock_guard lock(pgm.load_mutex);
    v.loading = pgm.load.loading;
    v.error = pgm.load.error;
    // The queued title and source are copied as a pair under the load lock, so they belong to the
    // same request.
    if (pgm.load.queued.has_value()) v.pending = PendingPgm{pgm.load.queued->title, pgm.load.queued->source};
  });
  v.song_id = pgm.song_id.load(std::memory_order_relaxed);
  v.playing = pgm.active.load(std::memory_order_relaxed);
  // Position and length count frames; dividing by the frame rate as a double keeps the fraction,
  // so half of PGM_RATE frames shows as 0.5 s.
  v.position_s = static_cast<double>(pgm.position.load(std::memory_order_relaxed)) / PGM_RATE;
  v.length_s = static_cast<double>(pgm.length.load(std::memory_order_relaxed)) / PGM_RATE;
  return v;
}

// Gives the input and output callback sizes, in that order, or nothing while no size is known. A
// DAW link takes precedence over the device counters, even when its own size is still missing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> callback_frames(EngineContext& context, Holds& holds) {
  // The shared pointer keeps the cell alive after the lock is released, even if the context drops
  // the link meanwhile.
  const std::shared_ptr<std::atomic<std::uint32_t>> daw =
      holds.copy("daw_block_cell", [&] { return context.daw_block_cell.get(); });
  if (daw != nullptr) {
    // The DAW's block drives both callbacks; a block of 0 is a link that has
    // not heard its size yet.
    const std::uint32_t n = daw->load(std::memory_order_relaxed);
    if (n == 0) return std::nullopt;
    return std::pair{n, n};
  }
  const EngineCounters& c = *context.counters;
  const std::uint64_t in = c.last_input_frames_max.load(std::memory_order_relaxed);
  const std::uint64_t out = c.last_device_frames_max.load(std::memory_order_relaxed);
  // One side at zero is still reported: input 0 with output 256 gives the pair 0 and 256. Two
  // zeros give no value.
  if (in == 0 && out == 0) return std::nullopt;
  return std::pair{saturate_u32(in), saturate_u32(out)};
}

}  // namespace

UiSnapshot build_snapshot(EngineContext& context, std::string_view reader) {
  return build_snapshot(context, reader, system_clock());
}

// Requires a session in the context, as it is dereferenced without a check. All session fields
// come from the one pinned at the start, even if another replaces it during the build. This is not
// a pure read: it takes the fresh peaks and passes the reader table on for change, so a call can
// affect what later calls see.
UiSnapshot build_snapshot(EngineContext& context, std::string_view reader, const Clock& clock, LockHolds* lock_holds) {
  Holds holds(lock_holds);
  UiSnapshot s;
  // 1. The current session, pinned for the whole build.
  const std::shared_ptr<Session> session = context.session.load();
  // May be null; each use below tests for that and otherwise leaves a default or falls back to the
  // session.
  const Api* api = context.api.get();

  // 2.-3. The room, then the members' round trips and accounts and the link
  // quality from the pong history.
  s.room_state = room_state(context, *session, holds);
  // Round trips and link quality are worked out under one hold, so both describe the same history.
  // Quality is set without a room too; the round trips need its members.
  holds.copy("pong_history", [&] {
    session->pong_history.with([&](const std::deque<PongEntry>& history) {
      if (s.room_state.has_value()) fill_member_rtts(s.room_state->members, history);
      s.quality = link_quality(history);
    });
  });

  // 4.-5. The block list and the own account before the chat, whose lines are
  // matched to members by account.
  s.blocked = holds.copy("block_list", [&] { return block_list(context); });
  // The room state has to be filled by now, because the own account is looked up with its help.
  const std::optional<std::string> own_account =
      api != nullptr ? holds.copy("account", [&] { return own_account_id(*api, s.room_state); }) : std::nullopt;
  s.chat = chat_view(*session, s.blocked, s.room_state, own_account, holds);

  // 6. The mixer's lists.
  if (s.room_state.has_value()) {
    MixerLists lists = mixer_lists(context.member_mixes, s.room_state->members);
    s.volumes = std::move(lists.volumes);
    s.channels = std::move(lists.channels);
  }

  // 7. The meters: fresh peaks without a lock, then the reader table.
  const std::size_t inputs =
      static_cast<std::size_t>(std::min<std::uint64_t>(context.input_device_channels.load(std::memory_order_relaxed), 32));
  // The live bank is metered for someone seated in the audience or watching the audience view;
  // everyone else gets the room bank.
  const bool live_bank = session->own_seat.load(std::memory_order_relaxed) == OwnSeat::audience ||
                         session->audience_view.load(std::memory_order_relaxed);
  // Fresh peaks are taken before the reader table is locked, so that lock covers just the merging.
  const HeldLevels fresh = take_fresh_peaks(context, inputs, live_bank ? StreamBank::live : StreamBank::room);
  // Read once and reused for the held levels, the connection state and the age of an opening, so
  // these agree on the time.
  const Instant now = clock.now();
  const HeldLevels seen = holds.copy("snapshot_readers", [&] {
    return context.snapshot_readers.with(
        [&](SnapshotReaders& table) { return hold_for_reader(table, reader, fresh, now, inputs); });
  });

  // 8. The live gate, then the sign-in.
  const bool in_room = context.in_room.load(std::memory_order_relaxed);
  const bool live_gate = (context.ear.live() || context.ear.meter()) && in_room;
  LoginStatus login;
  // Without an api the default LoginStatus stands, and the fields below are filled from it.
  if (api != nullptr) login = holds.copy("login", [&] { return login_status(*api); });
  s.mode = login.production;
  s.signed_in = login.signed_in;
  s.waiting_storage = login.waiting_storage;
  s.account = std::move(login.account);
  s.login_error = std::move(login.login_error);
  // Waiting for storage wins over being signed in: with both flags set the phase is
  // "waiting_storage".
  s.phase = s.waiting_storage ? "waiting_storage" : s.signed_in ? "running" : "signed_out";

  // 9. The devices, only while they run.
  s.mic_pending = context.input_deferred.load(std::memory_order_relaxed);
  // Left empty while the devices are closed, so an old description is not shown as current.
  if (context.audio_open.load(std::memory_order_relaxed)) s.audio = holds.copy("audio_info", [&] { return context.audio_info.get(); });
  // Needs mic_pending and the audio info set just above. Running audio with 0 input channels
  // counts as no input, unless the input is merely deferred; closed audio does not count.
  s.no_input = s.audio.has_value() && s.audio->input_channels == 0 && !s.mic_pending;

  // 10.-12. Room code, name, device, channels.
  s.room = holds.copy("seat_entry", [&] { return room_for_settings(context, *session); });
  s.name = api != nullptr ? holds.copy("account", [&] { return account_name_or(*api, session->name); }) : session->name;
  s.device = holds.copy("device_label", [&] { return context.device_label.get(); });
  // Keeps the low 32 bits, matching the limit of 32 inputs used for the meters.
  const std::uint64_t mask = context.input_mask.load(std::memory_order_relaxed) & 0xFFFF'FFFFu;
  s.inputs = channels_from_one(mask);
  // The single input is the first of the list; with no channel selected it stays unset.
  if (!s.inputs.empty()) s.input = s.inputs.front();
  s.stereo = any_channel_flagged(mask, context.input_stereo.load(std::memory_order_relaxed));
  s.outputs = output_list(context.output_channels.load(std::memory_order_relaxed));

  // 13. The levels in dB; a silent input keeps its place in the list.
  s.input_levels.reserve(seen.inputs.size());
  for (const float p : seen.inputs) s.input_levels.push_back(level_db(p));
  s.stream_levels.reserve(seen.streams.size());
  for (const auto& [id, p] : seen.streams) s.stream_levels.emplace_back(id, level_db(p));
  s.monitor_level = level_db(seen.monitor);
  // Stays unset while the gate is closed, which differs from a silent level.
  if (live_gate) s.live_level = level_db(seen.live);

  // 14.-15. The link report, the master and the space.
  s.report = holds.copy("counters.summary", [&] {
    const std::lock_guard lock(context.counters->summary_mutex);
    return link_report(context.counters->summary);
  });
  s.master_db = context.master_level_db.load(std::memory_order_relaxed);
  s.master_mute = session->master_mute.load(std::memory_order_relaxed);
  // One load supplies all three settings, so they belong to the same change. The reverb amount
  // sits above SPACE_REVERB_SHIFT and is cut to 8 bits.
  const std::uint32_t space = context.space.load(std::memory_order_relaxed);
  s.space.auto_pan = (space & SPACE_AUTO_PAN) != 0;
  s.space.hear_self = (space & SPACE_HEAR_SELF) != 0;
  s.space.reverb = static_cast<std::uint8_t>(space >> SPACE_REVERB_SHIFT);

  // 16.-19. Looks, room events, backing track.
  s.look = holds.copy("own_look", [&] { return context.own_look.get(); });
  s.character = holds.copy("own_character", [&] { return context.own_character.get(); });
  s.looks = holds.copy("looks", [&] { return session->looks.get(); });
  s.events = holds.copy("event_poll", [&] {
    const std::lock_guard lock(context.event_poll->mutex);
    return context.event_poll->poll.events;
  });
  s.pgm = pgm_view(context.pgm, holds);

  // 20.-21. The end flags and the connection.
  s.kicked = session->kicked.load(std::memory_order_relaxed);
  s.time_up = session->time_up.load(std::memory_order_relaxed);
  s.room_closed = session->room_closed.load(std::memory_order_relaxed);
  s.listen_stopped = session->listen_stopped.load(std::memory_order_relaxed);
  s.foh_revoked = session->foh_revoked.load(std::memory_order_relaxed);
  s.replaced = session->replaced.load(std::memory_order_relaxed);
  s.joined = context.room_present.load(std::memory_order_relaxed);
  s.in_room = in_room;
  // Uses the joined flag loaded two lines above, so the connection state matches the field shown
  // beside it.
  s.connection = connection_state(LinkSeen{s.joined, session->ended(), session->link.has_key(), session->link.last_receive()},
                                  now);

  // 22.-27. The room entry's records.
  s.pgm_taken = holds.copy("pgm_taken_by", [&] { return session->pgm_taken_by.get(); });
  s.refused = refusal(holds.copy("refused", [&] { return session->refused.get(); }));
  s.host = holds.copy("host", [&] { return session->host.get(); });
  s.room_id = holds.copy("room_id", [&] { return session->room_id.get(); });
  // The message text is made from the copied error after the lock is released.
  if (const auto e = holds.copy("entry_error", [&] { return context.entry_error.get(); })) {
    s.entry_error = EntryError{e->code, e->user_message(), e->retry_after};
  }
  if (const auto o = holds.copy("opening", [&] { return context.opening.get(); })) {
    // An opening that began after `now` was read would give a negative age, and -2 as an unsigned
    // number would be 18446744073709551614; such an age becomes 0. Otherwise whole seconds are
    // kept, so 2.9 s shows as 2.
    const auto since = now > o->started ? std::chrono::duration_cast<std::chrono::seconds>(now - o->started).count() : 0;
    s.opening = OpeningView{o->code, static_cast<std::uint64_t>(since)};
  }
  s.outdated = context.relay_outdated.load(std::memory_order_relaxed) || (api != nullptr && api->app_outdated());
  // A ban counts while its number equals the current generation, so one recorded under another
  // generation does not show.
  s.banned = api != nullptr && api->banned() == api->generation();
  const std::optional<std::int64_t> skew = holds.copy("clock_offset", [&] { return context.clock_offset.get(); });
  // Both limits are exclusive: 30000 ms either way shows nothing, while 30001 and -30001 are shown
  // with their sign.
  if (skew.has_value() && (*skew > SKEW_SHOWN_BEYOND_MS || *skew < -SKEW_SHOWN_BEYOND_MS)) s.clock_skew_ms = skew;

  // 28.-33. Capture, network and the audio host's records.
  s.audio_on = context.capture_requested.load(std::memory_order_relaxed);
  s.muted = session->muted.load(std::memory_order_relaxed);
  // Once joined, the network record of the connection is used, before that the path's; when the
  // chosen one is empty the kind is unknown, with no fallback to the other.
  const std::optional<Net> net = s.joined ? holds.copy("net_info", [&] { return context.net_info.get(); })
                                          : holds.copy("path_info", [&] { return context.path_info.get(); });
  s.net = net.has_value() ? net->kind : NetKind::unknown;
  s.echo_paused = context.echo_pause_mask.load(std::memory_order_relaxed) != 0;
  s.interface = context.input_is_interface.load(std::memory_order_relaxed);
  s.switching = holds.copy("switching_to", [&] { return context.switching_to.get(); });
  s.daw_offer = context.daw_offer.load(std::memory_order_relaxed);
  s.audio_error = holds.copy("audio_status", [&] { return context.audio_status.get(); });
  s.callback_frames = callback_frames(context, holds);

  // 34.-38. Log, blocks, account save, returns, recording, live mix, monitor.
  s.log_file = holds.copy("log_path", [] { return log_file_path(); });
  s.account_error = holds.copy("profile", [&] { return context.profile.with([](const Profile& p) { return p.shown_error(); }); });
  s.returns = channels_from_one(context.echo_mask.load(std::memory_order_relaxed));
  s.recording = holds.copy("recorder", [&] { return recording_status(context.recorder); });
  if (const auto mix = holds.copy("live_mix", [&] { return context.push_state.room_mix.get(); })) s.live_mix = live_mix_view(*mix);
  s.ear_live = context.ear.live();
  s.ear_meter = context.ear.meter();
  // Depends on ear_live being set first: the flag stays false while the ear is not live, whatever
  // cdn() says.
  s.ear_cdn = s.ear_live && context.ear.cdn();
  s.audience_view = session->audience_view.load(std::memory_order_relaxed);

  // 39. Latencies and the metronome's beat one.
  s.device_latency_ms = {latency_ms(context.input_time_us.load(std::memory_order_relaxed)),
                         latency_ms(context.output_time_us.load(std::memory_order_relaxed))};
  const std::uint64_t settings = context.clicker.word();
  const std::uint64_t beat_one = context.clicker.anchor();
  // Reads the clock again instead of using `now`, because this needs the wrapping 32-bit
  // microsecond count and not an Instant.
  s.metronome_beat_one_ago_ms = beat_one_ago_ms(sender_clock_us(clock), settings, beat_one, context.clicker.read_phase());
  return s;
}

std::string snapshot_json(EngineContext& context) {
  try {
    // The shell passes its own reader name, which selects whose held levels the build returns.
    return snapshot_text(build_snapshot(context, SHELL_READER));
  } catch (...) {
    // Only running out of memory gets here; the shell shows an empty state
    // rather than failing its command.
    return "{}";
  }
}

}  // namespace tova
