#pragma once

// The member's report to the relay (the "ping" message, also the presence in the
// join body) and the relay's per-member counters that come back in "pong".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/net_info.h"
#include "core/src/room_records.h"

namespace tova {

// Longest instrument text a member writes, in escaped JSON bytes (see
// net_info.h for the budget). Instrument codes are short ASCII words.
inline constexpr std::size_t max_instrument_bytes = 80;

// Totals of the audio a member received.
struct LinkTotals {
  std::uint32_t pkts = 0;           // audio datagrams received
  std::uint32_t late = 0;           // of those, late
  std::uint32_t lost = 0;           // missing from the frame-counter sequence
  std::uint64_t jitter_sum_us = 0;  // sum of arrival-time variations, microseconds
  std::uint32_t jitter_count = 0;   // variations summed
  bool operator==(const LinkTotals&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("pkts", &LinkTotals::pkts), field("late", &LinkTotals::late), field("lost", &LinkTotals::lost),
                  field("jitter_sum_us", &LinkTotals::jitter_sum_us),
                  field("jitter_count", &LinkTotals::jitter_count));
  }
};

// Playout statistics of one member receive slot, written as
// [source_id, raw_target, gaps, silences].
struct JbEntry {
  std::uint16_t source_id = 0;   // the member the slot plays
  std::uint16_t raw_target = 0;  // raw target delay, tenths of a millisecond (jb_tenths_of_ms)
  std::uint32_t gaps = 0;        // concealments started
  std::uint32_t silences = 0;
  bool operator==(const JbEntry&) const = default;

  static auto json_items() {
    using namespace json;
    return items(item(&JbEntry::source_id), item(&JbEntry::raw_target), item(&JbEntry::gaps),
                 item(&JbEntry::silences));
  }
};

// The relay's counters for one member, written as a 12-element array: id, timing
// value (null when none), then two LinkTotals blocks of five.
struct MemberTotals {
  std::uint16_t id = 0;
  std::optional<double> timing;
  LinkTotals first;
  LinkTotals second;
  bool operator==(const MemberTotals&) const = default;

  static auto json_items() {
    using namespace json;
    using M = MemberTotals;
    using L = LinkTotals;
    return items(item(&M::id), item(&M::timing), item(&M::first, &L::pkts), item(&M::first, &L::late),
                 item(&M::first, &L::lost), item(&M::first, &L::jitter_sum_us), item(&M::first, &L::jitter_count),
                 item(&M::second, &L::pkts), item(&M::second, &L::late), item(&M::second, &L::lost),
                 item(&M::second, &L::jitter_sum_us), item(&M::second, &L::jitter_count));
  }
};

// The member's report. Every field is optional, so {"type":"ping"} alone is a
// valid ping. The member keeps jb to at most ten entries (one per slot); with
// that, the clipped texts keep the whole message within a control body.
struct Ping {
  std::optional<double> rtt_ms;  // last measured round trip to the relay
  std::optional<std::string> instrument;
  std::optional<Pgm> pgm;  // only for a sub-link carrying a shared source
  bool metronome = false;  // only for a sub-link: it carries the metronome
  std::optional<Spot> at;
  bool echo = false;  // hear-self is on
  std::optional<LinkTotals> link;
  std::optional<std::uint32_t> roster_seen;  // last roster version the member has
  std::optional<std::uint32_t> t;  // member clock when built, microseconds mod 2^32; echoed in pong
  bool muted = false;
  bool echo_paused = false;
  std::optional<Net> net;
  std::optional<Geo> geo;
  std::optional<std::array<std::uint32_t, 2>> cb;  // two engine counters
  std::vector<JbEntry> jb;
  bool operator==(const Ping&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("rtt_ms", &Ping::rtt_ms), field("instrument", &Ping::instrument).clip(max_instrument_bytes),
                  field("pgm", &Ping::pgm), field("metronome", &Ping::metronome).if_true(), field("at", &Ping::at),
                  field("echo", &Ping::echo).if_true(), field("link", &Ping::link),
                  field("roster_seen", &Ping::roster_seen), field("t", &Ping::t),
                  field("muted", &Ping::muted).if_true(), field("echo_paused", &Ping::echo_paused).if_true(),
                  field("net", &Ping::net), field("geo", &Ping::geo), field("cb", &Ping::cb),
                  field("jb", &Ping::jb).if_any());
  }
};

// A slot's raw target delay (samples at 48000 per second) in tenths of a
// millisecond: samples x 10000 / 48000, rounded half away from zero, limited to
// 65535. [any-thread]
constexpr std::uint16_t jb_tenths_of_ms(std::uint64_t samples) {
  // 314571 samples are 65535.6 tenths; anything above rounds to the limit, and
  // the check keeps samples x 10 from overflowing.
  if (samples >= 314571) return 65535;
  return static_cast<std::uint16_t>((samples * 10 + 24) / 48);
}

// A 64-bit counter as the u32 of the wire, saturated. [any-thread]
constexpr std::uint32_t saturate_u32(std::uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

}  // namespace tova
