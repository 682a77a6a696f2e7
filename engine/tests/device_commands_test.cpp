// The device and input commands through the engine's table: the channel
// choice with its checks and its echo flags, the echo pause ended and told to
// the room, the member's mute, the output pair, the device request that the
// null backend's supervisor takes, and the device lists of the null backend
// (a JACK server's list is in device_list_servers_test.cpp).

#include "engine/src/commands/device_commands.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/audio/new_audio_backend.h"
#include "engine/src/audio_host/host_thread.h"
#include "engine/src/session/session.h"
#include "engine/tests/command_test_support.h"
#include "engine/tests/host_test_support.h"
#include "engine/tests/room_test_support.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace device_commands_tests {
namespace {

using nlohmann::json;
using test::keyed_room;
using test::outcome;
using test::run;

// The presences the double read until it fell silent for a moment.
int presences_at(test::FamilyRelay& relay) {
  // Each call takes the waiting datagrams off the relay, so the count covers what was sent since
  // the previous call. A check for 0 also leaves the relay empty for the next step.
  int n = 0;
  while (auto datagram = relay.receive(300)) {
    // Datagrams without a ping are read and dropped, so other traffic does not change the count.
    if (relay.open_control(*datagram).find(R"("type":"ping")") != std::string::npos) ++n;
  }
  return n;
}

// Masks hold channel n in bit n - 1: 0b1100 is channels 3 and 4. A mask of 0 leaves the choice to
// detection. Each row sets the state before the command and lists the whole state after it, so a
// refusal that changes something is caught.
TEST(DeviceCommands, InputChoicesAsTheirWordsAndFlags) {
  struct Case {
    const char* name;
    std::uint64_t channels;  // the device's input count
    std::uint64_t returns;   // echo_mask before
    bool stereo_before;
    const char* args;
    const char* answer;
    std::uint64_t mask;  // after (unchanged on a refusal)
    bool stereo;
    std::uint64_t returns_after;
    bool recheck;
    bool detection_restarted;
  };
  const char* range8 = "failed 輸入要在 1–8 之間";
  const char* pair = "failed 立體聲要選一對相鄰的輸入,例如 Input 1 + 2";
  // Pairs must begin on an odd channel: 3 and 4 pass in either order, 2 and 3 do not. A choice
  // made up of returns is refused, while [1,3] with 3 as a return keeps channel 1. Channel 32
  // still fits as bit 31; channel 35 does not, so it clears the mask and restarts detection.
  const Case cases[] = {
      {"empty object clears returns and detects", 8, 0b1100, true, "{}", "ok {}", 0, false, 0, true, true},
      {"empty list alike", 8, 0, true, R"({"channels":[]})", "ok {}", 0, false, 0, false, true},
      {"stereo alone refused", 8, 0b1100, true, R"({"stereo":true})", pair, 0b11, true, 0b1100, false, false},
      {"channels win over channel", 8, 0, false, R"({"channel":3,"channels":[1]})", "ok {}", 0b1, false, 0, false, false},
      {"one channel", 8, 0, false, R"({"channel":2})", "ok {}", 0b10, false, 0, false, false},
      {"above the count", 8, 0, false, R"({"channels":[2,9]})", range8, 0b11, false, 0, false, false},
      {"channel 0", 8, 0, false, R"({"channel":0})", range8, 0b11, false, 0, false, false},
      {"all returns", 8, 0b1100, false, R"({"channels":[3,4]})",
       "failed Input 3、Input 4 是耳機裡的聲音(回送),送出去團員會聽到回音", 0b11, false, 0b1100, false, false},
      {"a return left out", 8, 0b1100, false, R"({"channels":[1,3]})", "ok {}", 0b1, false, 0b1100, false, false},
      {"no aligned pair", 8, 0, false, R"({"channels":[2,3],"stereo":true})", pair, 0b11, false, 0, false, false},
      {"aligned pair in stereo", 8, 0, false, R"({"channels":[3,4],"stereo":true})", "ok {}", 0b1100, true, 0, false, false},
      {"pair keeps stereo on", 8, 0, true, R"({"channels":[3,4]})", "ok {}", 0b1100, true, 0, false, false},
      {"pair keeps stereo off", 8, 0, false, R"({"channels":[4,3]})", "ok {}", 0b1100, false, 0, false, false},
      {"no pair turns stereo off", 8, 0, true, R"({"channels":[1]})", "ok {}", 0b1, false, 0, false, false},
      {"channel 35 of 40 detects", 40, 0, false, R"({"channels":[35]})", "ok {}", 0, false, 0, false, true},
      {"channel 32 of 40", 40, 0, false, R"({"channel":32})", "ok {}", 1ull << 31, false, 0, false, false},
      {"wrong type", 8, 0, false, R"({"channel":"1"})",
       "bad_command 參數不對:invalid type: string \"1\", expected u64", 0b11, false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context per row starts with the generation at 0 and no re-check asked for, which the
    // last two checks rely on.
    auto ctx = test::lobby_context();
    ctx->input_device_channels.store(c.channels);
    ctx->echo_mask.store(c.returns);
    // Channels 1 and 2 are chosen beforehand, so the refused rows can show 0b11 as proof that
    // nothing was stored.
    ctx->input_mask.store(0b11);
    ctx->input_stereo.store(c.stereo_before);
    EXPECT_EQ(outcome(run(*ctx, "input.set", c.args)), c.answer);
    EXPECT_EQ(ctx->input_mask.load(), c.mask);
    EXPECT_EQ(ctx->input_stereo.load(), c.stereo);
    EXPECT_EQ(ctx->echo_mask.load(), c.returns_after);
    EXPECT_EQ(ctx->echo_recheck.load(), c.recheck);
    EXPECT_EQ(ctx->detect_generation.load(), c.detection_restarted ? 1u : 0u);
  }
}

// The steps share one context and one relay, so their order matters: each builds on the mask,
// pause and mute left by the one before.
TEST(DeviceCommands, AnEchoPauseEndsOnAnyChoiceAndIsToldToTheRoomOnce) {
  test::FamilyRelay& relay = test::shared_family_relay("127.0.0.1");
  auto ctx = keyed_room(relay.address);
  ctx->input_device_channels.store(8);
  ctx->input_mask.store(0b1);

  // No pause: nothing told.
  EXPECT_EQ(outcome(run(*ctx, "input.set", R"({"channel":1})")), "ok {}");
  // Channel 1 was already chosen and no pause stood, so there is nothing to tell the room.
  EXPECT_EQ(presences_at(relay), 0);

  // A pause ends even when the choice equals the old one.
  ctx->echo_pause_mask.store(0b1);
  EXPECT_EQ(outcome(run(*ctx, "input.set", R"({"channel":1})")), "ok {}");
  EXPECT_EQ(ctx->echo_pause_mask.load(), 0u);
  // The choice is the same as before, yet ending the pause is itself a change the room must hear
  // of, in a single presence.
  EXPECT_EQ(presences_at(relay), 1);

  // A refused choice leaves the pause standing.
  ctx->echo_pause_mask.store(0b1);
  EXPECT_EQ(outcome(run(*ctx, "input.set", R"({"channel":9})")), "failed 輸入要在 1–8 之間");
  // The check comes before any change: 9 is above the 8 channels, so the pause bit remains and
  // nothing is sent.
  EXPECT_EQ(ctx->echo_pause_mask.load(), 0b1u);
  EXPECT_EQ(presences_at(relay), 0);

  // input.restore brings the saved choice back, in stereo as it was saved.
  ctx->echo_mask.store(0b1);
  // The stereo setting is saved beside the mask, and the restore has to bring back both.
  ctx->echo_pause_stereo.store(true);
  ctx->echo_pause_mask.store(0b11);
  ctx->input_mask.store(0);
  // The choice comes from the saved pause mask and not from the arguments; the calls below pass
  // null and an empty object and are answered alike.
  EXPECT_EQ(outcome(run(*ctx, "input.restore", "[1,2]")), "ok {}");
  EXPECT_EQ(ctx->input_mask.load(), 0b11u);
  EXPECT_TRUE(ctx->input_stereo.load());
  EXPECT_EQ(ctx->echo_mask.load(), 0u);
  EXPECT_TRUE(ctx->echo_recheck.load());
  EXPECT_EQ(presences_at(relay), 1);

  // Without a pause it only clears the returns and asks for a re-check.
  ctx->echo_mask.store(0b100);
  ctx->echo_recheck.store(false);
  EXPECT_EQ(outcome(run(*ctx, "input.restore", "null")), "ok {}");
  EXPECT_EQ(ctx->echo_mask.load(), 0u);
  EXPECT_TRUE(ctx->echo_recheck.load());
  // No saved choice exists now, so the input stays as the previous step left it.
  EXPECT_EQ(ctx->input_mask.load(), 0b11u);
  EXPECT_EQ(presences_at(relay), 0);

  // A saved choice beyond the mask's 32 channels restarts detection.
  ctx->echo_pause_mask.store(1ull << 40);
  // Bit 40 stands for channel 41, which does not fit into 32 bits. The input mask becomes 0 and
  // the generation goes up by one, so it is read beforehand to compare against.
  const std::uint32_t generation = ctx->detect_generation.load();
  EXPECT_EQ(outcome(run(*ctx, "input.restore", "{}")), "ok {}");
  EXPECT_EQ(ctx->input_mask.load(), 0u);
  EXPECT_EQ(ctx->detect_generation.load(), generation + 1);
  // The pause has ended here too, so the room is told once even though detection now has to find
  // the input.
  EXPECT_EQ(presences_at(relay), 1);

  // input.mute tells the room only of a change.
  EXPECT_EQ(outcome(run(*ctx, "input.mute", R"({"on":true})")), "ok {}");
  EXPECT_TRUE(ctx->session.load()->muted.load());
  EXPECT_EQ(presences_at(relay), 1);
  EXPECT_EQ(outcome(run(*ctx, "input.mute", R"({"on":true})")), "ok {}");
  // The second identical mute still answers ok but sends nothing, since the state did not change.
  EXPECT_EQ(presences_at(relay), 0);
  // The arguments may also come as an array, with the value in the field's place.
  EXPECT_EQ(outcome(run(*ctx, "input.mute", "[false]")), "ok {}");
  EXPECT_FALSE(ctx->session.load()->muted.load());
  EXPECT_EQ(presences_at(relay), 1);
  EXPECT_EQ(outcome(run(*ctx, "input.mute", "{}")), "bad_command 參數不對:missing field `on`");
}

// Covers two commands that share the rule that a refused call leaves the old value standing.
TEST(DeviceCommands, CaptureSwitchAndOutputPairs) {
  auto ctx = test::lobby_context();
  EXPECT_EQ(outcome(run(*ctx, "audio.capture", R"({"on":true})")), "ok {}");
  EXPECT_TRUE(ctx->capture_requested.load());
  // A null is not taken as false: it is refused, and the switch stays on as the first call left
  // it.
  EXPECT_EQ(outcome(run(*ctx, "audio.capture", R"({"on":null})")),
            "bad_command 參數不對:invalid type: null, expected a boolean");
  EXPECT_TRUE(ctx->capture_requested.load());
  EXPECT_EQ(outcome(run(*ctx, "audio.capture", R"({"on":false})")), "ok {}");
  EXPECT_FALSE(ctx->capture_requested.load());

  struct Case {
    const char* args;
    const char* answer;
    // The low 16 bits hold the first channel counted from 0, and the high 16 hold 4 for the pair 3
    // and 4. Channel 1 alone gives 0 in both halves.
    std::uint32_t word;  // after
  };
  const char* not_pair = "failed 輸出要選一對相鄰的聲道(1/2、3/4…)或單一聲道";
  // Matches neither of the two accepted results, so finding it afterwards shows that the command
  // stored nothing.
  const std::uint32_t before = 0xABCD;
  const Case cases[] = {
      {R"({"channels":[1]})", "ok {}", 0},
      {R"({"channels":[3,4]})", "ok {}", 2u | (4u << 16)},
      {R"({"channels":[2,3]})", not_pair, before},
      {R"({"channels":[1,3]})", not_pair, before},
      {R"({"channels":[]})", not_pair, before},
      {R"({"channels":[1,2,3]})", not_pair, before},
      {R"({"channels":[5]})", "failed 輸出要在 1–4 之間", before},
      {R"({"channels":[0]})", "failed 輸出要在 1–4 之間", before},
      {"null", "bad_command 參數不對:invalid type: null, expected struct OutputArgs", before},
  };
  // With four output channels, 5 is above the range and 0 below it, as channels are counted from
  // 1.
  ctx->output_device_channels.store(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Set again for each row, because an accepted row overwrites the word.
    ctx->output_channels.store(before);
    EXPECT_EQ(outcome(run(*ctx, "output.set", c.args)), c.answer);
    EXPECT_EQ(ctx->output_channels.load(), c.word);
  }
}

// First the command's side: what it refuses, and that a later request replaces the waiting one.
// Then the supervisor's side in a separate rig, where the request is consumed.
TEST(DeviceCommands, ADeviceRequestReplacesTheWaitingOneAndTheNullSupervisorTakesIt) {
  auto ctx = test::lobby_context();
  struct Case {
    const char* args;
    const char* answer;
  };
  // Neither the request nor the switch text may be set by a refusal, or a switch would show that
  // nothing carries out. A name of spaces counts as empty.
  const Case refused[] = {
      {R"({"input":"   "})", "bad_command 要選一台輸入裝置"},
      {R"({"input":""})", "bad_command 要選一台輸入裝置"},
      {R"({"input":"Null","backend":"coreaudio"})",
       "bad_command 參數不對:unknown variant `coreaudio`, expected `asio` or `wasapi`"},
      {R"({"output":"Null"})", "bad_command 參數不對:missing field `input`"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(outcome(run(*ctx, "device.set", c.args)), c.answer);
    EXPECT_FALSE(ctx->device_request.get().has_value());
    EXPECT_FALSE(ctx->switching_to.get().has_value());
  }

  EXPECT_EQ(outcome(run(*ctx, "device.set", R"({"input":"Old","backend":"asio"})")), "ok {}");
  EXPECT_EQ(outcome(run(*ctx, "device.set", R"({"input":" Null ","output":null,"backend":"wasapi"})")), "ok {}");
  // The blank check does not alter the name: the spaces around it are stored as sent.
  EXPECT_EQ(ctx->switching_to.get(), std::optional<std::string>(" Null "));
  // "Old" with its backend is gone entirely, not merged. An output of null reads the same as one
  // left out.
  EXPECT_EQ(ctx->device_request.get(), (DeviceRequest{" Null ", std::nullopt, AudioSystem::wasapi}));
  EXPECT_EQ(outcome(run(*ctx, "device.set", R"({"input":"Null","output":"Null"})")), "ok {}");
  // The backend from the replaced request does not carry over: this one named none, so the field
  // is empty.
  EXPECT_EQ(ctx->device_request.get(), (DeviceRequest{"Null", "Null", std::nullopt}));

  // On the null backend the supervisor takes the request on its next pass and
  // the switch text clears.
  testing::HostRig rig;
  rig.ctx->audio_prefs.set(AudioPrefs{true});
  EXPECT_EQ(outcome(run(*rig.ctx, "device.set", R"({"input":"Null"})")), "ok {}");
  EXPECT_TRUE(rig.ctx->switching_to.get().has_value());
  HostThreadArgs args;
  args.startup.backend = BackendKind::null;
  args.jitter = testing::HostRig::pcm();
  args.context = rig.ctx;
  args.login = [] {
    LoginStatus s;
    s.signed_in = true;
    return s;
  };
  args.env = rig.env();
  // Set after rig.env(), since that assignment replaces the whole env. The loop then opens the
  // engine's own null backend instead of what the rig provides.
  args.env.make_backend = [](BackendKind kind) { return new_audio_backend(kind); };
  HostLoop loop(std::move(args));
  // The rig's clock moves by hand, 100 ms per pass, so the test does not wait in real time. The
  // three passes have to be enough to take the request and open the audio.
  for (int i = 0; i < 3; ++i) {
    rig.tick_output();
    ASSERT_TRUE(loop.pass());
    rig.clock.advance(std::chrono::milliseconds(100));
  }
  // The request is taken and the switch text cleared together with an open stream, so the request
  // was carried out and not merely dropped.
  EXPECT_FALSE(rig.ctx->device_request.get().has_value());
  EXPECT_FALSE(rig.ctx->switching_to.get().has_value());
  EXPECT_TRUE(rig.ctx->audio_open.load());
  // pass() returning false is how the loop reports its end once closing is set.
  rig.ctx->closing.store(true);
  EXPECT_FALSE(loop.pass());
}

TEST(DeviceCommands, TheNullBackendListsOneDevice) {
  auto ctx = test::lobby_context();
  ctx->audio_prefs.set(AudioPrefs{true});
  // An unknown key in the arguments is accepted and has no effect.
  const CommandResult listed = run(*ctx, "devices.list", "{\"ignored\":1}");
  ASSERT_TRUE(listed) << listed.error().message;
  // nlohmann::json keeps object keys sorted, so the text has them in alphabetical order whatever
  // order the command fills them in.
  EXPECT_EQ(listed->dump(), R"([{"backend":"Null","inputs":1,"name":"Null","outputs":2}])");
}

}  // namespace
}  // namespace device_commands_tests
}  // namespace tova
