#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/src/net_info.h"
#include "core/src/room_records.h"
#include "core/src/rt/clock.h"
#include "core/src/rt/swap_cell.h"
#include "engine/src/api/api_error.h"
#include "engine/src/api/join_ticket.h"
#include "engine/src/api_thread/reply_channel.h"
#include "engine/src/audio/control_ring.h"
#include "engine/src/audio_host/audio_info.h"
#include "engine/src/context/channel.h"
#include "engine/src/context/guarded.h"
#include "engine/src/ear/ear.h"
#include "engine/src/events/ui_event_channel.h"
#include "engine/src/listen/listen_control.h"
#include "engine/src/listen/listen_state.h"
#include "engine/src/metronome/clicker.h"
#include "engine/src/pgm/pgm_state.h"
#include "engine/src/profile/profile.h"
#include "engine/src/push/live_push.h"
#include "engine/src/record/recorder.h"
#include "engine/src/session/room_code.h"
#include "engine/src/session/event_poll.h"
#include "engine/src/session/room_entry.h"
#include "engine/src/session/session.h"
#include "engine/src/session/ticket_slot.h"
#include "engine/src/state/hold_levels.h"
#include "engine/src/stats/engine_counters.h"
#include "engine/src/threads/engine_thread.h"

namespace tova {

class Api;

// The packed mix word of one member id (only the low 26 bits are used):
//
//   25        18 17        10  9   8  7          0
//   +-----------+------------+---+---+------------+
//   | tone u8   | pan x100 i8|sol|mut| gain dB i8 |
//   +-----------+------------+---+---+------------+
//   gain clamped to -60..24 by the writer; pan -100..100; tone 0 off, 1..100
//
// Written whole (one 64-bit store) by the mixer commands and the session thread,
// read by the output callback with a relaxed load: it sees the old or the new
// strip, never a mix of both.
struct MixWord {
  std::uint64_t bits = 0;

  static constexpr std::uint64_t MUTE_BIT = 1u << 8;
  static constexpr std::uint64_t SOLO_BIT = 1u << 9;

  int gain_db() const noexcept { return static_cast<std::int8_t>(bits & 0xFF); }
  bool mute() const noexcept { return (bits & MUTE_BIT) != 0; }
  bool solo() const noexcept { return (bits & SOLO_BIT) != 0; }
  float pan() const noexcept { return static_cast<float>(static_cast<std::int8_t>((bits >> 10) & 0xFF)) / 100.0f; }
  std::uint8_t tone() const noexcept { return static_cast<std::uint8_t>((bits >> 18) & 0xFF); }

  static constexpr MixWord make(int gain_db, bool mute, bool solo, int pan_hundredths, std::uint8_t tone) noexcept {
    return MixWord{(static_cast<std::uint64_t>(static_cast<std::uint8_t>(static_cast<std::int8_t>(gain_db)))) |
                   (mute ? MUTE_BIT : 0) | (solo ? SOLO_BIT : 0) |
                   (static_cast<std::uint64_t>(static_cast<std::uint8_t>(static_cast<std::int8_t>(pan_hundredths)))
                    << 10) |
                   (static_cast<std::uint64_t>(tone) << 18)};
  }
};

// What the user set for one member's strip, kept by the member's setting key so
// it survives leaving and re-joining under a new id.
struct MemberSetting {
  float db = 0.0f;            // -60..24 once stored
  float pan = 0.0f;           // -1..1, in hundredths once stored
  std::uint8_t high_cut = 0;  // 0..100
  bool mute = false;
  bool solo = false;
  bool operator==(const MemberSetting&) const = default;
};

// Whom a mix word was written for: the member's account when it has one (it
// stays through a rename), else its setting key.
struct MixOwner {
  std::optional<std::string> account;
  std::string key;
  // The same member: by account when both have one, else by setting key.
  [[nodiscard]] bool same_member(const MixOwner& other) const {
    if (account.has_value() && other.account.has_value()) return *account == *other.account;
    return key == other.key;
  }
};

// The engine-wide strips of the member's output mix: the mix table the audio
// path reads, and the control side's records it is worked out from.
struct MemberMixes {
  static constexpr std::size_t IDS = 65536;
  // One word per 16-bit member id, so the audio path needs no lookup. 512 KiB,
  // allocated once.
  std::unique_ptr<std::atomic<std::uint64_t>[]> table{new std::atomic<std::uint64_t>[IDS]()};

  MixWord word(std::uint16_t id) const noexcept { return MixWord{table[id].load(std::memory_order_relaxed)}; }
  void set(std::uint16_t id, MixWord w) noexcept { table[id].store(w.bits, std::memory_order_relaxed); }

  // The strips the user set, by setting key: a member's name, or a sub-stream's
  // key, which holds U+001F and belongs to the room it was made in.
  Guarded<std::map<std::string, MemberSetting>> settings;
  // Accounts on the block list (dashed UUID form): always heard muted.
  Guarded<std::set<std::string>> blocked;
  // Where automatic panning placed a member, by name (-0.6 or +0.6).
  Guarded<std::map<std::string, float>> auto_pan;
  // For whom each id's word was last written. A room
  // update that finds another member on an id (a relay that restarted and
  // numbered the members afresh, or gave a freed id to the next member) starts
  // that id's word from the default, so nobody inherits another member's strip.
  // An id without an entry (never written, or a strip set before its member
  // arrived) is taken over as it is by the next member on it. Control side
  // only; the audio path reads the table alone.
  Guarded<std::map<std::uint16_t, MixOwner>> written_for;
};

// The separator inside the setting keys of sub-streams (a member's metronome or
// backing track): no display name holds it.
inline constexpr char SUB_STREAM_KEY_SEPARATOR = '\x1F';

// [control-thread] Forgets the strips of the previous room's sub-streams (setting
// keys holding SUB_STREAM_KEY_SEPARATOR); the members' own settings stay.
void forget_room_mix_keys(MemberMixes& mixes);

// Preferences the audio thread reads when it opens the devices.
struct AudioPrefs {
  bool null_audio = false;  // run the callbacks on the driver without a device
};

// A session parked after a switch, with the instant it was replaced.
struct RetiredSession {
  Instant since{};
  std::shared_ptr<Session> session;
};

// The page's presence report: it shows the room screen (`in_room`) and the
// member belongs to a room (`joined`).
struct PresenceReport {
  bool in_room = false;
  bool joined = false;
};

// The session thread's only request: switch the connection. Sent by
// switch_connection, answered with connect_sockets' result on `reply`.
struct ConnectRequest {
  std::optional<JoinTicket> ticket;  // already fetched by the room action, for the first check-in
  ReplySender<Result<void>> reply;
  std::string name;
  SocketAddress relay;
  RoomCode code;
  bool muted = false;
};
using ControlChannel = Channel<ConnectRequest>;

// One position of the heard-stream meters.
struct StreamLevel {
  std::atomic<std::uint32_t> stream{0};     // source id + 1; 0 for an empty position
  std::atomic<std::uint32_t> peak_bits{0};  // f32 bits, raised with raise_peak
};

// One 10 ms entry of a level history ring.
struct LevelEntry {
  std::atomic<std::uint64_t> tick{std::numeric_limits<std::uint64_t>::max()};  // all ones: empty
  std::atomic<float> level{0.0f};                                              // RMS over the tick
};
struct LevelHistory {
  static constexpr std::size_t ENTRIES = 512;  // 5.12 s of 10 ms ticks
  std::array<LevelEntry, ENTRIES> entries{};
};

inline constexpr std::uint32_t NO_STREAM = std::numeric_limits<std::uint32_t>::max();

// Space word bits.
inline constexpr std::uint32_t SPACE_AUTO_PAN = 1u << 0;
inline constexpr std::uint32_t SPACE_HEAR_SELF = 1u << 3;
inline constexpr unsigned SPACE_REVERB_SHIFT = 8;  // bits 8-15: reverb percent 0..100

// [any-thread] The space word of the room's sound-space settings; the reverb
// amount capped at 100 percent.
inline constexpr std::uint32_t pack_space_settings(bool auto_pan, bool hear_self, std::uint32_t reverb) noexcept {
  return (auto_pan ? SPACE_AUTO_PAN : 0) | (hear_self ? SPACE_HEAR_SELF : 0) |
         ((reverb < 100 ? reverb : 100) << SPACE_REVERB_SHIFT);
}

// The output channel pair word: low 16 bits the first device channel, high 16 bits
// the second plus one (0: the output uses one channel).
inline constexpr std::uint32_t output_channel_pair(std::uint32_t left, std::optional<std::uint32_t> right) noexcept {
  return (left & 0xFFFF) | (right.has_value() ? ((*right + 1) << 16) : 0);
}

// [any-thread] The process-wide instant control receive times count from; fixed at
// first use.
Instant process_clock_origin() noexcept;

// [any-thread] The low 32 bits of the Unix time in microseconds.
std::uint32_t initial_chat_nonce() noexcept;

// The one record the engine's threads, the audio callbacks and the snapshot share.
// Never replaced as a whole; every part protects itself (atomics, the swap cell,
// channels, small mutex-guarded records). The audio callbacks touch only the
// atomics, the swap cells and try-locks.
//
// Always owned by a shared pointer (build_engine_context): a command running on a
// reference reaches the owning pointer through shared_from_this, for the
// background work that keeps only a weak one.
struct EngineContext : std::enable_shared_from_this<EngineContext> {
  explicit EngineContext(std::shared_ptr<Session> lobby, std::shared_ptr<EngineCounters> counters_in);
  // Stops a running recording (its files finished, its writer joined), then
  // closes the UI event channel and joins "events" when the release step has not.
  ~EngineContext();
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  // The session thread's request channel: any thread sends on `control_tx`; the
  // receiver waits in `control_rx` until the "control" thread takes it, so an
  // empty slot means a session thread has run. switch_connection holds
  // `control_rx_mutex` for its check and send (and for a direct connect).
  ControlChannel::Sender control_tx;
  std::mutex control_rx_mutex;
  std::optional<ControlChannel::Receiver> control_rx;
  // [control-thread, once] The receiver, for the "control" thread's start. A
  // second take is a programming error: the process stops with
  // "只有一條控制執行緒".
  ControlChannel::Receiver take_control_rx();

  // The current connection; always holds one (the lobby session before a room).
  // Replaced only by connect_sockets.
  rt::SwapCell<Session> session;
  // Sessions replaced by a switch, kept at least 1 s so threads still holding
  // one finish with it; the session thread drops them.
  Guarded<std::vector<RetiredSession>> retired_sessions;
  // Shared with the "ticket" thread.
  std::shared_ptr<TicketSlot> ticket_slot = std::make_shared<TicketSlot>();
  // The room-event long-poll, shared with its running task; created idle.
  std::shared_ptr<EventPollShared> event_poll = std::make_shared<EventPollShared>();
  // The next chat line's nonce, taken with a fetch-and-add (wrapping). Starts at
  // the low 32 bits of the Unix time in microseconds, so a restarted engine is
  // unlikely to reuse a nonce the service still holds from the last run.
  std::atomic<std::uint32_t> chat_nonce{initial_chat_nonce()};
  // The last failed room entry, shown by the snapshot.
  Guarded<std::optional<ApiError>> entry_error;
  // A room being opened and waited for.
  Guarded<std::optional<Opening>> opening;
  // The last room entered by room id and seat.
  Guarded<std::optional<SeatEntry>> seat_entry;
  // The room entered as GM.
  Guarded<std::optional<RoomCode>> gm_room;
  // The member's own last position.
  Guarded<std::optional<Spot>> own_spot;
  // Server clock minus local clock, milliseconds.
  Guarded<std::optional<std::int64_t>> clock_offset;
  Guarded<ServerTime> server_time;
  // The network of the local address that leads to the relay, from the survey.
  Guarded<std::optional<Net>> net_info;
  // What the network path monitor last saw.
  Guarded<std::optional<Net>> path_info;

  MemberMixes member_mixes;
  // Stream ids that are sub-streams (a metronome or a backing track): bit id % 64 of
  // word id / 64. These bypass the room reverb.
  std::unique_ptr<std::atomic<std::uint64_t>[]> sub_streams{new std::atomic<std::uint64_t>[1024]()};
  // The room's metronome stream, NO_STREAM for none; its mix word is the
  // metronome's fader.
  std::atomic<std::uint32_t> metronome_stream{NO_STREAM};
  // The member's own backing-track stream as the room lists it, NO_STREAM for
  // none; written by the room update. Its mix word is the backing track's fader:
  // the output callback and the backing track's sender read it on every call.
  std::atomic<std::uint32_t> own_music_stream{NO_STREAM};
  // When the member last started, stopped or changed the backing track: a
  // stream of another member seen within 2 s of it is the room catching up, not
  // someone taking the track over.
  Guarded<std::optional<Instant>> last_pgm_action;
  // Space settings: SPACE_AUTO_PAN, SPACE_HEAR_SELF, reverb percent in bits 8-15.
  std::atomic<std::uint32_t> space{SPACE_AUTO_PAN};
  std::shared_ptr<EngineCounters> counters;

  // Meters of the heard streams, by slot position.
  std::array<StreamLevel, 10> stream_levels{};
  // f32 bits: [0] the limited room mix, [1] the monitor mix.
  std::array<std::atomic<std::uint32_t>, 2> peak_levels{};
  // The snapshot's readers and the peaks each holds (engine/src/ui/
  // snapshot_meters.h); locked by build_snapshot alone.
  Guarded<SnapshotReaders> snapshot_readers;

  // Devices.
  std::atomic<std::uint64_t> input_device_channels{0};
  std::atomic<std::uint64_t> output_device_channels{2};
  std::atomic<std::uint32_t> output_channels{output_channel_pair(0, 1)};
  // [0] the output, [1..32] the first 32 input channels, [33] the output's local
  // sounds. About 200 KiB.
  std::unique_ptr<LevelHistory[]> level_histories{new LevelHistory[34]};
  LevelHistory& output_level_history() noexcept { return level_histories[0]; }
  // The part of the output made here (metronome, tap beep, backing track), in
  // the same ticks: the echo test does not judge windows it dominates.
  LevelHistory& local_level_history() noexcept { return level_histories[33]; }

  // Input side. The input callback reads the channel choice on every call and
  // writes it when detection decides; the device supervisor and the commands
  // change it between calls.
  // Selected device channels (bit c = channel c, from 0); 0 detects them.
  std::atomic<std::uint64_t> input_mask{0};
  // Send the selected aligned pair as stereo.
  std::atomic<bool> input_stereo{false};
  // Raised to restart detection.
  std::atomic<std::uint32_t> detect_generation{0};
  // Channels carrying the output mix; detection never chooses them.
  std::atomic<std::uint64_t> echo_mask{0};
  // The selection an echo pause saved; taken (exchange with 0) by a verdict.
  std::atomic<std::uint64_t> echo_pause_mask{0};
  // Raised when a verdict took a saved echo-pause selection.
  std::atomic<bool> echo_resumed{false};
  // The frame counter the next own frame carries, so numbering continues across
  // reopenings of the audio.
  std::atomic<std::uint32_t> last_frame_counter{0};
  // Input latency of the latest buffer, microseconds.
  std::atomic<std::uint64_t> input_time_us{0};
  // Peaks of the first 32 input channels, f32 bits (raise_peak); the snapshot
  // takes them with an exchange with 0.
  std::array<std::atomic<std::uint32_t>, 32> input_peaks{};
  LevelHistory& input_level_history(std::size_t channel) noexcept { return level_histories[1 + channel]; }

  // The room's metronome as this engine drives it: the command and session
  // threads write its words, the output callback plays them.
  Clicker clicker{system_clock(), process_clock_origin()};
  // The metronome's click-track connection.
  ClickConnection click_link;
  // The shared backing track.
  PgmState pgm;

  // The member's master level in dB (mixer.master, clamped to -60..24); at or
  // below -60 the room is silent.
  std::atomic<float> master_level_db{0.0f};
  // Output callback figures for the snapshot.
  std::atomic<std::uint64_t> output_callbacks{0};
  std::atomic<std::uint64_t> output_time_us{0};  // playback delay of the last period

  // Every request to the service; null when the engine runs without one (tests).
  std::shared_ptr<Api> api;
  // Set after the context is built, before the "audio" thread starts.
  Guarded<AudioPrefs> audio_prefs;

  // Flags.
  std::atomic<bool> closing{false};
  std::atomic<bool> in_room{false};
  // In a room or joined, as the page last reported; the check-in runs only while set.
  std::atomic<bool> room_present{false};
  // A room entry (room.join, room.open) is under way.
  std::atomic<bool> joining{false};
  // Taken by a presence report for its look at `joining` and the whole of its
  // change, and by a room entry to set `joining` and, at its end, to clear it
  // and apply `presence_while_joining`: reports and entries change the
  // presence one after the other, in the order the page sent them.
  std::mutex presence_mutex;
  // The page's last presence report while a room entry was under way (under
  // `presence_mutex`): applied when the entry succeeded, dropped when it failed.
  std::optional<PresenceReport> presence_while_joining;
  // The member's own room is being closed: the check-in stops.
  std::atomic<bool> host_closing{false};
  // The user cancelled opening a room.
  std::atomic<bool> cancel_open{false};
  // The relay said this app is too old for it.
  std::atomic<bool> relay_outdated{false};
  // Requests taken by the output callback with an exchange with 0.
  std::atomic<std::uint8_t> chime_request{0};
  std::atomic<std::uint8_t> time_warning_request{0};
  std::atomic<std::uint8_t> tap_request{0};

  // Recording, broadcast, listening and the monitor mix, as far as the output
  // callback reaches them: the running recording's taps (none while nothing is
  // recorded), the broadcast's tap cell, the listener's rings and meters, and the
  // monitor mix of the room's live mix.
  rt::SwapCell<RecordTaps> recorder_taps;
  // The recording's state beside its taps: the running recording, the last
  // summary (recorder.h).
  Recorder recorder;
  LivePush push_state;
  ListenState listen_state;
  // The running listen and its resume point (listen_live).
  ListenControl listen_control;
  Ear ear;

  // The audio host's records: written by the "audio" thread, read by the commands
  // and the state snapshot.
  // An echo pause's saved stereo flag, beside echo_pause_mask.
  std::atomic<bool> echo_pause_stereo{false};
  // Raised by every opening on a new input device and by input.restore: the
  // echo test starts its window afresh.
  std::atomic<bool> echo_recheck{false};
  // The first 10 ms bucket the echo test may use.
  std::atomic<std::uint64_t> echo_window_start{0};
  // The device change device.set posted; taken by the "audio" thread.
  Guarded<std::optional<DeviceRequest>> device_request;
  // The input device a switch is going to, while it runs.
  Guarded<std::optional<std::string>> switching_to;
  Guarded<std::optional<AudioInfo>> audio_info;
  // The last opening succeeded and no failure or give-up followed: only then
  // does `audio_info` describe running devices.
  std::atomic<bool> audio_open{false};
  // The audio error the page shows; none while the devices run.
  Guarded<std::optional<std::string>> audio_status;
  // The open devices' display name.
  Guarded<std::string> device_label;
  // The DAW device's block size cell while it is open.
  Guarded<std::shared_ptr<std::atomic<std::uint32_t>>> daw_block_cell;
  // The devices run output-only because the microphone was never opened.
  std::atomic<bool> input_deferred{false};
  // The DAW device is listed and is not the chosen input.
  std::atomic<bool> daw_offer{false};
  // The page wants the input captured (in a room, or in the settings screen).
  std::atomic<bool> capture_requested{false};
  // The input device is a recording interface.
  std::atomic<bool> input_is_interface{false};
  // The member's look and character, for the settings made at the first sign-in.
  Guarded<std::optional<std::string>> own_look;
  Guarded<std::optional<std::string>> own_character;
  // What the account holds as far as the engine knows, and the save failures
  // (signed-out default until the first account sync).
  Guarded<Profile> profile;

  // The audio path leaves the consumer end of each new control ring here; the
  // session thread takes it.
  std::mutex control_ring_mutex;
  std::optional<ControlRingConsumer> control_ring_handoff;

  // The UI event channel's only sender: empty until start_ui_events, emptied
  // (closing the channel) by the release step. Held only while one event text is
  // written and queued, so texts queue in the order emitters took it.
  std::mutex ui_events_mutex;
  std::optional<UiEventSender> ui_events;
  // The "events" thread. Taken only while ui_events_mutex is held, by
  // start_ui_events to store the thread it started and by the release step to
  // take it out with the sender; never the other way round.
  std::mutex events_thread_mutex;
  std::optional<EngineThread> events_thread;

  // [any-thread] Whether the monitor mix runs for the member now: a switch on, in
  // the room, outside audience view. The input callback writes the monitor's own
  // track and the output callback opens the monitor under this one condition, so
  // the own track is never filled while nobody reads it.
  bool monitor_wanted(const Session& current) const noexcept {
    return (ear.live() || ear.meter()) && in_room.load(std::memory_order_relaxed) &&
           !current.audience_view.load(std::memory_order_relaxed);
  }

  bool is_sub_stream(std::uint16_t id) const noexcept {
    return ((sub_streams[id / 64].load(std::memory_order_relaxed) >> (id % 64)) & 1u) != 0;
  }
  void set_sub_stream(std::uint16_t id, bool on) noexcept {
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    if (on) {
      sub_streams[id / 64].fetch_or(bit, std::memory_order_relaxed);
    } else {
      sub_streams[id / 64].fetch_and(~bit, std::memory_order_relaxed);
    }
  }

 private:
  EngineContext(std::shared_ptr<Session> lobby, std::shared_ptr<EngineCounters> counters_in,
                std::pair<ControlChannel::Sender, ControlChannel::Receiver> control);
};

}  // namespace tova
