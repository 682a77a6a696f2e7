// The system backend's device choice over scripted device sets: which device
// records and plays, at which rate, and every line it writes on the way.

#include <jack/jack.h>

#include <gtest/gtest.h>

#include "engine/src/audio/device_names.h"
#include "engine/src/audio/jack_devices_linux.h"
#include "engine/src/audio/system_backend.h"
#include "engine/tests/scripted_devices.h"

namespace tova {
namespace device_choice_tests {
namespace {

using testing::duplex;
using testing::input_only;
using testing::output_only;
using testing::ScriptedDevice;
using testing::ScriptedLibrary;

// Stores each write as its own element with its newline kept, so a test can compare wording, order
// and number of lines exactly. The string_view is copied into a string because the text it points
// at need not outlive the call.
class LinesLog final : public AudioLog {
 public:
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// The texts as the member sees them; the special characters spelled out.
const std::string AUTO_IN = "輸入裝置:自動挑了「";
// AUTO_IN and AUTO_OUT stop right after the opening bracket. A case appends the device name and
// the closing bracket with its newline, which makes one whole line.
const std::string AUTO_OUT = "輸出裝置:自動挑了「";
// Has no newline because the cases compare it whole with an error's message, unlike the log lines,
// which end in one.
const std::string NO_OUTPUT = "找不到可用的輸出裝置(要支援 48 或 44.1 kHz;藍牙耳機常常不行,請接耳機或喇叭)";
// A missing input does not end the open when an output fits, so the cases continue this text with
// the words for opening the output alone and then a newline.
const std::string NO_INPUT = "找不到可用的輸入裝置(要支援 48 或 44.1 kHz;藍牙耳機常常不行,請用錄音介面或有線耳機)";
// Builds the line that closes a successful open. The rate is passed as text so that a case states
// its rounding itself, and the default buffer text is 64 frames at 48 kHz: 64 / 48000 s = 1.33 ms.
std::string summary(const std::string& display, const std::string& input_part, int outs, const char* out_rate,
                    const std::string& buffer = "64 frames(1.33 ms)") {
  return "音訊:ALSA \u00B7 " + display + ";" + input_part + "、輸出 " + std::to_string(outs) + " 聲道 " + out_rate +
         " kHz;buffer " + buffer + "\n";
}

// One backend with its own library, log and once-flags, so nothing written or remembered in one
// rig shows up in another.
struct Rig {
  std::shared_ptr<ScriptedLibrary> lib = std::make_shared<ScriptedLibrary>();
  LinesLog log;
  LogOnce once;
  // Built from the three members above. C++ initializes members in the order they are declared, so
  // lib, log and once must stay ahead of this line.
  SystemBackend backend{lib, log, once};
  // This body runs after the backend has been built, so the devices reach it through the library
  // object that both share, not through its constructor.
  explicit Rig(std::vector<ScriptedDevice> devices) { lib->devices = std::move(devices); }
};

// Replaces the ranges of both directions with 88.2 to 96 kHz, which holds neither 48000 nor 44100.
// The device comes in by value, so the caller's copy keeps its ranges.
ScriptedDevice no_rates(ScriptedDevice d) {
  d.in_ranges = {{88200, 96000}};
  d.out_ranges = {{88200, 96000}};
  return d;
}

// One scripted system, one request and the result expected from it. The constructor takes just the
// title; a case fills in what it needs and leaves the rest empty.
struct OpenCase {
  explicit OpenCase(const char* w) : what(w) {}
  const char* what;
  std::vector<ScriptedDevice> devices;
  // Positions in devices, counted from 0: default_in = 2 means the third device. Left empty, the
  // scripted system has no default for that direction.
  std::optional<DeviceId> default_in, default_out;
  OpenRequest request;
  // Either the plan's display name and the lines written (after the backend
  // line), or the error.
  std::string display;
  std::vector<std::string> lines;
  // Decides how the test reads the case: when it is not empty the open must fail with this
  // message, and display and lines are not compared.
  std::string error;
};

// An omitted name stays nullopt and leaves that side to the automatic choice. An empty string is
// different: it counts as a wanted name, as the second case below shows.
OpenRequest req(std::optional<std::string> in = std::nullopt, std::optional<std::string> out = std::nullopt) {
  OpenRequest r;
  r.input_device = std::move(in);
  r.output_device = std::move(out);
  return r;
}

// The table for the test below. push_back copies, so a block may push its case, change a few
// fields and push it again without touching the first copy.
std::vector<OpenCase> open_cases() {
  std::vector<OpenCase> cases;
  {
    // All three names contain "USB", but the speakers cannot record, so the input search passes
    // them and stops at Mic A, the earlier of the two microphones. The input was named and gets no
    // automatic line; the output was not and gets one.
    OpenCase c{"a wanted name that several contain takes the first that fits"};
    c.devices = {output_only("USB Speakers"), input_only("USB Mic A"), input_only("USB Mic B")};
    c.request = req("USB");
    c.display = "USB Mic A \u2192 USB Speakers";
    c.lines = {AUTO_OUT + "USB Speakers」\n",
               summary(c.display, "輸入 1 聲道 48.0 kHz", 2, "48.0")};
    cases.push_back(c);
  }
  {
    // The empty text is contained in any name, so the search passes Out, which has no input, and
    // takes Mic. It still counts as named: no automatic input line is expected.
    OpenCase c{"an empty wanted name takes the first device that fits"};
    c.devices = {output_only("Out"), input_only("Mic")};
    c.request = req("");
    c.display = "Mic \u2192 Out";
    c.lines = {AUTO_OUT + "Out」\n", summary(c.display, "輸入 1 聲道 48.0 kHz", 2, "48.0")};
    cases.push_back(c);
  }
  {
    // The device is found but its range starts at 88.2 kHz. The first line gives the reason,
    // quoting the wanted text and not the full device name, and the second gives the replacement.
    // Box also plays, so the display shows one name and no output line follows.
    OpenCase c{"a wanted input without 48 or 44.1 kHz falls back with two lines"};
    c.devices = {no_rates(input_only("Fancy 96k")), duplex("Box")};
    c.request = req("Fancy");
    c.display = "Box";
    c.lines = {"裝置「Fancy」不支援 48 kHz 也不支援 44.1 kHz,改用自動挑的\n", AUTO_IN + "Box」\n",
               summary("Box", "輸入 2 聲道 48.0 kHz", 2, "48.0")};
    cases.push_back(c);
  }
  {
    // Same fallback as the case above with another first line: a device that is not there is told
    // apart from one that is there at the wrong rates.
    OpenCase c{"a wanted input that is missing falls back"};
    c.devices = {duplex("Box")};
    c.request = req("Scarlett");
    c.display = "Box";
    c.lines = {"找不到裝置「Scarlett」(沒插上?),改用自動挑的\n", AUTO_IN + "Box」\n",
               summary("Box", "輸入 2 聲道 48.0 kHz", 2, "48.0")};
    cases.push_back(c);
  }
  {
    // HDMI Out comes first in the list, yet the speakers win because "Studio Box" stands in the
    // brackets of both names. An output found by pairing is not announced, so the summary is the
    // sole line.
    OpenCase c{"microphone and speakers of one hardware pair by their bracketed name"};
    c.devices = {output_only("HDMI Out"), input_only("Microphone (Studio Box)"), output_only("Speakers (Studio Box)")};
    c.request = req("Microphone");
    c.display = "Microphone (Studio Box) \u2192 Speakers (Studio Box)";
    c.lines = {summary(c.display, "輸入 1 聲道 48.0 kHz", 2, "48.0")};
    cases.push_back(c);
  }
  {
    // The same devices as in the pairing case without brackets. The shared words alone do not pair
    // them, so the output falls to the first in the list, and this time the choice is announced.
    OpenCase c{"a name without trailing parentheses is never paired"};
    c.devices = {output_only("HDMI Out"), input_only("Microphone Studio Box"), output_only("Speakers Studio Box")};
    c.request = req("Microphone");
    c.display = "Microphone Studio Box \u2192 HDMI Out";
    c.lines = {AUTO_OUT + "HDMI Out」\n", summary(c.display, "輸入 1 聲道 48.0 kHz", 2, "48.0")};
    cases.push_back(c);
  }
  {
    // The default microphone serves as a hint and is not itself chosen. Its bracketed name "Brio 8
    // USB" leaves the single word "brio" once the number and "usb" are dropped, and that word
    // occurs in the second interface's name, which beats the first despite its later place.
    OpenCase c{"two interfaces: the system default input's words pick one"};
    c.devices = {duplex("Apogee Duet", 2), duplex("Brio Console", 8), input_only("Microphone (Brio 8 USB)")};
    c.default_in = 2;
    c.display = "Brio Console";
    c.lines = {"好幾台錄音介面:Windows 預設錄音裝置是「Microphone (Brio 8 USB)」,對到「Brio Console」\n",
               AUTO_IN + "Brio Console」\n", summary("Brio Console", "輸入 8 聲道 48.0 kHz", 2, "48.0")};
    cases.push_back(c);
  }
  {
    // The default input's words match neither interface, so list order decides: the first is taken
    // with 2 channels although the second has 8. The failed match is still logged ahead of the
    // choice.
    OpenCase c{"two interfaces that the default input names neither: the first"};
    c.devices = {duplex("Apogee Duet", 2), duplex("Brio Console", 8), input_only("Microphone (USB Audio 2)")};
    c.default_in = 2;
    c.display = "Apogee Duet";
    c.lines = {"好幾台錄音介面:Windows 預設錄音裝置是「Microphone (USB Audio 2)」,對不到任何一台\uFF0C照原本的規則挑\n",
               AUTO_IN + "Apogee Duet」\n", summary("Apogee Duet", "輸入 2 聲道 48.0 kHz", 2, "48.0")};
    cases.push_back(c);
  }
  {
    OpenCase c{"interface-like inputs: the one with most channels that shares hardware with an output"};
    c.devices = {input_only("Mic (Webcam)", 1), input_only("Line (Big Box)", 4), output_only("Out (Big Box)"),
                 output_only("Out (Webcam)"), input_only("Line 2 (Big Box)", 4)};
    c.display = "Line (Big Box) \u2192 Out (Big Box)";
    c.lines = {AUTO_IN + "Line (Big Box)」\n", summary(c.display, "輸入 4 聲道 48.0 kHz", 2, "48.0")};
    cases.push_back(c);
  }
  {
    // default_in = 3 is Desk Mic, which wins over Webcam Mic one place before it, so the default
    // is consulted before list order. On the output side Null Output is passed over for Speakers.
    OpenCase c{"the system default input before the scan; virtual devices passed over"};
    c.devices = {input_only("Monitor of Built-in Audio"), input_only("default"), input_only("Webcam Mic"),
                 input_only("Desk Mic"), output_only("Null Output"), output_only("Speakers")};
    c.default_in = 3;
    c.display = "Desk Mic \u2192 Speakers";
    c.lines = {AUTO_IN + "Desk Mic」\n", AUTO_OUT + "Speakers」\n",
               summary(c.display, "輸入 1 聲道 48.0 kHz", 2, "48.0")};
    cases.push_back(c);
  }
  {
    // With no system default set the scan runs from the front: it passes the monitor and "pulse"
    // and stops at the third device.
    OpenCase c{"the automatic scan skips the server's monitors and ALSA's routing devices"};
    c.devices = {input_only("Monitor of Built-in Audio"), input_only("pulse"), input_only("Webcam Mic"),
                 output_only("Speakers")};
    c.display = "Webcam Mic \u2192 Speakers";
    c.lines = {AUTO_IN + "Webcam Mic」\n", AUTO_OUT + "Speakers」\n",
               summary(c.display, "輸入 1 聲道 48.0 kHz", 2, "48.0")};
    cases.push_back(c);
  }
  {
    // Having no input is a logged step and not an error while an output fits. The summary then has
    // its no-input words in place of a channel count and rate.
    OpenCase c{"no input at all opens the output alone"};
    c.devices = {output_only("Speakers")};
    c.display = "Speakers";
    c.lines = {NO_INPUT + ";沒有輸入裝置,只開輸出\n", AUTO_OUT + "Speakers」\n",
               summary("Speakers", "沒有輸入", 2, "48.0")};
    cases.push_back(c);
  }
  {
    // Box could record and is listed first, but the flag skips the input side altogether. "Speak"
    // matches as part of a name, and a named output gets no automatic line.
    OpenCase c{"the output-only flag with a named output opens that output only"};
    c.devices = {duplex("Box"), output_only("Speakers")};
    c.request = req(std::nullopt, "Speak");
    c.request.output_only = true;
    c.display = "Speakers";
    c.lines = {"還沒開過麥克風:只開輸出\n", summary("Speakers", "沒有輸入", 2, "48.0")};
    cases.push_back(c);
  }
  {
    // 96000 fits no range of Box, so its default of 44100 is used. The two directions get a
    // conversion line each, even though they belong to one device. The buffer still reads 1.33 ms,
    // which is 64 frames at 48 kHz; at 44.1 kHz it would be 1.45.
    OpenCase c{"a wanted rate no range holds: the default rate when it is 44.1 kHz"};
    c.devices = {duplex("Box", 2, 2, 44100)};
    c.request = req();
    c.request.rate = 96000;
    c.display = "Box";
    c.lines = {AUTO_IN + "Box」\n", "輸入裝置用 44.1 kHz:App 內部轉成 48 kHz(多約 0.04 ms)\n",
               "輸出裝置用 44.1 kHz:App 內部轉成 48 kHz(多約 0.04 ms)\n",
               summary("Box", "輸入 2 聲道 44.1 kHz", 2, "44.1")};
    cases.push_back(c);
  }
  {
    // 128 / 48000 s = 2.67 ms, while the device's own 44.1 kHz would give 2.90. A change that
    // divides by the device rate fails here.
    OpenCase c{"a fixed buffer is shown at 48 kHz whatever the device rate"};
    c.devices = {duplex("Box", 2, 2, 44100)};
    c.request = req("Box");
    c.request.buffer_mode = BUFFER_MODE_EXPLICIT;
    c.request.buffer_frames = 128;
    c.display = "Box";
    c.lines = {"輸入裝置用 44.1 kHz:App 內部轉成 48 kHz(多約 0.04 ms)\n",
               "輸出裝置用 44.1 kHz:App 內部轉成 48 kHz(多約 0.04 ms)\n",
               summary("Box", "輸入 2 聲道 44.1 kHz", 2, "44.1", "128 frames(2.67 ms)")};
    cases.push_back(c);
  }
  {
    // In this mode the summary names the system's default in place of a frame count and a time, as
    // no size was asked for.
    OpenCase c{"the system default buffer"};
    c.devices = {duplex("Box")};
    c.request = req("Box");
    c.request.buffer_mode = BUFFER_MODE_DEFAULT;
    c.display = "Box";
    c.lines = {summary("Box", "輸入 2 聲道 48.0 kHz", 2, "48.0", "系統預設")};
    cases.push_back(c);
  }
  {
    // Two cases from one block. The generic driver is first in the list and can do both
    // directions, yet the automatic choice takes Box; the second copy names the driver and gets it
    // without an automatic line.
    OpenCase c{"generic drivers are never candidates but can be named"};
    c.devices = {duplex("ASIO4ALL v2"), duplex("Box")};
    c.display = "Box";
    c.lines = {AUTO_IN + "Box」\n", summary("Box", "輸入 2 聲道 48.0 kHz", 2, "48.0")};
    cases.push_back(c);
    c.request = req("ASIO4ALL");
    c.display = "ASIO4ALL v2";
    c.lines = {summary("ASIO4ALL v2", "輸入 2 聲道 48.0 kHz", 2, "48.0")};
    cases.push_back(c);
  }
  {
    // A working microphone does not rescue the open: an output is required, while an input is not.
    // The output is there, but its rates rule it out.
    OpenCase c{"no usable output ends the open"};
    c.devices = {input_only("Mic"), no_rates(output_only("Fancy Out"))};
    c.error = NO_OUTPUT;
    cases.push_back(c);
  }
  {
    // Channels are counted from 1, so 0 lies below the range and 3 lies above it on a two-input
    // device. Both cases expect the same message, which is why the second push changes just the
    // title and the number.
    OpenCase c{"--input 0"};
    c.devices = {duplex("Box")};
    c.request = req();
    c.request.input_channel = 0;
    c.error = "Box 只有 2 個輸入,--input 要在 1\u20132 之間";
    cases.push_back(c);
    c.what = "--input beyond the channels";
    c.request.input_channel = 3;
    cases.push_back(c);
  }
  {
    // Both formats are outside the supported list here, and the error speaks of the input, so the
    // input is judged first. The message names both devices because it uses the display name.
    OpenCase c{"an input format the streams cannot carry"};
    c.devices = {input_only("Old Mic", 1, 48000, SampleFormat::u8), output_only("Out", 2, 48000, SampleFormat::f64)};
    c.error = "Old Mic \u2192 Out 的輸入格式是 u8,目前支援 [F32, I32, I24, I16]";
    cases.push_back(c);
    // Giving the input i24, which the list contains, lets the open get as far as the f64 output,
    // so the output's own message can be seen.
    c.what = "an output format the streams cannot carry";
    c.devices[0] = input_only("Mic", 1, 48000, SampleFormat::i24);
    c.error = "Mic \u2192 Out 的輸出格式是 f64,目前支援 [F32, I32, I24, I16]";
    cases.push_back(c);
  }
  {
    // Three steps in a row: the named device is refused for its rates, the automatic search finds
    // nothing since that same device is the sole input, and the output is then chosen alone. Each
    // step leaves its line, in that order.
    OpenCase c{"the only input, named, offers neither rate: the output opens alone"};
    c.devices = {no_rates(input_only("Fancy 96k")), output_only("Out")};
    c.request = req("Fancy");
    c.display = "Out";
    c.lines = {"裝置「Fancy」不支援 48 kHz 也不支援 44.1 kHz,改用自動挑的\n", NO_INPUT + ";沒有輸入裝置,只開輸出\n",
               AUTO_OUT + "Out」\n", summary("Out", "沒有輸入", 2, "48.0")};
    cases.push_back(c);
  }
  return cases;
}

// Runs the table with a new rig per case. The new once-flags matter: they make the backend line
// appear in each case, so it can be checked apart from the case's own lines.
TEST(SystemBackendOpen, ChoosesAndExplainsEveryStep) {
  for (const OpenCase& c : open_cases()) {
    SCOPED_TRACE(c.what);
    Rig rig(c.devices);
    rig.lib->default_in = c.default_in;
    rig.lib->default_out = c.default_out;
    const auto plan = rig.backend.open(c.request);
    // Must be an ASSERT, since front() on an empty vector is undefined behavior and the next line
    // calls it.
    ASSERT_FALSE(rig.log.lines.empty());
    EXPECT_EQ(rig.log.lines.front(), "音訊後端:ALSA\n");
    if (!c.error.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message, c.error);
      // A failed open has no plan to look at, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().full();
    EXPECT_EQ(plan->display_name, c.display);
    // Compares everything after the backend line as one vector, so an extra, missing or swapped
    // line fails the case.
    EXPECT_EQ(std::vector<std::string>(rig.log.lines.begin() + 1, rig.log.lines.end()), c.lines);
  }
}

// Two different devices with different rates, formats and channel counts, so a plan that mixes up
// its input and output fields is caught.
TEST(SystemBackendOpen, PlanFields) {
  Rig rig({input_only("Mic", 1, 44100, SampleFormat::i16), output_only("Out", 6, 48000, SampleFormat::i32)});
  rig.lib->api = "PulseAudio";
  OpenRequest r;
  r.block_frames = 128;
  const auto plan = rig.backend.open(r);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->input_channel_index, 0u);  // a one-channel input
  EXPECT_EQ(plan->input_device_name, "Mic");
  EXPECT_EQ(plan->output_device_name, "Out");
  EXPECT_EQ(plan->backend_name, "PulseAudio");
  // block_frames = 128 appears both as the fixed buffer and as the requested size.
  EXPECT_EQ(plan->fixed_buffer, 128u);
  EXPECT_EQ(plan->requested_buffer_frames, 128u);
  EXPECT_EQ(plan->input_channels, 1u);
  EXPECT_EQ(plan->output_channels, 6u);
  EXPECT_EQ(plan->input_rate, 44100u);
  EXPECT_EQ(plan->output_rate, 48000u);
  EXPECT_TRUE(plan->shared_mode_host);
  // Input and output come from two devices here. The next test expects true for one device that
  // does both.
  EXPECT_FALSE(plan->interface);
  EXPECT_FALSE(plan->daw_block_cell);

  // The opener hands the library the chosen devices and their formats.
  ASSERT_TRUE(plan->stream_opener);
  // The scripted library gives back no stream, and the test does not need one: the call is made so
  // that the library keeps the spec read below.
  EXPECT_FALSE(plan->stream_opener(*plan, nullptr, nullptr).has_value());
  ASSERT_TRUE(rig.lib->last_spec.has_value());
  // A handle is the device's position and a flag for following the system default. No default was
  // set in this rig, so both flags are false.
  EXPECT_EQ(rig.lib->last_spec->input, (DeviceHandle{0, false}));
  EXPECT_EQ(rig.lib->last_spec->output, (DeviceHandle{1, false}));
  EXPECT_EQ(rig.lib->last_spec->input_format, SampleFormat::i16);
  EXPECT_EQ(rig.lib->last_spec->output_format, SampleFormat::i32);
}

// The request counts channels from 1 and the plan from 0: asked 2 gives index 1. Without a request
// a single channel needs no choice and gives 0, while two channels leave the index empty.
TEST(SystemBackendOpen, InputChannelIndex) {
  struct Case {
    std::uint16_t channels;
    std::optional<std::uint64_t> asked;
    std::optional<std::uint64_t> index;
  };
  for (const Case& c : {Case{1, std::nullopt, 0}, Case{2, std::nullopt, std::nullopt}, Case{2, 2, 1}, Case{8, 1, 0}}) {
    Rig rig({duplex("Box", c.channels)});
    OpenRequest r;
    r.input_channel = c.asked;
    const auto plan = rig.backend.open(r);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->input_channel_index, c.index) << c.channels;
    EXPECT_TRUE(plan->interface);
  }
}

// The default at position 1 beats HDMI at position 0.
TEST(SystemBackendOpen, SystemDefaultOutputFollowsTheSystem) {
  Rig rig({output_only("HDMI"), output_only("Headphones"), input_only("Mic")});
  rig.lib->default_out = 1;
  const auto plan = rig.backend.open(req());
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->output_device_name, "Headphones");
  (void)plan->stream_opener(*plan, nullptr, nullptr);
  // The flag is true because the output was taken as the system's default. last_spec is filled by
  // the opener, so the call above has to come first.
  EXPECT_EQ(rig.lib->last_spec->output, (DeviceHandle{1, true}));
}

// The device is found and fits by name and rate, but its output configuration cannot be read. The
// open then ends with the library's own error and does not fall back to another choice.
TEST(SystemBackendOpen, FailedReadsOfTheChosenDevice) {
  ScriptedDevice box = duplex("Box");
  box.out_config.reset();
  Rig rig({box});
  const auto plan = rig.backend.open(req("Box"));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message, "no default configuration");
}

// Two opens and a listing between them share the rig's once-flags, so the backend line is expected
// a single time over the three calls.
TEST(SystemBackendOpen, BackendLineOncePerFlag) {
  Rig rig({duplex("Box")});
  (void)rig.backend.open(req("Box"));
  (void)rig.backend.inputs(std::nullopt);
  (void)rig.backend.open(req("Box"));
  EXPECT_EQ(std::count(rig.log.lines.begin(), rig.log.lines.end(), "音訊後端:ALSA\n"), 1);
}

// A device whose name cannot be read is left out without failing the list, and so is the generic
// driver. Monitors and devices without a usable rate stay in it, although the automatic choice
// passes them over.
TEST(SystemBackendLists, DevicesAndInputs) {
  ScriptedDevice unreadable = duplex("Ghost");
  unreadable.name_fails = true;
  Rig rig({duplex("Box", 2, 4), unreadable, output_only("Speakers"), duplex("ASIO4ALL v2"),
           no_rates(input_only("Fancy 96k", 2)), input_only("Monitor of Box")});
  rig.lib->api = "JACK";
  const auto devices = rig.backend.devices();
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ(*devices, (std::vector<DeviceInfo>{{"Box", "JACK", 2, 4},
                                               {"Speakers", "JACK", 0, 2},
                                               {"Fancy 96k", "JACK", 2, 0},
                                               {"Monitor of Box", "JACK", 1, 0}}));
  // The first flag is false for Speakers, which has no input, and for the 96 kHz device, which has
  // no usable rate. The monitor has the first flag but not the second.
  EXPECT_EQ(rig.backend.inputs(std::nullopt), (std::vector<InputEntry>{{"Box", true, true},
                                                                        {"Speakers", false, false},
                                                                        {"Fancy 96k", false, false},
                                                                        {"Monitor of Box", true, false}}));

  // A device unplugged between the two reads fails the whole list.
  rig.lib->devices[0].name_reads_left = 1;
  // Unlike the unreadable device above, which is skipped, Box gives its name once and fails on the
  // next read, and that error is returned for the whole call.
  const auto gone = rig.backend.devices();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "device gone");

  rig.lib->enumerate_fails = true;
  EXPECT_FALSE(rig.backend.devices().has_value());
  // inputs() has no way to return an error, so a failed enumeration shows as an empty list, while
  // devices() reports it.
  EXPECT_TRUE(rig.backend.inputs(std::nullopt).empty());
}

// On JACK every client with audio ports reads as a device: the server's own
// hardware, and the clients of other programs (a player, a DAW, this engine's own
// streams). Only the hardware is listed and chosen automatically; a member may
// still name a program's client.
TEST(SystemBackendLists, OtherProgramsAreChosenOnlyByName) {
  ScriptedDevice player = duplex("player");
  player.program = true;
  ScriptedDevice own_output = input_only("tovalune-out", 2);
  own_output.program = true;
  // The player is put first and does both directions, so list order alone would choose it;
  // "system" wins because it is not a program.
  Rig rig({player, duplex("system"), own_output});
  rig.lib->api = "JACK";
  EXPECT_EQ(rig.backend.devices(), (std::vector<DeviceInfo>{{"system", "JACK", 2, 2}}));
  EXPECT_EQ(rig.backend.inputs(std::nullopt), (std::vector<InputEntry>{{"system", true, true}}));

  const auto automatic = rig.backend.open(OpenRequest{});
  ASSERT_TRUE(automatic.has_value()) << automatic.error().full();
  EXPECT_EQ(automatic->input_device_name, "system");
  EXPECT_EQ(automatic->output_device_name, "system");

  OpenRequest named;
  named.input_device = "player";
  const auto chosen = rig.backend.open(named);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().full();
  EXPECT_EQ(chosen->input_device_name, "player");
  // Naming the input is enough: the player also plays, so the output comes from the same client.
  EXPECT_EQ(chosen->output_device_name, "player");

  // With programs alone, nothing is taken on its own.
  Rig programs({player, own_output});
  programs.lib->api = "JACK";
  EXPECT_TRUE(programs.backend.inputs(std::nullopt).empty());
  const auto none = programs.backend.open(OpenRequest{});
  ASSERT_FALSE(none.has_value());
  // The player could play, but without being named it is no candidate, so the open fails just as
  // it does with no output at all.
  EXPECT_EQ(none.error().message, NO_OUTPUT);
}

// JACK's port list read as devices: a client per name before ':', in the order
// of its first port; its output ports record, its input ports play; physical
// ports make it hardware.
TEST(JackDevices, PortsReadAsClients) {
  // JACK names directions from the port's side: an output port is a source of sound, which makes
  // it something to record from, and an input port is something to play to.
  const unsigned long out = JackPortIsOutput, in = JackPortIsInput, hw = JackPortIsPhysical | JackPortIsTerminal;
  // playback_2 stands apart from the other system ports and must still be counted with them. "no
  // colon" yields no device, and "a:b:c" is cut at its first colon, giving the client "a".
  const std::vector<JackPortFacts> ports = {
      {"system:capture_1", out | hw},   {"system:capture_2", out | hw},  {"system:playback_1", in | hw},
      {"tovalune-out:outport 0", out},  {"e2e-tap:in", in},              {"system:playback_2", in | hw},
      {"no colon", out},                {"a:b:c", in},                   {"Brio 8 USB:capture_1", out | hw},
  };
  // The counts are recording channels, then playing channels. "system" has two of each although
  // its ports are not adjacent, and it keeps its first place in the order.
  EXPECT_EQ(jack_devices_of(ports), (std::vector<JackDevice>{{"system", 2, 2, true},
                                                             {"tovalune-out", 1, 0, false},
                                                             {"e2e-tap", 0, 1, false},
                                                             {"a", 0, 1, false},
                                                             {"Brio 8 USB", 1, 0, true}}));
  EXPECT_TRUE(jack_devices_of({}).empty());
}

// Without a bracket pair at the end the whole name comes back, as with "Odd)". Nested brackets
// lose just the outer pair, and an empty pair gives an empty name.
TEST(DeviceNames, BracketedName) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"Speakers", "Speakers"},
      {"Microphone (Brio 8 USB)", "Brio 8 USB"},
      {"Line (Box (Rev 2))", "Box (Rev 2)"},
      {"Odd)", "Odd)"},
      {"()", ""},
      {"麥克風 (錄音盒)", "錄音盒"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bracketed_name(in), out) << in;
}

TEST(DeviceNames, NameWords) {
  using W = std::vector<std::string>;
  // The number and the word "usb" are dropped, since they say little about which device it is.
  EXPECT_EQ(name_words("Brio 8 USB"), W{"brio"});
  // The hyphen separates words. "2i2" stays because it is not purely digits, while "2024" and the
  // general words go.
  EXPECT_EQ(name_words("The Scarlett-2i2 USB Audio Device 2024"), (W{"scarlett", "2i2"}));
  // Lower-casing reaches beyond ASCII, and the two-letter "ab" is dropped; the next line keeps the
  // three-letter "pro".
  EXPECT_EQ(name_words("ÉCOUTE Äpfel ab"), (W{"écoute", "äpfel"}));
  EXPECT_EQ(name_words("錄音介面 Pro"), (W{"錄音介面", "pro"}));
  EXPECT_EQ(name_words(""), W{});
  // Malformed bytes separate words in name_words and pass through lower_case.
  EXPECT_EQ(name_words("Scarlett\xFFSolo\xE7\xB7" "Gen"), (W{"scarlett", "solo", "gen"}));
  // The stray FF byte and the cut-off pair E7 B7 pass unchanged, while C3 89 (É) becomes C3 A9
  // (é). The literal is split before the C because C is a hex digit and would otherwise be read
  // into the escape.
  EXPECT_EQ(lower_case("AB\xFF\xE7\xB7\xC3\x89" "C"), "ab\xFF\xE7\xB7\xC3\xA9" "c");
}

// Equal bracketed names are needed but not sufficient: the second and third outputs have the same
// brackets as the microphones asked about and still give false.
TEST(DeviceNames, SharesHardwareWithOutput) {
  const std::vector<std::string> outs = {"Speakers (Studio Box)", "Speakers (Realtek(R) Audio)", "Out (Zoom Mix)"};
  EXPECT_TRUE(shares_hardware_with_output(outs, "Microphone (Studio Box)"));
  EXPECT_FALSE(shares_hardware_with_output(outs, "Microphone Studio Box"));
  EXPECT_FALSE(shares_hardware_with_output(outs, "Microphone (Realtek(R) Audio)"));
  EXPECT_FALSE(shares_hardware_with_output(outs, "Mic (Zoom Mix)"));
  EXPECT_FALSE(shares_hardware_with_output({}, "Microphone (Studio Box)"));
  EXPECT_FALSE(shares_hardware_with_output(outs, "Microphone (Other Box)"));
}

TEST(DeviceNames, VirtualDevices) {
  // The list mixes matching by content and by whole name, so the names below are the counterpart
  // that guards against matching too much.
  for (const char* n : {"Zoom Audio", "BlackHole 2ch", "Monitor of Built-in Audio Analog Stereo", "Null Output",
                        "default", "pulse", "pipewire", "dmix"}) {
    EXPECT_TRUE(is_virtual_device(n)) << n;
  }
  // "Default Card" contains "default" and the last name is the monitor's name without "Monitor
  // of"; both must stay real devices, or the automatic choice would pass over them.
  for (const char* n : {"hw:HDA Intel PCH,0", "Default Card", "Built-in Audio Analog Stereo"}) {
    EXPECT_FALSE(is_virtual_device(n)) << n;
  }
}

}  // namespace
}  // namespace device_choice_tests
}  // namespace tova
