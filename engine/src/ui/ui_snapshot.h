#pragma once

// The state snapshot: a private copy of everything the page shows about the
// engine, and its two JSON forms, both written from the one declaration below.
//
// - The value form (snapshot_to_value): every object's keys in ascending
//   bytewise order at every depth, single-precision numbers widened to double
//   first (0.1f is 0.10000000149011612). The event pump splits it into "meters"
//   and "state"; state.get answers with it whole.
// - The text form (snapshot_text): compact text with every record's keys in
//   declaration order and single-precision numbers in their own shortest digits
//   (0.1f is 0.1), for the shell's tv_snapshot.
//
// Both forms carry the same keys and values: every one of the 73 top-level keys
// is always present (an absent value is null), nested records leave out what
// their declarations say, numbers that are not finite are null, and text that
// is not valid UTF-8 has each bad byte replaced by U+FFFD. No snapshot fails to
// convert: the log path, bytes on Linux, is written the same lossy way, so a
// Latin-1 home folder cannot blank the page's state for the whole run.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/control.h"
#include "core/src/json/record.h"
#include "core/src/json/value.h"
#include "core/src/net_info.h"
#include "engine/src/api/api.h"
#include "engine/src/audio_host/audio_info.h"
#include "engine/src/record/recording_summary.h"
#include "engine/src/session/room_view.h"
#include "engine/src/settings/settings.h"
#include "engine/src/ui/snapshot_records.h"

// A path as JSON text: its bytes, each one that is not valid UTF-8 written as
// U+FFFD. Write only.
template <>
struct tova::json::Codec<std::filesystem::path> {
  static void write(Writer& w, const std::filesystem::path& p) { w.string(p.native()); }
};

// A value shared read-only with its owner (the event map), written as the value
// it points to; none is written as an empty value. Write only.
template <class T>
struct tova::json::Codec<std::shared_ptr<const T>> {
  static void write(Writer& w, const std::shared_ptr<const T>& p) {
    if (p) {
      write_value(w, *p);
    } else {
      write_value(w, T{});
    }
  }
};

namespace tova {

// Level meters are in dB; the channel lists count from 1.
struct UiSnapshot {
  bool mode = true;  // production: the API client has no developer account
  std::string phase = "signed_out";  // "running", "signed_out" or "waiting_storage"
  std::string room;
  std::string name;
  std::string device;
  std::optional<std::uint64_t> input;
  std::vector<std::uint64_t> inputs;
  bool stereo = false;
  std::vector<std::uint64_t> outputs;
  std::vector<std::optional<float>> input_levels;
  std::vector<std::pair<std::uint16_t, std::optional<float>>> stream_levels;
  std::optional<float> monitor_level;
  std::optional<float> live_level;
  std::optional<RoomView> room_state;
  std::vector<LinkQuality> quality;
  LinkReport report;
  std::vector<std::pair<std::uint16_t, float>> volumes;
  std::vector<std::pair<std::uint16_t, ChannelState>> channels;
  float master_db = 0;
  bool master_mute = false;
  SpaceSettings space;
  std::optional<std::string> look;
  std::optional<std::string> character;
  std::map<std::uint16_t, std::string> looks;
  ChatView chat;
  // The event poll's own map, shared rather than copied: it is never changed
  // once made (the poll puts a new one in its place).
  std::shared_ptr<const std::map<std::string, nlohmann::json>> events;
  PgmView pgm;
  bool kicked = false;
  bool time_up = false;
  bool room_closed = false;
  bool listen_stopped = false;
  bool foh_revoked = false;
  bool replaced = false;
  std::optional<ConnectionState> connection;
  std::optional<std::string> pgm_taken;
  bool in_room = false;
  bool joined = false;
  std::optional<RefuseReason> refused;
  std::optional<bool> host;
  std::optional<std::int64_t> room_id;
  std::optional<EntryError> entry_error;
  std::optional<OpeningView> opening;
  bool signed_in = false;
  bool waiting_storage = false;
  std::optional<AccountInfo> account;
  std::optional<std::string> login_error;
  bool outdated = false;
  bool banned = false;
  std::optional<std::int64_t> clock_skew_ms;
  bool audio_on = false;
  bool muted = false;
  NetKind net = NetKind::unknown;
  bool echo_paused = false;
  bool interface = false;
  std::optional<std::string> switching;
  bool daw_offer = false;
  std::optional<std::string> audio_error;
  std::optional<AudioInfo> audio;
  bool no_input = false;
  bool mic_pending = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> callback_frames;
  std::optional<std::filesystem::path> log_file;
  std::vector<std::string> blocked;
  std::optional<std::string> account_error;
  std::pair<std::optional<double>, std::optional<double>> device_latency_ms;  // (input, output)
  std::optional<double> metronome_beat_one_ago_ms;
  std::vector<std::uint64_t> returns;
  std::optional<RecordingSummary> recording;
  std::optional<LiveMixView> live_mix;
  bool ear_live = false;
  bool ear_meter = false;
  bool ear_cdn = false;
  bool audience_view = false;

  static auto json_fields() {
    using namespace json;
    using S = UiSnapshot;
    return fields(
        computed<S>("mode", [](const S& s) { return std::string(s.mode ? "production" : "dev_account"); }),
        field("phase", &S::phase), field("room", &S::room), field("name", &S::name), field("device", &S::device),
        field("input", &S::input).or_null(), field("inputs", &S::inputs), field("stereo", &S::stereo),
        field("outputs", &S::outputs), field("input_levels", &S::input_levels),
        field("stream_levels", &S::stream_levels), field("monitor_level", &S::monitor_level).or_null(),
        field("live_level", &S::live_level).or_null(), field("room_state", &S::room_state).or_null(),
        field("quality", &S::quality), field("report", &S::report), field("volumes", &S::volumes),
        field("channels", &S::channels), field("master_db", &S::master_db), field("master_mute", &S::master_mute),
        field("space", &S::space), field("look", &S::look).or_null(), field("character", &S::character).or_null(),
        field("looks", &S::looks), field("chat", &S::chat), field("events", &S::events), field("pgm", &S::pgm),
        field("kicked", &S::kicked), field("time_up", &S::time_up), field("room_closed", &S::room_closed),
        field("listen_stopped", &S::listen_stopped), field("foh_revoked", &S::foh_revoked),
        field("replaced", &S::replaced), field("connection", &S::connection).or_null(),
        field("pgm_taken", &S::pgm_taken).or_null(), field("in_room", &S::in_room), field("joined", &S::joined),
        field("refused", &S::refused).or_null(), field("host", &S::host).or_null(),
        field("room_id", &S::room_id).or_null(), field("entry_error", &S::entry_error).or_null(),
        field("opening", &S::opening).or_null(), field("signed_in", &S::signed_in),
        field("waiting_storage", &S::waiting_storage), field("account", &S::account).or_null(),
        field("login_error", &S::login_error).or_null(), field("outdated", &S::outdated),
        field("banned", &S::banned), field("clock_skew_ms", &S::clock_skew_ms).or_null(),
        field("audio_on", &S::audio_on), field("muted", &S::muted), field("net", &S::net),
        field("echo_paused", &S::echo_paused), field("interface", &S::interface),
        field("switching", &S::switching).or_null(), field("daw_offer", &S::daw_offer),
        field("audio_error", &S::audio_error).or_null(), field("audio", &S::audio).or_null(),
        field("no_input", &S::no_input), field("mic_pending", &S::mic_pending),
        field("callback_frames", &S::callback_frames).or_null(), field("log_file", &S::log_file).or_null(),
        field("blocked", &S::blocked), field("account_error", &S::account_error).or_null(),
        field("device_latency_ms", &S::device_latency_ms),
        field("metronome_beat_one_ago_ms", &S::metronome_beat_one_ago_ms).or_null(), field("returns", &S::returns),
        field("recording", &S::recording).or_null(), field("live_mix", &S::live_mix).or_null(),
        field("ear_live", &S::ear_live), field("ear_meter", &S::ear_meter), field("ear_cdn", &S::ear_cdn),
        field("audience_view", &S::audience_view));
  }
};

inline constexpr std::size_t SNAPSHOT_KEYS = 73;

// The keys the event pump moves out of the snapshot's value into "meters"; the
// other 66 make "state".
inline constexpr std::array<std::string_view, 7> METER_KEYS = {
    "input_levels", "stream_levels", "monitor_level", "live_level", "report", "device_latency_ms",
    "metronome_beat_one_ago_ms"};

// [any-thread] The snapshot as a JSON value (the value form): an object with the
// 73 keys, each in ascending bytewise order at every depth.
nlohmann::json snapshot_to_value(const UiSnapshot& snapshot);

// [any-thread] The text form for the shell: compact, keys in declaration order,
// single-precision numbers in their shortest digits.
std::string snapshot_text(const UiSnapshot& snapshot);

// [any-thread] Moves the METER_KEYS out of `state` (a snapshot_to_value) into
// the returned object, leaving the other keys in `state`.
nlohmann::json split_meters(nlohmann::json& state);

}  // namespace tova
