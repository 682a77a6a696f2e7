// Control messages and their records on the wire: every message both ways, the
// reading rules at message level, the records' own cases, the size bound of what
// a member writes, and a reader that survives damaged bodies.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/control.h"
#include "core/src/link.h"
#include "core/src/packet.h"
#include "core/tests/control_samples.h"
#include "core/tests/wire_test_support.h"

namespace tova {
namespace {

// Reads a text that must be valid. On failure it records a non-fatal error and returns a default
// Control, because a gtest ASSERT cannot be used in a function that returns a value.
Control parsed(std::string_view text) {
  auto c = Control::parse(text);
  EXPECT_TRUE(c) << text << " -> " << (c ? "" : c.error().message);
  return c ? *c : Control{};
}

// Checks that a text is refused and that the error message contains the given part at some
// position, so a case can name just the field path or just the reason. If the part is left out,
// the message is not constrained. The ASSERT ends only this helper; the calling test goes on with
// its next case.
void expect_rejected(std::string_view text, std::string_view error_part = {}) {
  auto c = Control::parse(text);
  ASSERT_FALSE(c) << text << " was read as " << c->serialize();
  EXPECT_NE(c.error().message.find(error_part), std::string::npos) << text << " -> " << c.error().message;
}

// Each sample is written, read back and compared as a value, then read again with its members
// reversed, which shows that the reader does not depend on the order the writer uses.
TEST(Control, EveryMessageRoundTripsInTagOrder) {
  const auto messages = samples::full_messages();
  ASSERT_EQ(messages.size(), 25u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Control& m = messages[i];
    // The list index doubles as the expected tag value, so a sample out of place fails here before
    // its text is looked at.
    EXPECT_EQ(static_cast<std::size_t>(m.tag()), i);
    const std::string text = m.serialize();
    EXPECT_TRUE(text.starts_with("{\"type\":\"" + std::string(control_tag_name(m.tag())) + "\"")) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(parsed(text), m) << text;
    // The same message with every member in reverse order, "type" last.
    const auto pairs = nlohmann::ordered_json::parse(text);
    // ordered_json keeps the order of insertion, whereas plain nlohmann::json sorts its keys and
    // would undo the reversal. Only the top-level members are turned around; nested objects keep
    // their order.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
    for (const auto& [k, v] : pairs.items()) members.emplace_back(k, v);
    nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
    for (auto it = members.rbegin(); it != members.rend(); ++it) reversed[it->first] = it->second;
    EXPECT_EQ(parsed(reversed.dump()), m) << reversed.dump();
  }
}

// The exact written text, field order and presence marks, for every message.
TEST(Control, WrittenTextOfEveryMessage) {
  const std::vector<std::string> expected = {
      R"({"type":"ping","rtt_ms":23.5,"instrument":"guitar","pgm":{"track":"click","of":4},"metronome":true,)"
      R"("at":{"x":12,"y":200,"d":"left"},"echo":true,"link":{"pkts":100000,"late":12,"lost":3,)"
      R"("jitter_sum_us":5000000000,"jitter_count":99999},"roster_seen":17,"t":4000000000,"muted":true,)"
      R"("echo_paused":true,"net":{"kind":"wifi","wifi":{"rssi_dbm":-61,"noise_dbm":-92,"band":"5","channel":149,)"
      R"("tx_mbps":866.5}},"geo":{"country":"TW","region":"Taipei City","city":"Taipei","asn":3462,"isp":"HiNet"},)"
      R"("cb":[7,4294967295],"jb":[[1,480,3,0],[2,480,3,1],[3,480,3,2],[4,480,3,3],[5,480,3,4],[6,480,3,5],)"
      R"([7,480,3,6],[8,480,3,7],[9,480,3,8],[10,480,3,9]]})",
      R"({"type":"metronome","on":true,"bpm":120.0,"subdivision":2,"beats":4,"accents":257,"beat_one_ago_ms":250,"own":true})",
      R"({"type":"state","pgm":{"owner":3,"song_id":42,"music":"Blue in Green","source":"youtube","playing":true,)"
      R"("position_s":12.25,"length_s":337.5},"pgm_seek":{"song_id":42,"request":9,"seconds":61.5,"playing":false},)"
      R"("pgm_seek_ack":8,"you":5,"host":1,"capacity":8,"remaining_s":3600,"metronome":{"on":true,"bpm":96.5,)"
      R"("subdivision":2,"beats":4,"accents":4369,"restart":3,"of":1},"beat_one_ago_ms":120,"roster":17,)"
      R"("members":[{"id":1,"at":{"x":3,"y":4,"d":"down"}},{"id":5,"lost":true}],"hidden":true,)"
      R"("live":{"stream":"st-1","paused":true,"audience":25},"mixer":1,"foh":2,"mix":{"epoch":3,"seq":77}})",
      R"({"type":"roster","v":17,"part":0,"of":2,"members":[{"id":1,"name":"Mei 小美","account":"AAAAAAAAAAAAAAAAAAAAAA",)"
      R"("look":"h=spiky,hc=green,i=bass","metronome":true,"metronome_of":3,"gm":true,"pgm":{"track":"music","of":3},)"
      R"("muted":true,"echo_paused":true,"net":"hotspot","geo":{"country":"TW","region":"Taipei City","city":"Taipei",)"
      R"("asn":3462,"isp":"HiNet"},"seat":"foh"},{"id":2,"name":"Ann","seat":"audience"}]})",
      R"({"type":"kicked"})",
      R"({"type":"closed","why":"replaced"})",
      R"({"type":"take_pgm"})",
      R"({"type":"pgm_update","pgm":{"owner":3,"song_id":42,"music":"Blue in Green","source":"youtube","playing":true,)"
      R"("position_s":12.25,"length_s":337.5},"seq":12,"seek_ack":9})",
      R"({"type":"pgm_sync","v":4,"pgm":{"owner":3,"song_id":42,"music":"Blue in Green","source":"youtube",)"
      R"("playing":true,"position_s":12.25,"length_s":337.5},"seek":{"song_id":42,"request":10,"seconds":30.0,)"
      R"("playing":true},"ack":9})",
      R"({"type":"seek_pgm","owner":3,"song_id":42,"request":10,"seconds":30.0,"playing":true})",
      R"({"type":"pgm_taken","by":6})",
      R"({"type":"pong","t":4000000000,"hold_us":150,"members":[[1,2.5,1,2,3,5000000000,5,6,7,8,9,10],)"
      R"([2,null,0,0,0,0,0,0,0,0,0,0]]})",
      R"({"type":"move","at":{"x":1,"y":2,"d":"right"}})",
      R"({"type":"moved","id":7,"at":{"x":255,"y":0,"d":"up"}})",
      R"({"type":"refused","why":"foh_taken"})",
      R"({"type":"leave"})",
      R"({"type":"reveal"})",
      R"({"type":"audience_spots","part":1,"of":3,"spots":[[9,10,11,"down"],[10,0,255,"up"]]})",
      R"({"type":"segment_done","epoch":3,"seq":78})",
      R"({"type":"set_live_mix","master_db":-6.5,"faders":[{"id":1,"db":-3.0,"pan":0.25,"mute":true},{"id":2}],"reverb":40})",
      R"({"type":"live_mix","v":9,"master_db":-1.5,"faders":[[1,-3.0,-0.5,false],[65535,24.0,1.0,true]],"reverb":30})",
      R"({"type":"solo","action":"host_pass","request":77,"of":4})",
      R"({"type":"solo_sync","solo":{"v":5,"current":4,"queue":[2,3]},"ack":77})",
      R"({"type":"emote","kind":"whistle"})",
      R"({"type":"emoted","id":4,"kind":"clap"})",
  };
  const auto messages = samples::full_messages();
  // Must be an ASSERT: the loop below indexes the expected texts by the number of messages. It
  // also catches a comma missing between two texts, which would merge them into one.
  ASSERT_EQ(expected.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].serialize(), expected[i]);
}

// Default-built messages show which fields are left out and which stay. An unset pgm is written as
// null in pgm_update, an unset "of" in solo disappears, and a reverb of 0 is not written at all.
// Both directions are checked, so leaving a field out has to mean the same as its default.
TEST(Control, MinimalMessagesRoundTrip) {
  const std::vector<std::pair<Control, std::string>> cases = {
      {Ping{}, R"({"type":"ping"})"},
      {MetronomeChange{}, R"({"type":"metronome"})"},
      {RoomSnapshot{}, R"({"type":"state","you":0,"capacity":0,"metronome":{"on":false,"bpm":0.0,"subdivision":0,)"
                       R"("beats":0,"accents":0,"restart":0},"roster":0,"members":[]})"},
      {msg::PgmUpdate{}, R"({"type":"pgm_update","pgm":null,"seq":0,"seek_ack":0})"},
      {msg::PgmSync{}, R"({"type":"pgm_sync","v":0,"pgm":null,"seek":null,"ack":null})"},
      {msg::SeekPgm{}, R"({"type":"seek_pgm","owner":0,"song_id":0,"request":0})"},
      {LiveMixChange{}, R"({"type":"set_live_mix"})"},
      {msg::LiveMix{}, R"({"type":"live_mix","v":0,"master_db":0.0,"faders":[]})"},
      {msg::Solo{SoloAction::unknown, 1, {}}, R"({"type":"solo","action":"unknown","request":1})"},
      {msg::SoloSync{}, R"({"type":"solo_sync","solo":{"v":0}})"},
      {msg::Pong{}, R"({"type":"pong","t":0,"hold_us":0,"members":[]})"},
  };
  for (const auto& [message, text] : cases) {
    EXPECT_EQ(message.serialize(), text);
    EXPECT_EQ(parsed(text), message) << text;
  }
}

TEST(Control, MessageLevelReadingRules) {
  // Field-less messages ignore other members, but not a second "type".
  EXPECT_EQ(parsed(R"({"type":"kicked"})").tag(), ControlTag::kicked);
  // Unknown members are skipped whatever their value, nested objects and arrays included, and may
  // stand before "type".
  EXPECT_EQ(parsed(R"({"by":3,"type":"kicked","x":{"y":[1,2]}})").tag(), ControlTag::kicked);
  // The repeated value is identical, yet the message is refused: a second "type" is an error in
  // itself, not only when the two disagree.
  expect_rejected(R"({"type":"kicked","type":"kicked"})", "duplicate field \"type\"");
  expect_rejected(R"({"type":"moved","id":1,"type":"moved","at":{"x":1,"y":1,"d":"up"}})", "duplicate field \"type\"");

  // "type" anywhere, but present, a string, and a known tag.
  EXPECT_EQ(parsed(R"({"id":7,"at":{"d":"left","y":2,"x":1},"type":"moved"})"),
            Control(msg::Moved{7, Spot{1, 2, Facing::left}}));
  expect_rejected(R"({"id":7,"at":{"x":1,"y":2,"d":"left"}})", "missing field \"type\"");
  expect_rejected(R"({"type":12,"id":7})", "type: expected a message tag, found 12");
  expect_rejected(R"({"type":null})", "expected a message tag");
  // Tag names are matched with their case, so "Moved" is not "moved".
  expect_rejected(R"({"type":"Moved","id":7,"at":{"x":1,"y":2,"d":"left"}})", "unknown name \"Moved\"");
  auto unknown = control_tag_from_str("hello");
  ASSERT_FALSE(unknown);
  // The error lists the known names in tag order. A new or renamed tag has to be entered in this
  // text as well.
  EXPECT_EQ(unknown.error().message,
            "unknown name \"hello\", expected one of \"ping\", \"metronome\", \"state\", \"roster\", \"kicked\", "
            "\"closed\", \"take_pgm\", \"pgm_update\", \"pgm_sync\", \"seek_pgm\", \"pgm_taken\", \"pong\", \"move\", "
            "\"moved\", \"refused\", \"leave\", \"reveal\", \"audience_spots\", \"segment_done\", \"set_live_mix\", "
            "\"live_mix\", \"solo\", \"solo_sync\", \"emote\", \"emoted\"");
  EXPECT_EQ(control_tag_from_str("emoted").value(), ControlTag::emoted);

  // Integers only, in range.
  for (const char* id : {"70000", "-1", "3.0", "1e0", "\"7\"", "null", "true"}) {
    // 70000 is above the u16 limit of 65535 and -1 is below zero. 3.0 and 1e0 are whole in value
    // but are refused for being written as floats, and a quoted number is not converted.
    expect_rejected(std::string(R"({"type":"moved","id":)") + id + R"(,"at":{"x":1,"y":2,"d":"left"}})", "id: expected u16");
  }
  expect_rejected(R"({"type":"pong","t":1,"hold_us":2,"t":1,"members":[]})", "duplicate field \"t\"");

  // Only white space around the object.
  EXPECT_EQ(parsed(" \t\r\n{\"type\":\"leave\"}\n\r\t ").tag(), ControlTag::leave);
  // The object takes 16 characters, so the first character after it is at column 17. The next
  // three cases put a comma, a form feed and a NUL at that same place.
  expect_rejected(R"({"type":"leave"}{"type":"leave"})", "trailing characters at line 1 column 17");
  expect_rejected(R"({"type":"leave"},)", "trailing characters at line 1 column 17");
  // A form feed is not among the four white space characters JSON allows, though isspace would
  // accept it.
  expect_rejected("{\"type\":\"leave\"}\f", "trailing characters at line 1 column 17");
  // The explicit length of 17 keeps the NUL in the string; without it the constructor would stop
  // there and the text would be valid.
  expect_rejected(std::string("{\"type\":\"leave\"}\0", 17), "trailing characters at line 1 column 17");
  expect_rejected(R"([{"type":"leave"}])", "expected an object");
  expect_rejected(R"(["leave"])", "expected an object");
  expect_rejected("", "EOF while parsing a value at line 1 column 0");
  // Unlike trailing characters, an early end is reported at the last character present, here the
  // 15th; for the empty text above that gives column 0.
  expect_rejected(R"({"type":"leave")", "EOF while parsing an object at line 1 column 15");

  // Nesting: 128 levels in all is the limit.
  auto nested = [](int levels) {
    return R"({"type":"leave","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(parsed(nested(128)).tag(), ControlTag::leave);
  // The text before the first bracket has 20 characters. With 128 brackets the last one opens
  // level 129, at column 20 + 128 = 148, and the reader stops there.
  expect_rejected(nested(129), "recursion limit exceeded at line 1 column 148");
}

TEST(Control, MessageEdgeCases) {
  expect_rejected(R"({"type":"closed"})", "missing field \"why\"");
  // Reasons in "closed" and "refused" are strict: a name outside the table fails the message. Solo
  // actions and click sounds below are lenient and read as unknown, so the message itself
  // survives.
  expect_rejected(R"({"type":"closed","why":"bored"})", "why: unknown name \"bored\"");
  expect_rejected(R"({"type":"refused","why":"nope"})", "why: unknown name");
  EXPECT_EQ(parsed(R"({"type":"solo","action":"dance","request":3})"), Control(msg::Solo{SoloAction::unknown, 3, {}}));
  EXPECT_EQ(parsed(R"({"type":"emote","kind":"cowbell"})"), Control(msg::Emote{ClickSound::unknown}));
  EXPECT_EQ(parsed(R"({"type":"emoted","id":2,"kind":"cowbell"})"), Control(msg::Emoted{2, ClickSound::unknown}));

  // A missing "pgm" and a null one read as the same message, and the writer uses the null form for
  // both.
  const Control no_pgm = parsed(R"({"type":"pgm_update","seq":1,"seek_ack":2})");
  EXPECT_FALSE(no_pgm.get_if<msg::PgmUpdate>()->pgm);
  EXPECT_EQ(no_pgm.serialize(), R"({"type":"pgm_update","pgm":null,"seq":1,"seek_ack":2})");
  EXPECT_EQ(parsed(R"({"type":"pgm_update","pgm":null,"seq":1,"seek_ack":2})"), no_pgm);

  // A reverb of 0 is not written, and its absence reads as 0 again. An explicit null is refused,
  // since absence is the only other way to say "none" for this field.
  const Control mix = msg::LiveMix{3, 0.0f, {}, 0};
  EXPECT_EQ(mix.serialize(), R"({"type":"live_mix","v":3,"master_db":0.0,"faders":[]})");
  EXPECT_EQ(parsed(mix.serialize()).get_if<msg::LiveMix>()->reverb, 0);
  expect_rejected(R"({"type":"live_mix","v":3,"master_db":0.0,"faders":[],"reverb":null})", "reverb");
  expect_rejected(R"({"type":"live_mix","v":3,"master_db":null,"faders":[]})", "master_db: expected f32");

  // Faders: arrays are written; objects are read too.
  const Control objects =
      parsed(R"({"type":"live_mix","v":1,"master_db":-2,"faders":[{"mute":true,"pan":-1,"db":-6.5,"id":4},[5,0,0,false]]})");
  EXPECT_EQ(objects, Control(msg::LiveMix{1, -2.0f, {Fader{4, -6.5f, -1.0f, true}, Fader{5, 0, 0, false}}, 0}));
  // An array row needs exactly its four elements and an object needs each of its fields; nothing
  // is filled in with a default.
  expect_rejected(R"({"type":"live_mix","v":1,"master_db":0,"faders":[[5,0,0]]})", "faders[0]: expected an array of 4 elements, found 3");
  expect_rejected(R"({"type":"live_mix","v":1,"master_db":0,"faders":[{"id":5,"db":0,"pan":0}]})", "faders[0]: missing field \"mute\"");

  // A non-finite float is written as null; a reader then refuses it where the
  // field needs a number, and takes it as "no value" where the field is optional.
  const Control nan_mix = msg::LiveMix{1, std::numeric_limits<float>::quiet_NaN(), {}, 0};
  // The check is on text, not on values, because NaN never compares equal to itself.
  EXPECT_EQ(nan_mix.serialize(), R"({"type":"live_mix","v":1,"master_db":null,"faders":[]})");
  EXPECT_FALSE(Control::parse(nan_mix.serialize()));
  const Control nan_seek = msg::SeekPgm{1, 2, 3, std::numeric_limits<double>::infinity(), {}};
  // The optional holds a value, so the key is written even though that value can only be shown as
  // null; the unset "playing" has no key at all. After reading back, the infinity has become an
  // empty optional.
  EXPECT_EQ(nan_seek.serialize(), R"({"type":"seek_pgm","owner":1,"song_id":2,"request":3,"seconds":null})");
  EXPECT_EQ(parsed(nan_seek.serialize()), Control(msg::SeekPgm{1, 2, 3, std::nullopt, std::nullopt}));

  // Other helpers over the same declarations.
  EXPECT_EQ(solo_action_from_str("host_skip"), SoloAction::host_skip);
  EXPECT_EQ(solo_action_from_str("unknown"), SoloAction::unknown);
  EXPECT_EQ(solo_action_from_str("anything"), SoloAction::unknown);
  // This helper gives only the id and kind, without the "type" member of a whole "emoted" message.
  EXPECT_EQ(serialize_click_kind(4, ClickSound::clap).dump(), R"({"id":4,"kind":"clap"})");
}

// Found by control_parse_fuzz (minimized input): an f32 field given a number beyond
// the f32 range read as infinity (a fader gain of +inf dB), which is written as null
// and so could not even be read back. Such a number is now refused like an integer
// out of range; the largest f32, as the writer writes it, still reads.
TEST(Control, FloatBeyondTheF32RangeIsRefused) {
  // 1e54 is an ordinary double but far above the f32 limit of about 3.4e38. The path names the
  // third element of the first fader, and the error quotes the number as it was written.
  expect_rejected(R"({"type":"live_mix","v":6,"master_db":3,"faders":[[2,3,1e54,true]]})",
                  "faders[0][2]: expected f32, found 1e54");
  expect_rejected(R"({"type":"live_mix","v":6,"master_db":-1e39,"faders":[]})", "master_db: expected f32");
  // As a double, 3.4028235e38 lies slightly above the exact f32 maximum of about 3.40282347e38 and
  // only rounds to it. A range check that compared the double with the maximum directly would
  // refuse the writer's own text.
  const Control loudest = parsed(R"({"type":"live_mix","v":6,"master_db":3.4028235e38,"faders":[]})");
  EXPECT_EQ(loudest.get_if<msg::LiveMix>()->master_db, std::numeric_limits<float>::max());
  EXPECT_EQ(parsed(loudest.serialize()), loudest);
}

TEST(RoomRecords, EdgeCases) {
  // Wraps the JSON of one member in a complete one-part roster, so that each case shows only the
  // member under test.
  auto roster_with = [](std::string_view member) {
    return std::string(R"({"type":"roster","v":1,"part":0,"of":1,"members":[)") + std::string(member) + "]}";
  };
  const Control bare = parsed(roster_with(R"({"name":"Ann","id":2})"));
  const RosterMember& m = bare.get_if<msg::Roster>()->members.at(0);
  // A member needs only an id and a name. Everything else falls back to its default, and a missing
  // seat means player.
  EXPECT_EQ(m, (RosterMember{2, "Ann", {}, {}, false, {}, false, {}, false, false, {}, {}, Seat::player}));
  EXPECT_EQ(bare.serialize(), roster_with(R"({"id":2,"name":"Ann"})"));

  EXPECT_EQ(parsed(roster_with(R"({"id":2,"name":"A","seat":"audience"})")).serialize(),
            roster_with(R"({"id":2,"name":"A","seat":"audience"})"));
  // An explicit default is accepted but not written back, so reading and writing again gives the
  // shorter text.
  EXPECT_EQ(parsed(roster_with(R"({"id":2,"name":"A","seat":"player"})")).serialize(), roster_with(R"({"id":2,"name":"A"})"));
  expect_rejected(roster_with(R"({"id":2,"name":"A","seat":"balcony"})"), "members[0].seat: unknown name \"balcony\"");
  // Here the two kinds of name meet in one record: an unknown seat fails the message, while an
  // unknown net becomes NetKind::unknown.
  EXPECT_EQ(parsed(roster_with(R"({"id":2,"name":"A","net":"satellite"})")).get_if<msg::Roster>()->members[0].net,
            NetKind::unknown);
  expect_rejected(roster_with(R"({"id":2})"), "members[0]: missing field \"name\"");

  // Builds a room state from the inside of the members array, a metronome object and extra text.
  // The extra text is appended after the array, so it has to start with its own comma. The default
  // metronome has no "restart", which is how the check for 0 below gets its case.
  auto state_with = [](std::string_view members, std::string_view metronome = R"({"on":true,"bpm":90,"subdivision":1,"beats":4,"accents":1})",
                       std::string_view extra = "") {
    return std::string(R"({"type":"state","you":1,"capacity":4,"metronome":)") + std::string(metronome) +
           R"(,"roster":1,"members":[)" + std::string(members) + "]" + std::string(extra) + "}";
  };
  const Control st = parsed(state_with(R"({"id":3})"));
  // The reference points into st, which therefore has to stay alive as long as snap is used.
  const RoomSnapshot& snap = *st.get_if<RoomSnapshot>();
  EXPECT_EQ(snap.members.at(0), (Presence{3, std::nullopt, false}));
  EXPECT_EQ(snap.metronome.restart, 0);
  EXPECT_FALSE(snap.hidden);
  // Error paths grow with the nesting: array index, then field, then the field within it.
  expect_rejected(state_with(R"({"id":3,"at":{"x":1,"y":2,"d":"north"}})"), "members[0].at.d: unknown name \"north\"");
  expect_rejected(state_with(R"({"id":3,"at":{"x":256,"y":2,"d":"up"}})"), "members[0].at.x: expected u8, found 256");
  expect_rejected(state_with(R"({"id":3,"at":{"x":1,"y":256,"d":"up"}})"), "members[0].at.y: expected u8");
  expect_rejected(state_with("", R"({"on":true,"bpm":90,"subdivision":1,"beats":4})"), "metronome: missing field \"accents\"");
  expect_rejected(state_with("", R"({"on":1,"bpm":90,"subdivision":1,"beats":4,"accents":1})"), "metronome.on: expected true or false");
  expect_rejected(state_with("", R"({"on":true,"bpm":90,"subdivision":1,"beats":4,"accents":1})", R"(,"live":{"stream":"s"})"),
                  "live: missing field \"audience\"");
  // A missing "paused" reads as false, while "audience" is required even when it is 0. The pointer
  // leads into a temporary, which lives until the end of this expression.
  EXPECT_FALSE(parsed(state_with("", R"({"on":true,"bpm":90,"subdivision":1,"beats":4,"accents":1})",
                                 R"(,"live":{"stream":"s","audience":0})"))
                   .get_if<RoomSnapshot>()
                   ->live->paused);
  // Both arrays are empty, and the repeated key is still refused.
  expect_rejected(state_with("", R"({"on":true,"bpm":90,"subdivision":1,"beats":4,"accents":1})", R"(,"members":[])"),
                  "duplicate field \"members\"");
  EXPECT_TRUE(Control::parse(state_with("")));  // an empty room is a room

  // Without a current soloist, queue or ack the keys are left out. This differs from pgm_sync,
  // which writes its unset ack as null.
  EXPECT_EQ(Control(msg::SoloSync{SoloState{2, std::nullopt, {}}, std::nullopt}).serialize(),
            R"({"type":"solo_sync","solo":{"v":2}})");
  EXPECT_TRUE(parsed(R"({"type":"solo_sync","solo":{"v":2}})").get_if<msg::SoloSync>()->solo.queue.empty());
  // The queue may be missing but not null, the same rule as for reverb.
  expect_rejected(R"({"type":"solo_sync","solo":{"v":2,"queue":null}})", "solo.queue");

  expect_rejected(R"({"type":"audience_spots","part":0,"of":1,"spots":[[1,2,3]]})", "spots[0]: expected an array of 4 elements, found 3");
  // A row that is too short is reported with its count, one that is too long only as "found more".
  expect_rejected(R"({"type":"audience_spots","part":0,"of":1,"spots":[[1,2,3,"up",5]]})", "found more");
  expect_rejected(R"({"type":"audience_spots","part":0,"of":1,"spots":[[1,2,3,"east"]]})", "spots[0][3]: unknown name");
  // Unlike faders, audience spots have no object form.
  expect_rejected(R"({"type":"audience_spots","part":0,"of":1,"spots":[{"id":1,"x":2,"y":3,"d":"up"}]})", "spots[0]: expected an array of 4 elements");

  EXPECT_EQ(facing_from_str("right").value(), Facing::right);
  EXPECT_FALSE(facing_from_str("Right"));
  EXPECT_EQ(clone_members({samples::full_roster_member(3)}), std::vector<RosterMember>{samples::full_roster_member(3)});
}

// The 22 base64url characters carry 132 bits: 128 for the UUID and four stray bits at the end of
// the last character, which have to be zero. In the second case "_" is 63, all six bits set, and
// "w" is 48, binary 110000, so its top two bits complete the 128 ones.
TEST(RoomRecords, ShortIdToUuid) {
  EXPECT_EQ(short_id_to_uuid(std::string(22, 'A')), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(short_id_to_uuid("_____________________w"), "ffffffff-ffff-ffff-ffff-ffffffffffff");
  EXPECT_EQ(short_id_to_uuid("AAECAwQFBgcICQoLDA0ODw"), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  // Input that is no short id comes back unchanged instead of raising an error. The cases cover
  // wrong lengths, nonzero stray bits, the "+", "/" and "=" of ordinary base64, a space, the empty
  // string and non-ASCII bytes. Some are 22 bytes long, so a length check alone would let them
  // through.
  for (const std::string& unchanged : std::vector<std::string>{std::string(21, 'A'), std::string(23, 'A'), std::string(21, 'A') + "B",
                                std::string(21, 'A') + "+", std::string(20, 'A') + "==", "AAAAAAAAAA/AAAAAAAAAAA",
                                std::string(21, 'A') + "\xC3", std::string(), std::string("\xE5\xB0\x8F") + std::string(19, 'A'),
                                std::string("AAAAAAAAAAA AAAAAAAAAA")}) {
    EXPECT_EQ(short_id_to_uuid(unchanged), unchanged);
  }
  // Each of the four stray bits alone makes the id invalid; "Q", "g" and "w" hold
  // the lowest nonzero values whose stray bits are all zero.
  for (char last : {'B', 'C', 'E', 'I', 'P'}) {
    EXPECT_EQ(short_id_to_uuid(std::string(21, 'A') + last), std::string(21, 'A') + last);
  }
  // "Q" is 16, binary 010000. Its top two bits, 01, end the UUID, which gives a last byte of 01.
  EXPECT_EQ(short_id_to_uuid(std::string(21, 'A') + "Q"), "00000000-0000-0000-0000-000000000001");
}

TEST(Ping, EdgeCases) {
  const Control empty = parsed(R"({"type":"ping"})");
  EXPECT_EQ(*empty.get_if<Ping>(), Ping{});
  // False flags are left out, so a ping that sets only t writes only t.
  Ping flags_false;
  flags_false.t = 5;
  EXPECT_EQ(Control(flags_false).serialize(), R"({"type":"ping","t":5})");
  EXPECT_TRUE(parsed(R"({"type":"ping","jb":[]})").get_if<Ping>()->jb.empty());

  expect_rejected(R"({"type":"ping","cb":[1,2,3]})", "cb: expected an array of 2 elements, found more");
  expect_rejected(R"({"type":"ping","cb":[1]})", "cb: expected an array of 2 elements, found 1");
  expect_rejected(R"({"type":"ping","cb":[1,4294967296]})", "cb[1]: expected u32");
  EXPECT_FALSE(parsed(R"({"type":"ping","cb":null})").get_if<Ping>()->cb);
  // Repeated keys are an error only for fields the reader knows; a repeated unknown key is skipped
  // twice.
  EXPECT_EQ(parsed(R"({"type":"ping","zz":1,"zz":2})"), Control(Ping{}));

  // Within the wifi record only rssi_dbm is required. The cases after it go one past the i16
  // minimum, well past the maximum, and exactly to -32768, which still reads.
  expect_rejected(R"({"type":"ping","net":{"kind":"wifi","wifi":{"band":"5"}}})", "net.wifi: missing field \"rssi_dbm\"");
  expect_rejected(R"({"type":"ping","net":{"kind":"wifi","wifi":{"rssi_dbm":-32769}}})", "net.wifi.rssi_dbm: expected i16, found -32769");
  expect_rejected(R"({"type":"ping","net":{"kind":"wifi","wifi":{"rssi_dbm":40000}}})", "expected i16, found 40000");
  EXPECT_EQ(parsed(R"({"type":"ping","net":{"kind":"wifi","wifi":{"rssi_dbm":-32768}}})").get_if<Ping>()->net->wifi->rssi_dbm, -32768);
  EXPECT_EQ(parsed(R"({"type":"ping","net":{"kind":"5g"}})").get_if<Ping>()->net->kind, NetKind::unknown);
  expect_rejected(R"({"type":"ping","net":{"wifi":{"rssi_dbm":-50}}})", "net: missing field \"kind\"");

  Ping geo_only;
  // A geo that is present but empty is written as {} and reads back as present, so it stays
  // distinct from a ping without geo.
  geo_only.geo = Geo{};
  EXPECT_EQ(Control(geo_only).serialize(), R"({"type":"ping","geo":{}})");
  EXPECT_EQ(parsed(R"({"type":"ping","geo":{}})"), Control(geo_only));

  for (const char* missing : {"pkts", "late", "lost", "jitter_sum_us", "jitter_count"}) {
    // Rebuilt on each turn because erase changes it; every turn then lacks exactly one of the five
    // counters.
    nlohmann::ordered_json link = {{"pkts", 1}, {"late", 2}, {"lost", 3}, {"jitter_sum_us", 4}, {"jitter_count", 5}};
    link.erase(missing);
    expect_rejected(R"({"type":"ping","link":)" + link.dump() + "}", std::string("link: missing field \"") + missing + "\"");
  }
  // This is the largest u64. A double holds whole numbers exactly only up to 2^53, so the value
  // survives only if the reader never passes it through one.
  EXPECT_EQ(parsed(R"({"type":"ping","link":{"pkts":1,"late":2,"lost":3,"jitter_sum_us":18446744073709551615,"jitter_count":5}})")
                .get_if<Ping>()->link->jitter_sum_us,
            18446744073709551615ull);

  // A row is the id, the timing or null, then two blocks of five totals. The final 10 is therefore
  // the jitter count of the second block.
  const Control pong = parsed(R"({"type":"pong","t":1,"hold_us":2,"members":[[3,null,1,2,3,4,5,6,7,8,9,10]]})");
  EXPECT_FALSE(pong.get_if<msg::Pong>()->members.at(0).timing);
  EXPECT_EQ(pong.get_if<msg::Pong>()->members.at(0).second.jitter_count, 10u);
  expect_rejected(R"({"type":"pong","t":1,"hold_us":2,"members":[[3,null,1,2,3,4,5,6,7,8,9]]})", "members[0]: expected an array of 12 elements, found 11");
  // Index 5 is the jitter sum of the first block, an integer field, so 4.5 is refused there
  // although index 1 takes 1.5.
  expect_rejected(R"({"type":"pong","t":1,"hold_us":2,"members":[[3,1.5,1,2,3,4.5,5,6,7,8,9,10]]})", "members[0][5]: expected u64");

  EXPECT_EQ(jb_tenths_of_ms(0), 0);
  // 48 units make a millisecond, so the result is the input times 10 divided by 48, rounded and
  // capped at 65535.
  EXPECT_EQ(jb_tenths_of_ms(480), 100);     // 10 ms
  EXPECT_EQ(jb_tenths_of_ms(2), 0);         // 0.4166 tenths
  EXPECT_EQ(jb_tenths_of_ms(3), 1);         // 0.625 tenths
  EXPECT_EQ(jb_tenths_of_ms(12), 3);        // 2.5 tenths: half away from zero
  EXPECT_EQ(jb_tenths_of_ms(336000), 65535);  // 70000 tenths
  // 314570 gives 65535.4 tenths, which rounds to the limit without the cap.
  EXPECT_EQ(jb_tenths_of_ms(314570), 65535);
  // Multiplying this input by 10 would overflow 64 bits; the result still has to be the cap, not a
  // wrapped small number.
  EXPECT_EQ(jb_tenths_of_ms(~0ull), 65535);
  EXPECT_EQ(saturate_u32(5000000000ull), 4294967295u);
  EXPECT_EQ(saturate_u32(7), 7u);
}

// Free texts a member writes are cut so that its messages stay within a control
// body, whatever the texts hold.
TEST(Control, MemberMessagesStayWithinTheControlBody) {
  const std::string long_text = std::string(300, '\x01') + "\"\\" + std::string(300, 'a');
  std::string chinese;
  // Each character takes three bytes, so a cut at an arbitrary byte would leave half a character
  // and invalid UTF-8.
  for (int i = 0; i < 400; ++i) chinese += "\xE5\xB0\x8F";

  for (const std::string& text : {long_text, chinese}) {
    Ping p;
    // This double needs 24 characters when written. The numbers below are likewise picked for
    // their length, such as 10 digits for a full u32 and 20 for a full u64.
    p.rtt_ms = -2.2250738585072014e-308;
    p.instrument = text;
    p.pgm = Pgm{PgmTrack::music, 65535};
    p.metronome = true;
    p.at = Spot{255, 255, Facing::right};
    p.echo = true;
    p.link = LinkTotals{4294967295u, 4294967295u, 4294967295u, 18446744073709551615ull, 4294967295u};
    p.roster_seen = 4294967295u;
    p.t = 4294967295u;
    p.muted = true;
    p.echo_paused = true;
    p.net = Net{NetKind::hotspot, Wifi{-32768, -32768, text, 65535, -1.17549435e-38f}};
    p.geo = Geo{text, text, text, 4294967295u, text};
    p.cb = {{4294967295u, 4294967295u}};
    for (int i = 0; i < 10; ++i) p.jb.push_back(JbEntry{65535, 65535, 4294967295u, 4294967295u});
    const std::string body = Control(p).serialize();
    EXPECT_LE(body.size(), MAX_CONTROL_BODY);
    // ... so the sealer, which refuses longer texts, sends it.
    Link link;
    link.install_key(1, test::test_key(9));
    EXPECT_TRUE(seal_control(link, body));
    // Cut on character boundaries: still valid JSON that reads back.
    auto back = Control::parse(body);
    // An ASSERT, because the next line uses the message that was read.
    ASSERT_TRUE(back) << back.error().message;
    // The limit is in bytes, not characters, and applies to the text after unescaping.
    EXPECT_TRUE(back->get_if<Ping>()->instrument->size() <= max_instrument_bytes);

    // The title is the test text twice over, since this message has just one free text to stretch.
    msg::PgmUpdate u{SharedPgm{65535, 4294967295u, text + text, PgmSource::youtube, false,
                               -2.2250738585072014e-308, -2.2250738585072014e-308},
                     4294967295u, 4294967295u};
    const std::string update = Control(u).serialize();
    EXPECT_LE(update.size(), MAX_CONTROL_BODY);
    EXPECT_TRUE(Control::parse(update));
  }
  // Texts within their limits are written whole.
  Ping p;
  // A text exactly at the limit has to come back unchanged, which rules out a cut that starts one
  // byte early.
  p.instrument = std::string(max_instrument_bytes, 'x');
  EXPECT_EQ(Control::parse(Control(p).serialize())->get_if<Ping>()->instrument, p.instrument);
}

// Damaged bodies never crash the reader, and whatever it accepts it writes back
// in a form that reads as the same message.
TEST(Control, ReaderSurvivesDamagedBodies) {
  std::vector<std::string> seeds;
  for (const auto& m : samples::full_messages()) seeds.push_back(m.serialize());
  seeds.push_back(samples::full_roster_part_text());
  // Confirms that the padded roster fills the body to the byte, so the damage also reaches texts
  // of the greatest size.
  ASSERT_EQ(seeds.back().size(), MAX_CONTROL_BODY);
  // The seed is fixed, and the standard defines the output of mt19937. The numbers are taken with
  // % instead of a distribution, whose results may differ between libraries, so a failure can be
  // repeated.
  std::mt19937 rng(11);
  // Characters that matter to a JSON reader: punctuation, digits, signs and exponents, the letters
  // of true, false and null, and the start of an escape. A control byte, a valid two-byte
  // character and 0xFF, which never occurs in UTF-8, complete it.
  const std::string alphabet = "{}[]\":,0123456789-+.eEtrufalsn \\u\x01\xC3\xA9\xFF";
  int accepted = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An edit can empty the text, and the modulo below must not divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      // Replaces one byte, inserts one, erases up to eight, or cuts the text off. Erase stops at
      // the end of the string, so its count needs no check.
      switch (rng() % 4) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: text.erase(at, 1 + rng() % 8); break;
        default: text.resize(at); break;
      }
    }
    auto c = Control::parse(text);
    // Being refused is a good outcome here. Only accepted texts are followed further.
    if (!c) continue;
    ++accepted;
    const std::string again = c->serialize();
    auto c2 = Control::parse(again);
    ASSERT_TRUE(c2) << text << " -> " << again << " -> " << c2.error().message;
    // The second text is compared with the first one written, not with the damaged input, which
    // may hold spacing, key order or unknown members that the writer does not keep.
    ASSERT_EQ(c2->serialize(), again) << text;
  }
  // Guards the test itself: if nearly every text were refused, the checks above would hardly run
  // and the test would still pass.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace tova
