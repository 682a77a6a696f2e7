// The engine command line: every value through our strict parsers (never CLI11's
// own integer conversion), the fixed refusal texts, help as an ending of the
// parse, and the argument list engine start builds from settings.json, with
// names that look like options.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "engine/src/cli/command_line.h"
#include "engine/src/settings/settings.h"

namespace tova {
namespace {

// What a bare `client` runs with, spelled out here rather than taken from the
// structs' initialisers, so a changed initialiser shows up.
Client default_client() {
  // The table test compares whole Client values against this one, so a field added to Client needs
  // its expected default here too.
  Client c;
  c.audio.device.reset();
  c.audio.output_device.reset();
  c.audio.input.reset();
  // The help test looks for this default as "=64" in the rendered text, so changing it means
  // changing that check as well.
  c.audio.buffer = 64;
  c.audio.rate.reset();
  // This is also what `--audio-backend rtaudio` must yield, which is why that row of the table
  // expects no change from the default.
  c.audio.audio_backend = BackendKind::system;
  c.audio.audio_system.reset();
  c.room.reset();
  c.name.reset();
  c.look.reset();
  c.loopback = false;
  c.jitter.initial_ms = 10.0;
  c.jitter.quantile = 0.999;
  c.jitter.max_ms = 25.0;
  c.jitter.fixed = false;
  c.jitter.conceal = ConcealMode::decay;
  c.jitter.test_glitch_s.reset();
  c.jitter.codec = Codec::OpusCustom;
  c.jitter.hear_self = false;
  c.jitter.others_db = 0.0f;
  c.jitter.input_file.reset();
  return c;
}

// Puts the program name and the subcommand in front, since parse_cli is given the full argument
// list with the program name as element 0. A row of the table then holds just the options under
// test.
std::vector<std::string> client_args(std::vector<std::string> options) {
  std::vector<std::string> args{"tovalune-engine", "client"};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

// Asks parse_room_code itself for its refusal, so the command line error is checked to carry the
// room parser's own text without a second copy of the wording here. If the code were accepted, the
// placeholder is returned and the row would search the error for that instead.
std::string room_error(const char* text) {
  auto code = parse_room_code(text);
  return code ? std::string("(a valid code)") : code.error().message;
}

// One row of the table. Whether `expect` is set decides the branch: a callable means the parse
// must succeed, nullptr means it must fail and `error_has` applies.
struct ClientCase {
  const char* what;
  std::vector<std::string> options;  // after "tovalune-engine client"
  // Turns the default Client into the expected one; empty when the parse must fail.
  std::function<void(Client&)> expect;
  // Each piece is searched for separately, so their order in the message does not matter. The list
  // is not looked at when the parse is expected to succeed.
  std::vector<std::string> error_has;  // pieces of the error text
};

// Runs each row through parse_cli and compares either the complete Client or the error text. A
// success row describes only its difference from the defaults, so an option that also disturbs
// another compared field fails its row.
TEST(CommandLine, ClientOptionsTable) {
  // Returns its argument unchanged; it just labels the brace list in a row as the pieces of a
  // refusal.
  const auto refused = [](std::vector<std::string> has) { return has; };
  // Numeric rows sit in pairs around a limit: 4294967295 (2^32 - 1) fits --buffer and 4294967296
  // does not, and --input does the same at 2^64 - 1. Parsing checks form and width, not sense, so
  // a buffer of 0 and an infinite --max-ms are accepted. A leading minus depends on the option:
  // --others-db takes -6 as its value, while --max-ms and --rate must refuse it as an option name.
  const std::vector<ClientCase> cases = {
      {"bare client: every default", {}, [](Client&) {}, {}},
      {"opus", {"--codec", "opus"}, [](Client&) {}, {}},
      {"pcm", {"--codec", "pcm"}, [](Client& c) { c.jitter.codec = Codec::Pcm16; }, {}},
      {"OPUS is not opus", {"--codec", "OPUS"}, nullptr, refused({"--codec", "只能是 opus 或 pcm"})},
      {"Decay names the values", {"--conceal", "Decay"}, nullptr, refused({"--conceal", "{zero,decay,pitch}"})},
      {"pitch", {"--conceal", "pitch"}, [](Client& c) { c.jitter.conceal = ConcealMode::pitch; }, {}},
      {"zero", {"--conceal", "zero"}, [](Client& c) { c.jitter.conceal = ConcealMode::zero; }, {}},
      {"others-db takes a negative number", {"--others-db", "-6"}, [](Client& c) { c.jitter.others_db = -6.0f; }, {}},
      {"max-ms -5 reads as an option", {"--max-ms", "-5"}, nullptr, refused({"--max-ms", "-5", "option name"})},
      {"initial-ms +-5", {"--initial-ms", "+-5"}, nullptr, refused({"--initial-ms", "+-5"})},
      {"initial-ms +5", {"--initial-ms", "+5"}, [](Client& c) { c.jitter.initial_ms = 5.0; }, {}},
      {"quantile with an exponent", {"--quantile", "9.9e-1"}, [](Client& c) { c.jitter.quantile = 0.99; }, {}},
      {"max-ms INF", {"--max-ms", "INF"},
       [](Client& c) { c.jitter.max_ms = std::numeric_limits<double>::infinity(); }, {}},
      {"test-glitch", {"--test-glitch", "2.5"}, [](Client& c) { c.jitter.test_glitch_s = 2.5; }, {}},
      {"buffer beyond 32 bits", {"--buffer", "4294967296"}, nullptr, refused({"--buffer", "4294967296"})},
      {"buffer at 32 bits", {"--buffer", "4294967295"}, [](Client& c) { c.audio.buffer = 4294967295u; }, {}},
      {"buffer 0", {"--buffer", "0"}, [](Client& c) { c.audio.buffer = 0; }, {}},
      {"buffer 010 is decimal", {"--buffer", "010"}, [](Client& c) { c.audio.buffer = 10; }, {}},
      {"buffer 0x40 is not a number", {"--buffer", "0x40"}, nullptr, refused({"--buffer", "0x40"})},
      {"buffer +32", {"--buffer", "+32"}, [](Client& c) { c.audio.buffer = 32; }, {}},
      {"buffer empty", {"--buffer", ""}, nullptr, refused({"--buffer"})},
      {"buffer with a blank", {"--buffer", " 32"}, nullptr, refused({"--buffer"})},
      {"rate", {"--rate", "44100"}, [](Client& c) { c.audio.rate = 44100; }, {}},
      {"rate -1", {"--rate", "-1"}, nullptr, refused({"--rate", "option name"})},
      {"input 0", {"--input", "0"}, [](Client& c) { c.audio.input = 0; }, {}},
      {"input -1 is not 2^64 - 1", {"--input", "-1"}, nullptr, refused({"--input", "-1"})},
      {"input at 64 bits", {"--input", "18446744073709551615"},
       [](Client& c) { c.audio.input = std::numeric_limits<std::uint64_t>::max(); }, {}},
      {"input beyond 64 bits", {"--input", "18446744073709551616"}, nullptr, refused({"--input"})},
      {"a short room code", {"--room", "abc"}, nullptr, refused({"--room", room_error("abc")})},
      {"a room code typed in lower case with blanks", {"--room", " abc234 "},
       [](Client& c) { c.room = parse_room_code("ABC234").value(); }, {}},
      {"audio-backend null", {"--audio-backend", "null"}, [](Client& c) { c.audio.audio_backend = BackendKind::null; }, {}},
      {"audio-backend rtaudio", {"--audio-backend", "rtaudio"}, [](Client&) {}, {}},
      {"audio-backend NULL", {"--audio-backend", "NULL"}, nullptr, refused({"只能是 rtaudio 或 null"})},
      {"audio-system asio", {"--audio-system", "asio"}, [](Client& c) { c.audio.audio_system = AudioSystem::asio; }, {}},
      {"audio-system wasapi", {"--audio-system", "wasapi"},
       [](Client& c) { c.audio.audio_system = AudioSystem::wasapi; }, {}},
      {"audio-system ASIO names the values", {"--audio-system", "ASIO"}, nullptr, refused({"{asio,wasapi}"})},
      {"text options take what begins with -",
       {"--device", "-USB-", "--output-device", "--", "--name", "--help", "--look", "-h", "--input-file", "-x.wav"},
       [](Client& c) {
         // Each text option takes the very next argument as its value, even when that is "--" or
         // "--help". Were "--help" read as an option here, the parse would end in help and the row
         // would fail.
         c.audio.device = "-USB-";
         c.audio.output_device = "--";
         c.name = "--help";
         c.look = "-h";
         c.jitter.input_file = "-x.wav";
       },
       {}},
      {"an empty name", {"--name", ""}, [](Client& c) { c.name = ""; }, {}},
      {"flags", {"--loopback", "--fixed", "--hear-self"},
       [](Client& c) {
         // Flags are set by being present; the row after this one checks that the form with
         // "=false" is refused.
         c.loopback = true;
         c.jitter.fixed = true;
         c.jitter.hear_self = true;
       },
       {}},
      {"a flag takes no value", {"--loopback=false"}, nullptr, refused({"loopback"})},
      {"a value given twice", {"--buffer", "32", "--buffer", "64"}, nullptr, refused({"--buffer"})},
      {"a missing value", {"--buffer"}, nullptr, refused({"--buffer", "BUFFER"})},
      {"an option of no subcommand", {"--room-code", "ABC234"}, nullptr, refused({"--room-code"})},
      {"no short names", {"-b", "32"}, nullptr, refused({"-b"})},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so the trace is what tells which row failed. A
    // failing ASSERT leaves the whole test, and the rows after it do not run.
    SCOPED_TRACE(c.what);
    const auto cli = parse_cli(client_args(c.options));
    // A std::function made from nullptr tests false, which sends the refusal rows to the else
    // branch.
    if (c.expect) {
      ASSERT_TRUE(cli.has_value()) << cli.error().message;
      // The result is unwrapped in layers: the parse result, the optional mode, then the variant.
      // Each ASSERT guards the dereference that follows it.
      ASSERT_TRUE(cli->mode.has_value());
      ASSERT_TRUE(std::holds_alternative<Client>(*cli->mode));
      Client expected = default_client();
      // Starts from a fresh default for each row, so changes made by one row cannot leak into the
      // next.
      c.expect(expected);
      EXPECT_EQ(std::get<Client>(*cli->mode), expected);
    } else {
      ASSERT_FALSE(cli.has_value());
      for (const auto& piece : c.error_has) EXPECT_NE(cli.error().message.find(piece), std::string::npos) << piece;
      // Rendered against the definition: the usage line of `client`.
      EXPECT_NE(cli.error().message.find("Usage: tovalune-engine client"), std::string::npos) << cli.error().message;
    }
  }
}

// Covers what lies around the client options: the other subcommand, no subcommand, wrong
// combinations, and the routes to help. Help comes back through the error side of the result, so
// these checks expect has_value() to be false.
TEST(CommandLine, SubcommandsAndHelp) {
  const auto devices = parse_cli({"tovalune-engine", "devices"});
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
  ASSERT_TRUE(devices->mode.has_value());
  EXPECT_TRUE(std::holds_alternative<Devices>(*devices->mode));

  // No subcommand parses, yet reads as nothing to run.
  auto bare = parse_command_line({"tovalune-engine"});
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  // The first star unwraps the parse result and the second reaches the parsed app that read_cli
  // takes. Parsing and reading are separate steps here, and the missing subcommand is reported by
  // the second.
  const auto read = read_cli(**bare);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "a subcommand is required but one was not provided");

  // Refused in turn: two subcommands at once, a client option given to `devices`, and a subcommand
  // that does not exist.
  EXPECT_FALSE(parse_cli({"tovalune-engine", "devices", "client"}).has_value());
  EXPECT_FALSE(parse_cli({"tovalune-engine", "devices", "--buffer", "64"}).has_value());
  EXPECT_FALSE(parse_cli({"tovalune-engine", "serve"}).has_value());

  // Help ends the parse with the rendered help as its text.
  const auto client_help = parse_cli({"tovalune-engine", "client", "--help"});
  ASSERT_FALSE(client_help.has_value());
  const std::string& text = client_help.error().message;
  EXPECT_NE(text.find("Usage: tovalune-engine client"), std::string::npos) << text;
  for (const char* shown : {"--device", "--output-device", "--input", "--buffer", "--rate", "--audio-system",
                            "--room", "--name", "--look", "--loopback", "--initial-ms", "--quantile", "--max-ms",
                            "--fixed", "--conceal", "--test-glitch", "--codec", "--hear-self", "--others-db",
                            "--input-file"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown;
  }
  // --audio-backend is accepted by the parser, as the table shows, but must stay out of the help
  // text.
  EXPECT_EQ(text.find("--audio-backend"), std::string::npos) << text;
  // "-h," is how a short alias would be listed in front of --help; there must be none.
  EXPECT_EQ(text.find("-h,"), std::string::npos) << text;
  // Help order: the device options, the room options, the jitter options.
  EXPECT_LT(text.find("--device"), text.find("--room"));
  // find gives the first occurrence, or npos, the largest value, when there is none. A missing
  // right-hand name would therefore pass these comparisons, but the loop above has already checked
  // that those names are present.
  EXPECT_LT(text.find("--loopback"), text.find("--initial-ms"));
  EXPECT_LT(text.find("--hear-self"), text.find("--input-file"));
  // Defaults shown; the conceal and audio-system values listed, the codec's not.
  EXPECT_NE(text.find("=64"), std::string::npos);
  EXPECT_NE(text.find("=0.999"), std::string::npos);
  EXPECT_NE(text.find("{zero,decay,pitch}"), std::string::npos);
  EXPECT_NE(text.find("{asio,wasapi}"), std::string::npos);
  EXPECT_EQ(text.find("{opus,pcm}"), std::string::npos);
  EXPECT_NE(text.find("房間的邀請碼(6 個字元;先在 App 開房)"), std::string::npos);

  const auto help_client = parse_cli({"tovalune-engine", "help", "client"});
  ASSERT_FALSE(help_client.has_value());
  // `help client` and `client --help` must give identical text, so a difference between the two
  // routes shows up here.
  EXPECT_EQ(help_client.error().message, text);

  for (const auto& args : {std::vector<std::string>{"tovalune-engine", "help"},
                           std::vector<std::string>{"tovalune-engine", "--help"}}) {
    const auto top = parse_cli(args);
    ASSERT_FALSE(top.has_value());
    const std::string& t = top.error().message;
    EXPECT_NE(t.find("Tova Lune 音訊引擎"), std::string::npos) << t;
    EXPECT_NE(t.find("列出所有音訊裝置,查 --device 要填什麼"), std::string::npos) << t;
    EXPECT_LT(t.find("devices"), t.find("client"));
    // The search for "help" starts at the position of "client", so an earlier "help" in the text
    // does not count.
    EXPECT_LT(t.find("client"), t.find("help", t.find("client")));
  }

  const auto unknown = parse_cli({"tovalune-engine", "help", "serve"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message.find("unrecognized subcommand 'serve'"), std::string::npos);
}

// A definition that lacks an option the reading needs: the fixed English text
// of a missing required argument, naming the field.
TEST(CommandLine, ReadingAFieldWithoutValue) {
  // Built by hand with a `client` subcommand that has no options, so the parse succeeds and the
  // failure can come only from read_cli.
  CLI::App app("test", "tovalune-engine");
  app.add_subcommand("client", "");
  // This CLI11 overload takes the arguments without the program name and in reverse order. With a
  // single element the order makes no difference; a second argument would have to go in front.
  std::vector<std::string> args{"client"};
  app.parse(args);
  const auto read = read_cli(app);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "the following required argument was not provided: buffer");
}

// Calls the two number parsers directly, without CLI11, so their accepted forms are fixed apart
// from any option.
TEST(CommandLine, StrictNumbers) {
  // `max` is inclusive, and an empty `value` means the text must be refused.
  struct UnsignedCase {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  const std::uint64_t u32 = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  // One leading plus is allowed, a minus is not, even for "-0". Leading zeros stay decimal, so
  // "007" is 7. 18446744073709551616 is 2^64 and must be refused, not wrapped round to 0. The last
  // row is a digit outside ASCII, which does not count as a digit here.
  for (const auto& c : std::vector<UnsignedCase>{
           {"0", u32, 0},        {"+0", u32, 0},          {"007", u32, 7},
           {"4294967295", u32, u32}, {"4294967296", u32, {}}, {"18446744073709551615", u64, u64},
           {"18446744073709551616", u64, {}}, {"99999999999999999999999", u64, {}},
           {"", u32, {}},        {"+", u32, {}},          {"++1", u32, {}},
           {"-0", u32, {}},      {"0x40", u32, {}},       {"1e3", u32, {}},
           {"1 ", u32, {}},      {" 1", u32, {}},         {"1.0", u32, {}},
           {"٣", u32, {}}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_unsigned_text(c.text, c.max), c.value);
  }

  const double inf = std::numeric_limits<double>::infinity();
  struct FloatCase {
    const char* text;
    std::optional<double> value;
  };
  // Values out of range are not refused: too large becomes infinity and too small becomes zero,
  // each keeping its sign. "-0.0000001e-400" is -1e-407, far below the smallest double, and gives
  // -0.0. A zero mantissa stays zero whatever the exponent, and an exponent too long for an
  // integer type still gives infinity.
  for (const auto& c : std::vector<FloatCase>{
           {"10", 10.0},       {"+10", 10.0},      {"-6", -6.0},      {".5", 0.5},       {"5.", 5.0},
           {"1e3", 1000.0},    {"1E-3", 0.001},    {"inf", inf},      {"+Infinity", inf}, {"-INF", -inf},
           {"1e999", inf},     {"-1e999", -inf},   {"123456e99999999999999999999", inf},
           {"1e-999", 0.0},    {"-0.0000001e-400", -0.0}, {"0.000e999999", 0.0},
           {"", {}},           {"+", {}},          {"+-5", {}},       {"++5", {}},       {"-+5", {}},
           {"1e", {}},         {"0x10", {}},       {"1,5", {}},       {" 1", {}},        {"1 ", {}},
           {"infinit", {}},    {"e5", {}}}) {
    SCOPED_TRACE(c.text);
    const auto v = parse_float_text(c.text);
    // Must be an ASSERT: it ensures that when `v` holds a value the expected one does too, so both
    // can be dereferenced below.
    ASSERT_EQ(v.has_value(), c.value.has_value());
    if (v) {
      EXPECT_EQ(*v, *c.value);
      // 0.0 and -0.0 compare equal, so the sign needs its own check.
      EXPECT_EQ(std::signbit(*v), std::signbit(*c.value));
    }
  }
  // NaN is unequal to itself and would fail the EXPECT_EQ in the loop, so it is tested apart with
  // isnan.
  const auto nan = parse_float_text("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

// Checks both halves of the route from settings: the exact argument list that is built, and the
// Client that comes out when those settings are turned into one.
TEST(CommandLine, SettingsArgumentList) {
  const Settings defaults = Settings::defaults();
  // With default settings just the name is passed on; the other options are left out, so the
  // client's own defaults apply to them.
  EXPECT_EQ(settings_command_line(defaults),
            (std::vector<std::string>{"tovalune-engine", "client", "--name", defaults.name}));

  Settings full;
  full.name = "小梅";
  full.look = "h=spiky,hc=green";
  full.audio_system = "wasapi";
  full.output_device = "Built-in Output";
  full.device = "USB Audio CODEC";
  // The order is fixed by settings_command_line, not by the order of the assignments above, and
  // the comparison is exact. Values with blanks stay single elements, with no quoting added.
  EXPECT_EQ(settings_command_line(full),
            (std::vector<std::string>{"tovalune-engine", "client", "--name", "小梅", "--device", "USB Audio CODEC",
                                      "--output-device", "Built-in Output", "--audio-system", "wasapi", "--look",
                                      "h=spiky,hc=green"}));
  const auto client = client_from_settings(full);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  Client expected = default_client();
  expected.name = "小梅";
  expected.look = "h=spiky,hc=green";
  expected.audio.audio_system = AudioSystem::wasapi;
  expected.audio.output_device = "Built-in Output";
  expected.audio.device = "USB Audio CODEC";
  EXPECT_EQ(*client, expected);
}

// Names are free text, so each must arrive unchanged as the value of --name. The list mixes option
// names, subcommand names, an empty string, a newline and bracket forms that CLI11 can read as
// lists.
TEST(CommandLine, SettingsWhateverNameTheMemberChose) {
  for (const char* name : {"-DJ-", "--help", "", "help", "devices", "--name", "--audio-backend", "-", "名字 with blanks",
                           "[a,b]", "{}", "%%", "\"quoted\"", "--", "a=b", "\n"}) {
    SCOPED_TRACE(name);
    Settings s;
    s.name = name;
    // The hardest value for --device: the name of another option. The expected Client leaves
    // output_device unset, so reading this as an option would be noticed.
    s.device = "--output-device";
    s.look = "--help";
    const auto client = client_from_settings(s);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    Client expected = default_client();
    // For the empty string this is a present but empty name, which differs from the unset name of
    // the default Client.
    expected.name = name;
    expected.audio.device = "--output-device";
    expected.look = "--help";
    EXPECT_EQ(*client, expected);
  }
}

TEST(CommandLine, SettingsThatDoNotParse) {
  Settings s;
  s.name = "Mei";
  // Settings holds the audio system as plain text, so an unsupported value can be stored. It is
  // refused when the Client is made, with the same list of allowed values as on the command line.
  s.audio_system = "coreaudio";
  const auto client = client_from_settings(s);
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().message.find("--audio-system"), std::string::npos) << client.error().message;
  EXPECT_NE(client.error().message.find("{asio,wasapi}"), std::string::npos) << client.error().message;
}

}  // namespace
}  // namespace tova
