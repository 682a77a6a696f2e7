/*
 * Builds UiSnapshot records from literal values and simple formulas, so that every call gives the
 * same content and shares no state with another. The full room starts from the one-of-each room,
 * empties most of its lists and refills them from loop indices; fields it does not touch carry
 * over. A change to room_snapshot therefore reaches the full room too, and it also has to be made
 * by hand in both of that room's fixtures.
 */
#pragma once

// Snapshots for the JSON forms' tests and benchmark: the lobby, a room with one
// case of every shape the page tells apart (the hand-written fixtures under
// engine/tests/fixtures describe these two), and the largest room the page
// draws.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/src/ui/ui_snapshot.h"

namespace tova::snapshot_samples {

// JSON has no number for infinity or NaN, so these two make the writers handle values they cannot
// print as digits.
inline constexpr float INF = std::numeric_limits<float>::infinity();
inline constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// Nothing present, every list empty: signed out in the lobby.
inline UiSnapshot lobby_snapshot() { return UiSnapshot{}; }

// One case of every shape the page must tell apart.
inline UiSnapshot room_snapshot() {
  UiSnapshot s;
  // A set value of false, not an absent one: the text form writes it as "dev_account".
  s.mode = false;
  s.phase = "running";
  s.room = "ABCD12";
  s.name = "小明";
  s.device = "Scarlett 2i2";
  s.input = 1;
  s.inputs = {1, 2, 3};
  s.stereo = true;
  s.outputs = {1, 2};
  s.input_levels = {-6.0f, -INF, -20.25f};  // the second input is silent
  s.stream_levels = {{2, -18.5f}, {5, NAN_F}};
  s.monitor_level = -3.25f;

  RoomView v;
  v.pgm = SharedPgm{2, 7, "Blue Bossa", PgmSource::youtube, true, 12.5, 180.0};
  v.you = 2;
  // Only id and name are set, so this member shows how the defaults and absent values are written,
  // against `full` below.
  RoomMember bare;
  bare.id = 1;
  bare.name = "Ann";
  RoomMember full;
  full.id = 2;
  full.name = "小明";
  full.metronome = true;
  full.metronome_of = 3;
  full.rtt_ms = 23.5;
  full.pgm = Pgm{PgmTrack::click, 2};
  full.at = Spot{4, 5, Facing::left};
  full.lost = full.muted = full.echo_paused = full.gm = true;
  full.account = "5f0c2d4e-1b2a-4c3d-8e9f-0a1b2c3d4e5f";
  full.net = NetKind::wifi;
  full.geo = Geo{"TW", "Taipei", "Taipei", 3462, "HiNet"};
  RoomMember listener;
  listener.id = 7;
  listener.name = "Bo";
  // Present but not a number, which is a different case from the missing value in `bare`.
  listener.rtt_ms = std::numeric_limits<double>::quiet_NaN();
  listener.geo = Geo{std::nullopt, std::nullopt, std::nullopt, 4780, std::nullopt};
  listener.seat = Seat::audience;
  RoomMember foh;
  foh.id = 9;
  foh.name = "Cy";
  foh.net = NetKind::wired;
  foh.seat = Seat::foh;
  // `full` must stay at index 1: full_room_snapshot copies members[1] as the pattern for its
  // members. The ids also match `you` and `host` (2) and `foh` (9).
  v.members = {bare, full, listener, foh};
  v.metronome = MetronomeState{true, 120.0, 1, 4, 1, 0, std::nullopt};
  v.host = 2;
  v.capacity = 8;
  v.remaining_s = 3600;
  v.live = Live{"s-1", false, 3};
  v.foh = 9;
  v.solo = SoloState{4, std::nullopt, {}};
  // Copies the view, so later changes to `v` would not reach the snapshot.
  s.room_state = v;

  // Each entry leaves out the other one's half, so both positions are seen filled and absent.
  s.quality = {{1, LinkStatsView{1.25, 0.0, 0.5}, std::nullopt},
               {2, std::nullopt, LinkStatsView{std::nullopt, 33.33, 0.0}}};
  s.report = LinkReport{1000, 990, 3, 2, 1, 23.5, {}};
  s.report.streams = {StreamStats{1, false, false, 8.0, std::pair{2.5, 6.0}, 2.5, 100.0, 0, 1, 2, 3},
                      StreamStats{2, true, true, 5.0, std::nullopt, 0.0, 99.75, 4, 0, 0, 0}};
  s.volumes = {{1, -60.0f}, {2, -6.0f}};
  s.channels = {{1, ChannelState{-60.0f, true, false, 0.0f, 0}}, {2, ChannelState{-6.0f, false, true, -1.0f, 50}}};
  // 0.1 has no exact float. Widened to double it reads 0.10000000149011612, as the value form
  // writes it, while the text form gives the shortest digits, 0.1.
  s.master_db = 0.1f;
  s.space.reverb = 20;
  s.look = "cat";
  // 3 comes before 12 as a number but after it as text, so these ids tell the two sort orders
  // apart.
  s.looks = {{3, "fox"}, {12, "owl"}};
  ChatLineView mine{41, 2, "小明", "hi \"all\"", 7, "acc-2", "2026-12-16T20:00:00Z", true, Seat::player};
  ChatLineView clap{42, 7, "Bo", "👏", 0, "acc-7", "2026-12-16T20:00:05Z", false, Seat::audience};
  s.chat = ChatView{{mine, clap}, {PendingLine{9, "again?", true}}};
  // Keys are given out of order at both levels, b before a and z before a, though both maps keep
  // them sorted. The inner braces become an array of true and null.
  s.events = std::make_shared<const std::map<std::string, nlohmann::json>>(std::map<std::string, nlohmann::json>{
      {"b", nlohmann::json{{"z", 1}, {"a", {true, nullptr}}}}, {"a", "x"}});
  s.pgm.music = "Autumn Leaves";
  s.pgm.song_id = 3;
  s.pgm.length_s = std::numeric_limits<double>::quiet_NaN();
  s.pgm.error = "檔案讀不了";
  s.pgm.pending = PendingPgm{"So What", PgmSource::youtube};
  s.connection = ConnectionState::online;
  s.pgm_taken = "小明";
  s.in_room = s.joined = true;
  s.refused = RefuseReason::audience_full;
  s.host = true;
  s.room_id = 12345;
  s.entry_error = EntryError{"failed", "進不去", std::nullopt};
  s.opening = OpeningView{"XYZ9", 12};
  s.signed_in = true;
  s.account = AccountInfo{"acc-2", "小明", {"red", "hat"}, {"beta"}, std::nullopt, true};
  s.clock_skew_ms = -45000;
  s.audio_on = true;
  s.net = NetKind::wifi;
  s.interface = true;
  AudioInfo audio;
  audio.backend_name = "JACK";
  audio.input_device_name = audio.output_device_name = "system";
  audio.fixed_buffer = true;
  audio.buffer_frames = 128;
  audio.input_channels = audio.output_channels = 2;
  s.audio = audio;
  s.callback_frames = std::pair<std::uint32_t, std::uint32_t>{128, 128};
  // The byte 0xFF is not valid UTF-8. The literal is split because "a" is a hex digit and would
  // otherwise be read as part of the escape.
  s.log_file = std::filesystem::path("/home/m\xFF" "a/.local/state/tovalune/engine.log");
  s.blocked = {"acc-9"};
  s.device_latency_ms = {5.333, std::nullopt};
  s.metronome_beat_one_ago_ms = 850.0;
  s.returns = {3};
  RecordingSummary rec;
  rec.phase = RecordPhase::recording;
  rec.seconds = 61;
  rec.bytes = 1048576;
  rec.folder = "/home/m/錄音/2026-12-16";
  rec.tracks = 3;
  rec.own_glitches = 1;
  s.recording = rec;
  s.live_mix = LiveMixView{-3.0f, {FaderView{1, -6.0f, 0.3f, false}, FaderView{2, INF, -0.5f, true}}, 15};
  s.ear_live = true;
  return s;
}

// The largest room the page draws: ten members, 50 chat lines, ten streams, 32
// inputs, 20 faders.
inline UiSnapshot full_room_snapshot() {
  UiSnapshot s = room_snapshot();
  // Refers into the snapshot's optional view, which room_snapshot has filled; replacing room_state
  // would leave `v` unusable.
  RoomView& v = *s.room_state;
  v.members.clear();
  s.quality.clear();
  s.report.streams.clear();
  s.volumes.clear();
  s.channels.clear();
  s.stream_levels.clear();
  for (std::uint16_t i = 1; i <= 10; ++i) {
    // Taken from a new room because this one's member list has just been cleared.
    RoomMember m = room_snapshot().room_state->members[1];
    m.id = i;
    m.name = "團員 " + std::to_string(i);
    m.rtt_ms = 10.25 + i;
    m.seat = static_cast<Seat>(i % 3);
    v.members.push_back(m);
    s.quality.push_back({i, LinkStatsView{0.5 * i, 0.25, 1.5}, LinkStatsView{std::nullopt, 0.0, 0.75}});
    s.report.streams.push_back(
        StreamStats{i, i == 2, false, 8.0, std::pair{1.5, 4.0 + i}, 2.5, 100.25, i, 0u, 2u * i, 1});
    s.volumes.emplace_back(i, -0.1f * static_cast<float>(i));
    // The fourth value stays within -1 to 1: i = 1 gives -0.75, i = 8 gives 1 and i = 9 wraps
    // round to -1.
    s.channels.emplace_back(i, ChannelState{-1.1f * static_cast<float>(i), i == 3, false, static_cast<float>(i % 9) * 0.25f - 1.0f, 40});
    s.stream_levels.emplace_back(i, -7.3f * static_cast<float>(i));
    // `looks` was not cleared: entry 3 is overwritten and entry 12 remains, which makes eleven.
    s.looks[i] = "look-" + std::to_string(i);
  }
  s.input_levels.clear();
  for (int i = 0; i < 32; ++i) s.input_levels.emplace_back(-0.7f * static_cast<float>(i + 1));
  s.chat.lines.clear();
  for (std::uint64_t i = 0; i < 50; ++i) {
    // 1 + i % 10 keeps the second value within the member ids 1 to 10. The pending line from
    // room_snapshot stays.
    s.chat.lines.push_back(ChatLineView{100 + i, static_cast<std::uint16_t>(1 + i % 10), "團員", "第 " + std::to_string(i) + " 行",
                                        static_cast<std::uint32_t>(i), "acc", "2026-12-16T20:00:00Z", i % 4 == 0,
                                        static_cast<Seat>(i % 3)});
  }
  s.live_mix->faders.clear();
  for (std::uint16_t i = 1; i <= 20; ++i) {
    // The third value runs from -1 at i = 5 to 1 at i = 4, and the flag is set for 5, 10, 15 and
    // 20.
    s.live_mix->faders.push_back(FaderView{i, -0.3f * static_cast<float>(i), static_cast<float>(i % 5) * 0.5f - 1.0f,
                                           i % 5 == 0});
  }
  return s;
}

}  // namespace tova::snapshot_samples
