// Whole engines end to end: each started as the shell starts it, in an engine
// host of its own (tests/support/engine_host), on the service double and the
// relay double, meeting in one room.
//
// Every wait has a generous deadline (a loaded 2-core machine) and says what it
// saw when the deadline passes; nothing here sleeps a fixed time to let the
// engines catch up.


#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tests/e2e_rig.h"

namespace tova::e2e {
namespace {

// ----------------------------------------------------------------------------
// One engine host on its own

TEST(EngineHostAlone, StartsAsTheShellDoesAnswersBadRequestsWithErrorsAndEndsClean) {
  ServiceDouble service;
  EngineHostOptions options;
  options.api_url = service.base_url();
  options.dev_account = "alone-member";
  options.label = "the lone host";
  EngineHost host(options);
  const std::string started = host.wait_started();
  ASSERT_EQ(started, "") << host.recent();
  // The engine's log is the host's: the start was written there.
  EXPECT_THAT(host.log_text(), ::testing::HasSubstr("Tova Lune 引擎紀錄檔"));

  host.send_line("7 this is not JSON");
  const auto not_json = host.result(7);
  ASSERT_TRUE(not_json) << host.recent();
  EXPECT_EQ(outcome(*not_json), "bad_command") << not_json->dump();
  EXPECT_EQ(outcome(host.call("no.such.command")), "bad_command");
  // A 1 MiB request, a command name of that size: answered, not taken down.
  const std::uint64_t big = 99;
  host.send_line(std::to_string(big) + " " + json{{"cmd", std::string(1 << 20, 'x')}}.dump());
  const auto big_answer = host.result(big);
  ASSERT_TRUE(big_answer) << host.recent();
  EXPECT_EQ(outcome(*big_answer), "bad_command") << big_answer->dump().substr(0, 300);
  // Naming the command cut short, not echoing the megabyte back.
  EXPECT_EQ((*big_answer)["error"].value("message", ""), "沒有這個命令:" + std::string(64, 'x') + "…")
      << big_answer->dump().substr(0, 300);
  // And it goes on.
  EXPECT_EQ(outcome(host.call("state.get")), "ok") << host.recent();

  expect_clean_end(host);
}

TEST_F(TwoEngines, MeetInTheRoomEachSeeingTheOther) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(meet());
  const json relay_members = world.members();
  std::set<std::string> names;
  for (const auto& m : relay_members) names.insert(m.value("name", json("?")).get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"ann", "bob"})) << relay_members.dump();
  EXPECT_EQ(world.tickets(), 2u);
  EXPECT_EQ(a->latest("state").value("connection", json()), "online");
  EXPECT_EQ(b->latest("state").value("connection", json()), "online");
}

TEST_F(TwoEngines, ALineAChatsReachesBOnceWithAsName) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(meet());
  const std::string text = "今晚 8 點再合一次 🎸";
  EXPECT_EQ(outcome(a->call("chat.say", {{"text", text}})), "ok");
  const auto shown = b->wait_latest("state", [&](const json& s) { return !chat_lines_saying(s, text).empty(); }, 20s);
  ASSERT_TRUE(shown) << "bob's chat: " << b->latest("state")["chat"].dump() << "\nthe service's: " << world.chat().size()
                     << " lines\n" << b->recent();
  const auto lines = chat_lines_saying(*shown, text);
  ASSERT_EQ(lines.size(), 1u) << shown->at("chat").dump();
  EXPECT_EQ(lines[0].value("name", ""), "ann") << lines[0].dump();
  // Once on A's side too: its own pending line became the service's line.
  const auto own = a->wait_latest(
      "state", [&](const json& s) { return chat_lines_saying(s, text).size() == 1 && s["chat"]["pending"].empty(); }, 20s);
  EXPECT_TRUE(own) << "ann's chat: " << a->latest("state")["chat"].dump();
  // A while later B still shows it once: later polls do not repeat it.
  EXPECT_EQ(outcome(b->call("chat.say", {{"text", "收到"}})), "ok");
  const auto answered = b->wait_latest("state", [&](const json& s) { return !chat_lines_saying(s, "收到").empty(); }, 20s);
  ASSERT_TRUE(answered) << b->recent();
  EXPECT_EQ(chat_lines_saying(*answered, text).size(), 1u) << answered->at("chat").dump();
  EXPECT_EQ(world.chat().size(), 2u);
}

// A walks out of the room (the page reports it no longer in the room): its
// engine says goodbye to the relay itself. (room.leave goes through the service
// instead, and sends the relay nothing once the service confirmed.)
TEST_F(TwoEngines, WhenALeavesTheRelayHearsItsLeaveAndBsRosterDropsIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(meet());
  const json ann_before = world.member("ann");
  ASSERT_TRUE(ann_before.is_object());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(a->call("presence.set", {{"in_room", false}, {"joined", false}})), "ok") << a->recent();
  json ann;
  EXPECT_TRUE(test::wait_until(
      [&] {
        for (const auto& m : world.members()) {
          if (m["key_id"] == ann_before["key_id"]) ann = m;
        }
        // Both leaves: the second goes a moment after the first.
        return ann.is_object() && ann["leaves"].get<int>() >= 2;
      },
      20s))
      << "ann's record at the relay: " << ann.dump() << "\n" << a->recent();
  const auto alone = b->wait_latest("state", [](const json& s) { return shows_members(s, {"bob"}); }, 20s);
  ASSERT_TRUE(alone) << "bob's roster: " << names_text(b->latest("state")) << "\n" << b->recent();
  std::printf("B's roster dropped A %.2f s after A asked to leave\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
  EXPECT_EQ(ann["leaves"].get<int>(), 2) << "twice, against the loss of one";
  // A is out of the room on its own side too.
  const auto out = a->wait_latest("state", [](const json& s) { return s["in_room"] == false; }, 20s);
  EXPECT_TRUE(out) << a->recent();
}

// A walks: each room.move reaches B's "moves" event through the relay, A's
// place under A's id, and the relay keeps it for the room's later states.
TEST_F(TwoEngines, AsStepsReachBsMovesEventThroughTheRelay) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(meet());
  const std::string ann = std::to_string(id_of("ann"));
  ASSERT_NE(ann, "0") << world.members().dump();
  for (const json& at : {json{{"d", "left"}, {"x", 7}, {"y", 3}}, json{{"d", "up"}, {"x", 7}, {"y", 2}}}) {
    EXPECT_EQ(outcome(a->call("room.move", at)), "ok") << a->recent();
    const auto seen = b->wait_latest(
        "moves", [&](const json& m) { return m.is_object() && m.contains(ann) && m[ann] == at; }, 20s);
    ASSERT_TRUE(seen) << "bob's moves: " << b->latest("moves").dump() << "\nthe relay's members: "
                      << world.members().dump() << "\n" << b->recent();
    EXPECT_EQ(world.member("ann").value("at", json()), at);
  }
}

// A cheers: its room.emote reaches B once as the UI event "emote" with A's id
// through the relay; A's own engine hears none of it (its page drew it at
// once). A's step sent after it is the mark: once B sees the step, the emote
// came before it and no second one is on the way.
TEST_F(TwoEngines, AsEmoteReachesBOnceWithAsIdAndNeverA) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(meet());
  const std::uint16_t ann = id_of("ann");
  ASSERT_NE(ann, 0) << world.members().dump();
  const std::size_t a_from = a->mark();
  const std::size_t b_from = b->mark();
  EXPECT_EQ(outcome(a->call("room.emote", {{"kind", "whistle"}})), "ok") << a->recent();
  const auto heard = b->wait_event(
      "emote", [&](const json& e) { return e.is_object() && e.value("id", 0) == ann; }, 20s, b_from);
  ASSERT_TRUE(heard) << "bob's last lines: " << b->recent() << "\nthe relay's members: " << world.members().dump();
  EXPECT_EQ(*heard, (json{{"id", ann}, {"kind", "whistle"}}));
  const json at = {{"d", "down"}, {"x", 4}, {"y", 4}};
  EXPECT_EQ(outcome(a->call("room.move", at)), "ok") << a->recent();
  const std::string key = std::to_string(ann);
  ASSERT_TRUE(b->wait_latest("moves", [&](const json& m) { return m.is_object() && m.contains(key) && m[key] == at; }, 20s))
      << b->recent();
  EXPECT_EQ(b->events("emote", b_from).size(), 1u) << b->recent();
  EXPECT_TRUE(a->events("emote", a_from).empty()) << a->recent();
}

// The strip state of member `id` in a state's "channels", or null.
json channel_of(const json& state, std::uint16_t id) {
  for (const auto& entry : state.value("channels", json::array())) {
    if (entry.is_array() && entry.size() == 2 && entry[0] == id) return entry[1];
  }
  return json();
}

bool strip_is(const json& channel, double db, bool mute, bool solo) {
  return channel.is_object() && channel["db"] == db && channel["mute"] == mute && channel["solo"] == solo;
}

// The relay restarts and numbers the members afresh: B checks in again first
// (A is held still meanwhile) and gets the id that was A's. B's strip for A
// (muted, solo, -30 dB) goes with A to A's new id; B's own id, once A's, has
// the plain strip.
TEST_F(TwoEngines, WhenTheRelayNumbersMembersAfreshEachStripStaysWithItsMember) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A in the room before B joins: A has the lower id.
  const json opened = a->call("room.open", {{"capacity", 5}, {"minutes", 120}}, 60s);
  ASSERT_EQ(outcome(opened), "ok") << opened.dump() << "\n" << a->recent();
  EXPECT_EQ(outcome(a->call("presence.set", {{"in_room", true}})), "ok");
  ASSERT_TRUE(test::wait_until([&] { return id_of("ann") != 0; }, 20s)) << a->recent() << world.members().dump();
  const json joined = b->call("room.join", {{"code", kCode}}, 60s);
  ASSERT_EQ(outcome(joined), "ok") << joined.dump() << "\n" << b->recent();
  EXPECT_EQ(outcome(b->call("presence.set", {{"in_room", true}})), "ok");
  ASSERT_TRUE(b->wait_latest("state", [](const json& s) { return shows_members(s, {"ann", "bob"}); }, 20s))
      << "bob's roster: " << names_text(b->latest("state")) << "\n" << b->recent();
  const std::uint16_t anns_first = id_of("ann");
  ASSERT_LT(anns_first, id_of("bob")) << world.members().dump();
  EXPECT_EQ(outcome(b->call("mixer.channel", {{"source", anns_first}, {"db", -30}, {"mute", true}, {"solo", true}})),
            "ok");

  ASSERT_EQ(::kill(a->pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { (void)::kill(pid, SIGCONT); }
  } resume{a->pid()};
  world.relay.call({{"cmd", "forget_keys"}});
  const auto alone = b->wait_latest(
      "state",
      [&](const json& s) {
        return shows_members(s, {"bob"}) && s["room_state"].is_object() && s["room_state"].value("you", 0) == anns_first;
      },
      30s);
  ASSERT_TRUE(alone) << "bob's view: " << b->latest("state")["room_state"].dump() << "\n"
                     << b->recent() << "relay: " << world.members().dump();
  EXPECT_TRUE(strip_is(channel_of(*alone, anns_first), 0, false, false)) << alone->at("channels").dump();

  ASSERT_EQ(::kill(a->pid(), SIGCONT), 0);
  const auto both = b->wait_latest("state", [](const json& s) { return shows_members(s, {"ann", "bob"}); }, 30s);
  ASSERT_TRUE(both) << "bob's roster: " << names_text(b->latest("state")) << "\n"
                    << b->recent() << "relay: " << world.members().dump();
  const std::uint16_t anns_now = id_of("ann");
  ASSERT_NE(anns_now, anns_first) << world.members().dump();
  EXPECT_TRUE(strip_is(channel_of(*both, anns_now), -30, true, true)) << both->at("channels").dump();
  EXPECT_TRUE(strip_is(channel_of(*both, anns_first), 0, false, false)) << both->at("channels").dump();
}

TEST_F(TwoEngines, BadRequestsInTheRoomGetTheirErrorsAndTheRoomGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(meet());
  b->send_line("501 {\"cmd\": \"chat.say\", \"args\": ");
  b->send_line("502 [1, 2, 3]");
  const std::uint64_t big = 503;
  b->send_line(std::to_string(big) + " " + json{{"cmd", "chat.say"}, {"args", {{"text", std::string(1 << 20, 'y')}}}}.dump());
  for (const std::uint64_t id : {501u, 502u}) {
    const auto answer = b->result(id);
    ASSERT_TRUE(answer) << "no result for " << id << "\n" << b->recent();
    EXPECT_EQ(outcome(*answer), "bad_command") << answer->dump();
  }
  EXPECT_EQ(outcome(b->call("no.such.command", {{"x", 1}})), "bad_command");
  // A 1 MiB chat line is cut to its first 120 characters, not sent whole.
  const auto big_answer = b->result(big, 60s);
  ASSERT_TRUE(big_answer) << b->recent();
  EXPECT_EQ(outcome(*big_answer), "ok") << big_answer->dump().substr(0, 300);
  const auto cut = a->wait_latest(
      "state", [&](const json& s) { return !chat_lines_saying(s, std::string(120, 'y')).empty(); }, 20s);
  EXPECT_TRUE(cut) << "ann's chat: " << a->latest("state")["chat"].dump().substr(0, 600);

  // The room goes on: B still speaks in it, and still sees A.
  EXPECT_EQ(outcome(b->call("chat.say", {{"text", "還在"}})), "ok");
  const auto shown = a->wait_latest("state", [&](const json& s) { return !chat_lines_saying(s, "還在").empty(); }, 20s);
  EXPECT_TRUE(shown) << a->recent();
  EXPECT_TRUE(shows_members(b->latest("state"), {"ann", "bob"})) << names_text(b->latest("state"));
}

// Hear self: once A turns it on, its presence says "echo" and the relay sends
// A's own frames back marked as its own; A plays them as its own stream, and B
// never gets A's own-stream marks. Off again, they stop.
TEST_F(TwoEngines, WithHearSelfOnTheRelayReturnsAsOwnStreamMarkedAsItsOwn) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(meet());
  const std::uint16_t a_id = id_of("ann");
  ASSERT_NE(a_id, 0);
  const auto own_stream = [a_id](const json& meters) {
    for (const auto& st : meters["report"].value("streams", json::array())) {
      if (st.value("source", 0) == a_id && st.value("own", false)) return true;
    }
    return false;
  };
  EXPECT_EQ(outcome(a->call("mixer.space", {{"hear_self", true}})), "ok");
  EXPECT_TRUE(test::wait_until([&] { return world.member("ann").value("echo", false); }, 20s))
      << "the relay never read echo in ann's presence: " << world.member("ann").dump();
  const auto heard = a->wait_latest("meters", own_stream, 30s);
  EXPECT_TRUE(heard) << "ann's streams: " << a->latest("meters")["report"].dump();
  const json b_streams = b->latest("meters")["report"];
  for (const auto& st : b_streams.value("streams", json::array())) EXPECT_FALSE(st.value("own", false)) << b_streams.dump();

  EXPECT_EQ(outcome(a->call("mixer.space", {{"hear_self", false}})), "ok");
  EXPECT_TRUE(test::wait_until([&] { return !world.member("ann").value("echo", true); }, 20s))
      << world.member("ann").dump();
}

// B records the room: its recording holds A's track with A's tone.
TEST_F(TwoEngines, BsRecordingOfTheRoomHoldsAsTone) {
  if (std::system("sox --version > /dev/null 2>&1") != 0) TOVA_PEER_MISSING() << "sox is not installed";
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(meet());
  std::string folder = (std::filesystem::temp_directory_path() / "tova-e2e-rec-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const json started = b->call("record.start", {{"folder", folder}});
  ASSERT_EQ(outcome(started), "ok") << started.dump() << "\n" << b->recent();
  const auto long_enough = b->wait_latest(
      "state", [](const json& s) { return s["recording"].is_object() && s["recording"].value("seconds", 0) >= 3; }, 30s);
  EXPECT_TRUE(long_enough) << b->latest("state")["recording"].dump();
  EXPECT_EQ(outcome(b->call("record.stop")), "ok");
  const auto saved = b->wait_latest(
      "state",
      [](const json& s) {
        if (!s["recording"].is_object()) return false;
        const std::string phase = s["recording"].value("phase", "");
        return phase != "recording" && phase != "stopping";
      },
      30s);
  ASSERT_TRUE(saved) << b->latest("state")["recording"].dump();
  ASSERT_EQ((*saved)["recording"].value("phase", ""), "saved") << (*saved)["recording"].dump();

  std::string ann_track;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == "ann.wav") ann_track = entry.path().string();
  }
  ASSERT_FALSE(ann_track.empty()) << "no ann.wav under " << folder << ": " << (*saved)["recording"].dump();
  // From its second second on: A's tone, at A's level (a sine's RMS is its peak / √2).
  const auto [rms, hz] = sox_stat(ann_track, 1.0);
  EXPECT_NEAR(hz, kToneHz, 0.02 * kToneHz) << ann_track;
  EXPECT_NEAR(20 * std::log10(std::max(rms, 1e-9) * std::sqrt(2.0)), kToneDb, 3.0) << ann_track << " rms " << rms;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

TEST_F(TwoEnginesOnJack, BHearsAsToneAndMutingAOnBsMixerSilencesIt) {
  ASSERT_NO_FATAL_FAILURE(start(jack.get()));
  ASSERT_NO_FATAL_FAILURE(meet());
  ASSERT_NO_FATAL_FAILURE(hear_a_on_b());

  // Mute: gone, and where in B's output it went (printed: the machine's load
  // decides the wall time, not the engine).
  const std::uint64_t asked = tap->frames();
  EXPECT_EQ(outcome(b->call("mixer.channel", {{"source", a_id}, {"mute", true}})), "ok");
  auto [gone, quiet] = wait_tone(*tap, is_silent, 10s, 960);
  EXPECT_TRUE(gone) << "still " << tone_text(quiet) << " after the mute\n" << b->recent();
  std::printf("silent within %.1f ms of B's output after the mute was sent\n",
              double(tap->frames() - asked) / 48.0);
  EXPECT_EQ(outcome(b->call("mixer.channel", {{"source", a_id}, {"mute", false}})), "ok");
  auto [back, tone] = wait_tone(*tap, [](const Tone& t) { return is_the_tone(t, kToneDb); }, 10s);
  EXPECT_TRUE(back) << "after the unmute: " << tone_text(tone) << "\n" << b->recent();
}

// Hear self on the engine's one JACK client: A's interface is the test's JACK
// client, which sings into A's input and listens to A's output. A's input and
// output are one client on the server; A sends what it records, the relay
// returns it as A's own stream, and A plays it back out into the tap.
TEST_F(TwoEnginesOnJack, WithHearSelfAHearsItsOwnVoiceThroughItsOneJackClient) {
  constexpr double kVoiceHz = 660.0;  // not B's 440 Hz test tone
  constexpr double kVoiceDb = -20.0;
  ASSERT_NO_FATAL_FAILURE(start(jack.get(), /*a_on_jack=*/true));
  ASSERT_NO_FATAL_FAILURE(meet());
  const std::uint16_t ann = id_of("ann");
  const std::uint16_t bob = id_of("bob");
  ASSERT_NE(ann, 0);
  ASSERT_NE(bob, 0);
  // Only A's own voice in A's ears.
  EXPECT_EQ(outcome(a->call("mixer.channel", {{"source", bob}, {"mute", true}})), "ok");

  tap = std::make_unique<JackTap>(jack->name(), TapVoice::sings);
  ASSERT_TRUE(tap->open()) << "the test's JACK client did not open";
  const std::size_t from = a->mark();
  EXPECT_EQ(outcome(a->call("device.set", {{"input", "e2e-tap"}, {"output", "e2e-tap"}})), "ok");
  const auto on_tap = [](const json& s) {
    return s["audio"].is_object() && s["audio"].value("input", "") == "e2e-tap" &&
           s["audio"].value("output", "") == "e2e-tap";
  };
  ASSERT_TRUE(a->wait_event("state", on_tap, 30s, from)) << a->latest("state")["audio"].dump() << "\n" << a->recent();
  EXPECT_EQ(tap->clients_named("tovalune"), std::vector<std::string>{"tovalune"});

  // The voice starts once the input has heard silence: a channel rising above
  // its floor is how the engine finds the instrument.
  tap->sing(kVoiceHz, kVoiceDb);
  EXPECT_EQ(outcome(a->call("mixer.space", {{"hear_self", true}})), "ok");
  const auto own_stream = [ann](const json& meters) {
    for (const auto& st : meters["report"].value("streams", json::array())) {
      if (st.value("source", 0) == ann && st.value("own", false)) return true;
    }
    return false;
  };
  EXPECT_TRUE(a->wait_latest("meters", own_stream, 30s)) << "ann's streams: " << a->latest("meters")["report"].dump();
  const auto [heard, tone] = wait_tone(
      *tap, [&](const Tone& t) { return std::abs(t.hz - kVoiceHz) <= 0.02 * kVoiceHz && t.db > -50.0; }, 30s);
  EXPECT_TRUE(heard) << "ann's output: " << tone_text(tone) << "\n" << a->recent() << "relay: " << world.members().dump();
  std::printf("ann's own voice on its output: %s\n", tone_text(tone).c_str());
  EXPECT_EQ(tap->clients_named("tovalune"), std::vector<std::string>{"tovalune"});
}

// The relay restarts: it forgets every key. Both engines hear of it on their
// next datagram, check in again after the 2 s rule with fresh tickets, and B
// plays A's tone again.
TEST_F(TwoEnginesOnJack, AfterARelayRestartBothCheckInAgainAndTheToneComesBack) {
  ASSERT_NO_FATAL_FAILURE(start(jack.get()));
  ASSERT_NO_FATAL_FAILURE(meet());
  ASSERT_NO_FATAL_FAILURE(hear_a_on_b());
  const std::size_t tickets_before = world.tickets();
  const auto restarted = std::chrono::steady_clock::now();
  world.relay.call({{"cmd", "forget_keys"}});

  // Both in the room again (a new admission each) and the tone back on B.
  EXPECT_TRUE(test::wait_until([&] { return world.tickets() >= tickets_before + 2; }, 30s))
      << world.tickets() - tickets_before << " new tickets\n" << a->recent() << b->recent();
  const auto [back, tone] = wait_tone(*tap, [](const Tone& t) { return is_the_tone(t, kToneDb); }, 30s, 960);
  ASSERT_TRUE(back) << "after the restart: " << tone_text(tone) << "\nrelay: " << world.members().dump() << "\n"
                    << a->recent() << b->recent();
  // The window must be the new stream's: wait for a whole window of tone.
  const auto [steady, steady_tone] = wait_tone(*tap, [](const Tone& t) { return is_the_tone(t, kToneDb); }, 30s);
  EXPECT_TRUE(steady) << tone_text(steady_tone);
  std::printf("the tone was back on B %.2f s after the relay restarted\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
  const std::string check_in_again = "伺服器不認得這條連線了(重開過?),重新報到";
  for (EngineHost* host : {a.get(), b.get()}) {
    EXPECT_TRUE(test::wait_until([&] { return host->log_text().find(check_in_again) != std::string::npos; }, 10s))
        << host->label() << "'s log has no check-in line\n" << host->recent();
  }
  EXPECT_TRUE(b->wait_latest("state", [](const json& s) { return shows_members(s, {"ann", "bob"}); }, 20s))
      << names_text(b->latest("state"));
}

// A bad network toward B for 20 s: 2 % of the datagrams lost, 5 ms of jitter,
// 1 % reordered. The tone goes on (concealment), B's link statistics count the
// loss the relay made, and no stretch of B's output goes silent.
TEST_F(TwoEnginesOnJack, ThroughABadNetworkTheToneGoesOnAndTheLossIsCounted) {
  ASSERT_NO_FATAL_FAILURE(start(jack.get()));
  ASSERT_NO_FATAL_FAILURE(meet());
  ASSERT_NO_FATAL_FAILURE(hear_a_on_b());
  const json bob = world.member("bob");
  ASSERT_TRUE(bob.is_object());
  // B's link report of the room so far (written once a second or so).
  json report_before;
  ASSERT_TRUE(test::wait_until(
      [&] {
        report_before = b->latest("meters")["report"];
        return report_before.is_object() && report_before.value("received", 0) > 0;
      },
      20s))
      << "bob reports no link: " << report_before.dump();
  // 20 s of B's output, as B's JACK server plays it. A JACK server without
  // real-time scheduling on a loaded machine may drop B's client for a while
  // (B's engine then reopens its stream, and what reached B meanwhile is lost
  // in its socket): such a stretch says nothing of concealment, and is run once
  // more.
  const std::string stalled_line = "音訊停了";
  const auto stalls = [&] {
    const std::string log = b->log_text();
    std::size_t n = 0;
    for (auto at = log.find(stalled_line); at != std::string::npos; at = log.find(stalled_line, at + 1)) ++n;
    return n;
  };
  // The machine stalling B's device shows as underflows in B's log; a silent
  // run in such a stretch is the machine's, not concealment's, and the stretch
  // is run once more too.
  const std::string underflow_line = "output underflow";
  const auto underflows = [&] {
    const std::string log = b->log_text();
    std::size_t n = 0;
    for (auto at = log.find(underflow_line); at != std::string::npos; at = log.find(underflow_line, at + 1)) ++n;
    return n;
  };
  std::vector<float> heard;
  json impaired;
  bool machine_stalled = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      std::printf("B's JACK client or device stalled during the stretch: once more\n");
      ASSERT_TRUE(wait_tone(*tap, [](const Tone& t) { return is_the_tone(t, kToneDb); }, 30s).first);
      report_before = b->latest("meters")["report"];
    }
    const std::size_t stalls_before = stalls();
    const std::size_t underflows_before = underflows();
    const std::uint64_t from = tap->frames();
    world.relay.call({{"cmd", "impair"}, {"key_id", bob["key_id"]}, {"drop", 0.02}, {"jitter_ms", 5},
                      {"reorder", 0.01}, {"seed", 7 + attempt}});
    const std::uint64_t span = 20 * 48000;
    ASSERT_TRUE(test::wait_until([&] { return tap->frames() >= from + span; }, 120s)) << "the JACK server stalled";
    impaired = world.relay.call({{"cmd", "impaired"}, {"key_id", bob["key_id"]}});
    world.relay.call({{"cmd", "impair"}, {"key_id", bob["key_id"]}});
    heard = tap->last(static_cast<std::size_t>(tap->frames() - from));
    const bool client_dropped = stalls() != stalls_before || !tap->stay_connected("tovalune");
    const bool device_stalled = underflows() != underflows_before && longest_silence(heard) > 4;
    machine_stalled = device_stalled;
    if (!client_dropped && !device_stalled) break;
    ASSERT_FALSE(attempt == 1 && client_dropped) << "B's JACK client stalled in both stretches\n" << b->recent();
  }

  // The tone throughout: every second of it.
  for (std::size_t second = 0; second + 48000 <= heard.size(); second += 48000) {
    const Tone t = measure(std::vector<float>(heard.begin() + long(second), heard.begin() + long(second + 48000)), 48000);
    EXPECT_LE(std::abs(t.hz - kToneHz), 0.02 * kToneHz) << "second " << second / 48000 << ": " << tone_text(t);
    EXPECT_GE(t.db, kToneDb - 6.0) << "second " << second / 48000 << ": " << tone_text(t);
  }
  const std::size_t silent = longest_silence(heard);
  std::printf("through the bad network: %s, longest silence %zu blocks of 64 frames\n", impaired.dump().c_str(), silent);
  // Concealment fills a lost frame; a run of silent blocks is a failure of it
  // (or of a stalled machine, which the JACK server reports as an xrun).
  // B's device stalling in both stretches (a machine busy with other work)
  // leaves no stretch to judge concealment by; every other check still holds.
  if (machine_stalled) {
    std::printf("B's device stalled in both stretches: the silence is the machine's, not judged\n");
  } else {
    EXPECT_LE(silent, 4u) << "a silent stretch of " << silent << " blocks\n" << b->recent();
  }

  // B's count of what was lost on its link, against what the relay dropped,
  // once its report covers the whole stretch (the relay has sent B every
  // datagram it counted, and a report later than that came).
  const double dropped = impaired["dropped"].get<double>();
  const double reordered = impaired["reordered"].get<double>();
  ASSERT_GT(dropped, 100.0) << impaired.dump();
  const double received_by_then = report_before.value("received", 0.0) + impaired["sent"].get<double>() - dropped;
  json report_after;
  const bool covered = test::wait_until(
      [&] {
        report_after = b->latest("meters")["report"];
        return report_after.is_object() && report_after.value("received", 0.0) >= received_by_then;
      },
      20s);
  ASSERT_TRUE(covered) << "bob's report never covered the stretch: " << report_after.dump().substr(0, 300);
  const double lost = report_after.value("lost", 0.0) - report_before.value("lost", 0.0);
  const double late = report_after.value("late", 0.0) - report_before.value("late", 0.0);
  std::printf("B counted %.0f lost and %.0f late against %.0f dropped and %.0f reordered\n", lost, late, dropped,
              reordered);
  // A reordered frame counts as lost when the one behind it arrives first, and
  // as late when it comes: the frames that never came are lost less late.
  EXPECT_NEAR(lost - late, dropped, 0.3 * dropped);
  EXPECT_NEAR(late, reordered, 0.3 * reordered + 5);
}

}  // namespace
}  // namespace tova::e2e
