/*
 * Builds fixed, richly filled values of the control types, so that tests compare against known
 * content. Small records are reused by larger ones: the geo goes into the ping and the roster
 * entries, the shared PGM into the snapshot and two PGM messages, and one list gathers them all.
 * Nothing is kept between calls, so a caller may change what it gets. The written texts in
 * control_test.cpp repeat these numbers, and a change here needs the same change there.
 */
#pragma once

// Sample control messages for tests and benchmarks: every message with every
// field set, and a roster part that fills a control body.

#include <string>
#include <vector>

#include "core/src/control.h"

namespace tova::samples {

inline Geo full_geo() { return Geo{"TW", "Taipei City", "Taipei", 3462, "HiNet"}; }

inline Ping full_ping() {
  Ping p;
  p.rtt_ms = 23.5;
  p.instrument = "guitar";
  p.pgm = Pgm{PgmTrack::click, 4};
  p.metronome = true;
  p.at = Spot{12, 200, Facing::left};
  p.echo = true;
  p.link = LinkTotals{100000, 12, 3, 5000000000ull, 99999};
  p.roster_seen = 17;
  p.t = 4000000000u;
  p.muted = true;
  p.echo_paused = true;
  p.net = Net{NetKind::wifi, Wifi{-61, -92, "5", 149, 866.5f}};
  p.geo = full_geo();
  p.cb = {{7, 4294967295u}};
  // The rows run from 1,480,3,0 to 10,480,3,9, so a dropped or swapped row shows up in a
  // comparison.
  for (std::uint16_t i = 0; i < 10; ++i) p.jb.push_back(JbEntry{static_cast<std::uint16_t>(i + 1), 480, 3, i});
  return p;
}

inline RosterMember full_roster_member(std::uint16_t id) {
  RosterMember m;
  m.id = id;
  m.name = "Mei \xE5\xB0\x8F\xE7\xBE\x8E";
  m.account = "AAAAAAAAAAAAAAAAAAAAAA";
  m.look = "h=spiky,hc=green,i=bass";
  m.metronome = true;
  m.metronome_of = 3;
  m.gm = true;
  m.pgm = Pgm{PgmTrack::music, 3};
  m.muted = true;
  m.echo_paused = true;
  m.net = NetKind::hotspot;
  m.geo = full_geo();
  m.seat = Seat::foh;
  return m;
}

inline SharedPgm full_shared_pgm() { return SharedPgm{3, 42, "Blue in Green", PgmSource::youtube, true, 12.25, 337.5}; }

inline RoomSnapshot full_room_snapshot() {
  RoomSnapshot s;
  s.pgm = full_shared_pgm();
  s.pgm_seek = PgmSeek{42, 9, 61.5, false};
  s.pgm_seek_ack = 8;
  s.you = 5;
  s.host = 1;
  s.capacity = 8;
  s.remaining_s = 3600;
  s.metronome = MetronomeState{true, 96.5, 2, 4, 0x1111, 3, 1};
  s.beat_one_ago_ms = 120;
  s.roster = 17;
  // One member has a spot and is not lost, the other is lost without a spot, so both the written
  // and the left-out form of each mark occur.
  s.members = {Presence{1, Spot{3, 4, Facing::down}, false}, Presence{5, std::nullopt, true}};
  s.hidden = true;
  s.live = Live{"st-1", true, 25};
  s.mixer = 1;
  s.foh = 2;
  s.mix = Segment{3, 77};
  return s;
}

// One message of each of the 25 kinds, every field set, in tag order.
inline std::vector<Control> full_messages() {
  // A message's index here must equal the numeric value of its tag; the round-trip test checks
  // this.
  std::vector<Control> out;
  out.emplace_back(full_ping());
  out.emplace_back(MetronomeChange{true, 120.0, 2, 4, 0x0101, 250, true});
  out.emplace_back(full_room_snapshot());
  out.emplace_back(msg::Roster{17, 0, 2, {full_roster_member(1), RosterMember{2, "Ann", {}, {}, false, {}, false, {}, false, false, {}, {}, Seat::audience}}});
  out.emplace_back(msg::Kicked{});
  out.emplace_back(msg::Closed{CloseReason::replaced});
  out.emplace_back(msg::TakePgm{});
  out.emplace_back(msg::PgmUpdate{full_shared_pgm(), 12, 9});
  out.emplace_back(msg::PgmSync{4, full_shared_pgm(), PgmSeek{42, 10, 30.0, true}, 9});
  out.emplace_back(msg::SeekPgm{3, 42, 10, 30.0, true});
  out.emplace_back(msg::PgmTaken{6});
  // The second entry has no timing and zero totals. It is still written as a row of 12, with null
  // in the timing's place.
  out.emplace_back(msg::Pong{4000000000u, 150, {MemberTotals{1, 2.5, {1, 2, 3, 5000000000ull, 5}, {6, 7, 8, 9, 10}},
                                                MemberTotals{2, std::nullopt, {}, {}}}});
  out.emplace_back(msg::Move{Spot{1, 2, Facing::right}});
  out.emplace_back(msg::Moved{7, Spot{255, 0, Facing::up}});
  out.emplace_back(msg::Refused{RefuseReason::foh_taken});
  out.emplace_back(msg::Leave{});
  out.emplace_back(msg::Reveal{});
  out.emplace_back(msg::AudienceSpots{1, 3, {AudienceSpot{9, 10, 11, Facing::down}, AudienceSpot{10, 0, 255, Facing::up}}});
  out.emplace_back(Segment{3, 78});
  out.emplace_back(LiveMixChange{-6.5f, {FaderChange{1, -3.0f, 0.25f, true}, FaderChange{2, std::nullopt, std::nullopt, std::nullopt}}, 40});
  out.emplace_back(msg::LiveMix{9, -1.5f, {Fader{1, -3.0f, -0.5f, false}, Fader{65535, 24.0f, 1.0f, true}}, 30});
  out.emplace_back(msg::Solo{SoloAction::host_pass, 77, 4});
  out.emplace_back(msg::SoloSync{SoloState{5, 4, {2, 3}}, 77});
  out.emplace_back(msg::Emote{ClickSound::whistle});
  out.emplace_back(msg::Emoted{4, ClickSound::clap});
  return out;
}

// The text of a roster part that fills a control body to its last byte: as many
// full entries as fit, then one whose name takes up the rest.
inline std::string full_roster_part_text() {
  msg::Roster r{17, 0, 3, {}};
  // Each entry is tried on a copy, so r keeps the last roster that still fits when the loop
  // breaks.
  for (std::uint16_t id = 1;; ++id) {
    msg::Roster next = r;
    next.members.push_back(full_roster_member(id));
    if (Control(next).serialize().size() > MAX_CONTROL_BODY) break;
    r = std::move(next);
  }
  RosterMember last;
  last.id = static_cast<std::uint16_t>(r.members.size() + 1);
  r.members.push_back(last);
  const std::size_t size = Control(r).serialize().size();
  // The size was taken with an empty name, and each 'n' adds one byte because it needs no escape.
  // The bare last entry must itself fit, since the subtraction is unsigned.
  r.members.back().name.assign(MAX_CONTROL_BODY - size, 'n');
  return Control(r).serialize();
}

}  // namespace tova::samples
