#include "engine/src/cli/command_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>

#include <CLI/CLI.hpp>

#include "engine/src/settings/settings.h"

namespace tova {
namespace {

constexpr const char* PROGRAM = "tovalune-engine";
constexpr const char* CLIENT = "client";
constexpr const char* DEVICES = "devices";
constexpr const char* HELP = "help";

// How an option's text becomes its field.
enum class Kind : std::uint8_t {
  flag,
  text,           // taken unchanged, whatever it begins with
  word,           // --input: the machine word
  u32,            // --buffer, --rate
  number,         // a float; a value beginning with "-" reads as an option name
  signed_number,  // --others-db, the one float that takes a negative value
  room,
  conceal,
  codec,
  backend,
  audio_system,
};

struct OptionSpec {
  const char* name;        // the long name, "--" included
  const char* value_name;  // shown in help and in CLI11's "missing" error
  Kind kind;
  const char* default_text;  // nullptr: none (the field stays absent, or false for a flag)
  const char* help;
};

// The options of `client`, in the order help lists them: the device options, the
// room options, then the jitter and test options.
constexpr OptionSpec CLIENT_OPTIONS[] = {
    {"--device", "DEVICE", Kind::text, nullptr,
     "輸入裝置名稱(包含這段文字即可);不指定就挑第一個同時有輸入和輸出的裝置"},
    {"--output-device", "OUTPUT_DEVICE", Kind::text, nullptr,
     "輸出裝置名稱。不指定時:輸入裝置有輸出就用同一個(例如錄音介面), "
     "沒有的話用系統預設輸出(例如用 MacBook 內建麥克風時,聲音從系統選的耳機出來)"},
    {"--input", "INPUT", Kind::word, nullptr,
     "用第幾個輸入(從 1 開始)。不填:client 會請你彈一下,自動找出樂器插在哪一軌"},
    {"--buffer", "BUFFER", Kind::u32, "64", "介面的 buffer 大小(frames)。48 kHz 下 32 = 0.67 ms、64 = 1.33 ms"},
    {"--rate", "RATE", Kind::u32, nullptr,
     "測試用:強制用這個取樣率開裝置(裝置要支援;例如 44100 測 44.1 kHz 的轉換)。"
     "不填:能用 48 kHz 就用,不行才用 44.1 kHz"},
    {"--audio-backend", "AUDIO_BACKEND", Kind::backend, "rtaudio",
     "音訊後端:rtaudio = 真的音訊裝置;null = 完全不開裝置(測試用、沒有音訊裝置的機器)"},
    {"--audio-system", "AUDIO_SYSTEM", Kind::audio_system, nullptr,
     "Windows 用哪一套音訊系統:asio 或 wasapi。不填 = 自動(有錄音介面自己的 ASIO 驅動就用 ASIO); "
     "錄音介面設定選了哪個裝置就記哪一套(#145)。macOS 不看"},
    {"--room", "ROOM", Kind::room, nullptr, "房間的邀請碼(6 個字元;先在 App 開房)"},
    {"--name", "NAME", Kind::text, nullptr, "你的名字,顯示在房間成員裡。不填就用電腦的使用者名稱"},
    {"--look", "LOOK", Kind::text, nullptr,
     "角色外觀(像素頁面的衣櫃設定,例如 h=spiky,hc=green);頁面打開後會自己更新"},
    {"--loopback", "LOOPBACK", Kind::flag, nullptr,
     "不經過伺服器,封包直接送給自己(診斷用:排除伺服器程式的影響)"},
    {"--initial-ms", "INITIAL_MS", Kind::number, "10", "一開始(還沒有統計資料時)排多少,毫秒"},
    {"--quantile", "QUANTILE", Kind::number, "0.999",
     "用晚到分布的哪個百分位決定排隊量。每秒 750 包,p99 = 每秒容許 7 包晚到 → 每分鐘斷十幾次; "
     "耳朵在乎的是每分鐘幾次,所以用 p99.9"},
    {"--max-ms", "MAX_MS", Kind::number, "25",
     "排隊量上限,毫秒;更大的尖峰就接受斷一下。 "
     "排隊量是每位樂手各自自動調的:網路穩的人維持幾 ms,只有網路抖的人才會排到這麼多(晚一點,但不一直斷)。 "
     "原本 10 ms,實測 Wi-Fi 抖動大的人每秒斷好幾次;大家頭上 20 ms 以內都很順,所以放寬到 25"},
    {"--fixed", "FIXED", Kind::flag, nullptr, "排隊量固定在 --initial-ms,不自動調整(A/B 對照用)"},
    {"--conceal", "CONCEAL", Kind::conceal, "decay",
     "斷音補償:decay 衰減、pitch 重複最後一個週期(實測在真實貝斯上有「dd」聲,待查)、zero 補 0"},
    {"--test-glitch", "TEST_GLITCH", Kind::number, nullptr,
     "測試用:每隔幾秒故意丟掉 25 ms 的封包,製造固定的斷音來比較補償方式"},
    {"--codec", "CODEC", Kind::codec, "opus",
     "送出的編碼:opus = 96 kbps 壓縮(只在 --buffer 64 時;其他包長照舊不壓縮)、pcm = 不壓縮(looptest 對照用)"},
    {"--hear-self", "HEAR_SELF", Kind::flag, nullptr,
     "也播出繞伺服器回來的自己(量 looptest 用;平常用介面直接監聽自己)"},
    {"--others-db", "OTHERS_DB", Kind::signed_number, "0",
     "其他人(樂手、節拍器)的音量,dB。例如 6 = 大約兩倍大聲;自己的直接監聽不受影響"},
    {"--input-file", "INPUT_FILE", Kind::text, nullptr,
     "測試用:拿音檔(wav、mp3…)當樂器的輸入一直重播,取代錄音介面收到的聲音(假人陪測、立體聲測試)。 "
     "雙聲道檔 → 輸入第 1、2 軌(裝置要有 2 軌以上輸入,例如 ZoomAudioDevice);錄音介面照常開,只借它的節奏"},
};

constexpr std::string_view CONCEAL_WORDS[] = {"zero", "decay", "pitch"};
constexpr std::string_view AUDIO_SYSTEM_WORDS[] = {"asio", "wasapi"};

// Rule of the numeric options: a value that begins with "-" is an option name
// that took a value's place, never a negative number (--others-db excepted).
std::string option_name_as_value(const std::string& text) {
  return text + " begins with '-' and reads as an option name; only --others-db takes a negative number";
}

// "{a,b,c}", as help and CLI11's own membership error write a list of words.
std::string word_list_description(std::span<const std::string_view> words) {
  std::string out = "{";
  for (const auto w : words) {
    if (out.size() > 1) out += ",";
    out += w;
  }
  return out + "}";
}

// Words compared exactly, case included; the error lists them unless `reason`
// is given.
std::string check_word(const std::string& text, std::span<const std::string_view> words, const char* reason) {
  if (std::find(words.begin(), words.end(), text) != words.end()) return {};
  if (reason != nullptr) return reason;
  return text + " not in " + word_list_description(words);
}

constexpr std::string_view CODEC_WORDS[] = {"opus", "pcm"};
constexpr std::string_view BACKEND_WORDS[] = {SYSTEM_BACKEND_WORD, "null"};

// The option's check: the empty text when `text` converts, else the reason.
std::string check_value(Kind kind, const std::string& text) {
  const bool unsigned_number = kind == Kind::word || kind == Kind::u32 || kind == Kind::number;
  if (unsigned_number && text.starts_with('-')) return option_name_as_value(text);
  switch (kind) {
    case Kind::flag:
    case Kind::text:
      return {};
    case Kind::word:
      if (parse_unsigned_text(text, std::numeric_limits<std::uint64_t>::max())) return {};
      return text + " is not a whole number from 0 to " + std::to_string(std::numeric_limits<std::uint64_t>::max());
    case Kind::u32:
      if (parse_unsigned_text(text, std::numeric_limits<std::uint32_t>::max())) return {};
      return text + " is not a whole number from 0 to " + std::to_string(std::numeric_limits<std::uint32_t>::max());
    case Kind::number:
    case Kind::signed_number:
      if (parse_float_text(text)) return {};
      return text + " is not a number";
    case Kind::room: {
      auto code = parse_room_code(text);
      return code ? std::string() : code.error().message;
    }
    case Kind::conceal:
      return check_word(text, CONCEAL_WORDS, nullptr);
    case Kind::audio_system:
      return check_word(text, AUDIO_SYSTEM_WORDS, nullptr);
    case Kind::codec:
      return check_word(text, CODEC_WORDS, "只能是 opus 或 pcm");
    case Kind::backend:
      return check_word(text, BACKEND_WORDS, "只能是 rtaudio 或 null");
  }
  return {};
}

// A validator that leaves the text as it is; help shows `description` (the word
// lists of --conceal and --audio-system, nothing for the others).
CLI::Validator checker(Kind kind, std::string description) {
  return CLI::Validator([kind](std::string& text) { return check_value(kind, text); }, std::move(description));
}

void add_option(CLI::App& app, const OptionSpec& spec) {
  if (spec.kind == Kind::flag) {
    // "--loopback=false" would otherwise count as given, so as true.
    app.add_flag(spec.name)->description(spec.help)->disable_flag_override();
    return;
  }
  std::string described;
  if (spec.kind == Kind::conceal) described = word_list_description(CONCEAL_WORDS);
  if (spec.kind == Kind::audio_system) described = word_list_description(AUDIO_SYSTEM_WORDS);
  // Unbound: CLI11 keeps the text, read_cli converts it. The checks run at parse
  // time so that a bad value is a parse error naming the option.
  CLI::Option* option = app.add_option(spec.name, spec.help)->type_name(spec.value_name);
  option->check(checker(spec.kind, std::move(described)));
  if (spec.default_text != nullptr) option->default_str(spec.default_text);
  if (spec.kind == Kind::backend) option->group("");  // accepted, never shown
}

// The deepest subcommand the parse selected, with its full name for usage lines.
std::pair<const CLI::App*, std::string> selected(const CLI::App& app) {
  const CLI::App* at = &app;
  std::string name = PROGRAM;
  for (;;) {
    const auto subs = at->get_subcommands();
    if (subs.empty()) return {at, name};
    at = subs.front();
    name += " " + at->get_name();
  }
}

// CLI11 ends its help with blank lines; an error text ends with its last line.
std::string without_final_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Error parser_error(const CLI::App& app, const std::string& reason) {
  const auto [at, name] = selected(app);
  return Error(reason + "\n\n" + without_final_newlines(CLI::Formatter().make_usage(at, name)));
}

// Help asked for with `help [SUBCOMMAND]`: the rendered help, or the error for a
// subcommand that does not exist.
Error help_subcommand(const CLI::App& app, const CLI::App& help) {
  const auto& named = help.get_option("SUBCOMMAND")->results();
  if (named.empty()) {
    return Error(without_final_newlines(app.get_formatter()->make_help(&app, PROGRAM, CLI::AppFormatMode::Normal)));
  }
  const std::string& wanted = named.front();
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == wanted) return Error(without_final_newlines(sub->help(PROGRAM)));
  }
  return parser_error(app, "unrecognized subcommand '" + wanted + "'");
}

// Reads the options of a parsed `client`, each option's given text or default.
class ClientReader {
 public:
  explicit ClientReader(const CLI::App& client) : client_(client) {}

  // The given text, else the default text; none when neither.
  std::optional<std::string> text(const char* name) const {
    const CLI::Option* option = client_.get_option_no_throw(name);
    if (option == nullptr) return std::nullopt;
    if (option->count() > 0) return option->results().front();
    if (!option->get_default_str().empty()) return option->get_default_str();
    return std::nullopt;
  }
  // A flag is false when not given, but must be defined.
  Result<bool> flag(const char* name, const char* field) const {
    const CLI::Option* option = client_.get_option_no_throw(name);
    if (option == nullptr) return fail(std::string("the following required argument was not provided: ") + field);
    return option->count() > 0;
  }

  // A value the definition always supplies.
  Result<std::string> required(const char* name, const char* field) const {
    auto t = text(name);
    if (!t) return fail(std::string("the following required argument was not provided: ") + field);
    return std::move(*t);
  }

  // Converts `text` with `convert`; a failure (a default the checks would
  // refuse) reads as the check's reason.
  template <class T, class F>
  static Result<T> convert(const char* name, Kind kind, const std::string& text, F convert) {
    if (auto value = convert(text)) return T(*value);
    return fail(std::string(name) + ": " + check_value(kind, text));
  }

 private:
  const CLI::App& client_;
};

Result<AudioArgs> read_audio(const ClientReader& r) {
  AudioArgs a;
  a.device = r.text("--device");
  a.output_device = r.text("--output-device");
  if (auto t = r.text("--input")) {
    auto v = ClientReader::convert<std::uint64_t>("--input", Kind::word, *t, [](const std::string& s) {
      return parse_unsigned_text(s, std::numeric_limits<std::uint64_t>::max());
    });
    if (!v) return tl::unexpected(v.error());
    a.input = *v;
  }
  const auto u32 = [](const std::string& s) {
    return parse_unsigned_text(s, std::numeric_limits<std::uint32_t>::max());
  };
  auto buffer_text = r.required("--buffer", "buffer");
  if (!buffer_text) return tl::unexpected(buffer_text.error());
  auto buffer = ClientReader::convert<std::uint32_t>("--buffer", Kind::u32, *buffer_text, u32);
  if (!buffer) return tl::unexpected(buffer.error());
  a.buffer = *buffer;
  if (auto t = r.text("--rate")) {
    auto v = ClientReader::convert<std::uint32_t>("--rate", Kind::u32, *t, u32);
    if (!v) return tl::unexpected(v.error());
    a.rate = *v;
  }
  auto backend = r.required("--audio-backend", "audio_backend");
  if (!backend) return tl::unexpected(backend.error());
  if (*backend == SYSTEM_BACKEND_WORD) {
    a.audio_backend = BackendKind::system;
  } else if (*backend == "null") {
    a.audio_backend = BackendKind::null;
  } else {
    return fail("--audio-backend: " + check_value(Kind::backend, *backend));
  }
  if (auto t = r.text("--audio-system")) {
    if (*t == "asio") {
      a.audio_system = AudioSystem::asio;
    } else if (*t == "wasapi") {
      a.audio_system = AudioSystem::wasapi;
    } else {
      return fail("--audio-system: " + check_value(Kind::audio_system, *t));
    }
  }
  return a;
}

Result<double> read_number(const ClientReader& r, const char* name, const char* field, Kind kind) {
  auto t = r.required(name, field);
  if (!t) return tl::unexpected(t.error());
  return ClientReader::convert<double>(name, kind, *t, [](const std::string& s) { return parse_float_text(s); });
}

Result<JitterArgs> read_jitter(const ClientReader& r) {
  JitterArgs j;
  for (const auto& [name, field, target] : {std::tuple{"--initial-ms", "initial_ms", &j.initial_ms},
                                            std::tuple{"--quantile", "quantile", &j.quantile},
                                            std::tuple{"--max-ms", "max_ms", &j.max_ms}}) {
    auto v = read_number(r, name, field, Kind::number);
    if (!v) return tl::unexpected(v.error());
    *target = *v;
  }
  auto fixed = r.flag("--fixed", "fixed");
  if (!fixed) return tl::unexpected(fixed.error());
  j.fixed = *fixed;
  auto conceal = r.required("--conceal", "conceal");
  if (!conceal) return tl::unexpected(conceal.error());
  const auto mode = conceal_mode_from_name(*conceal);
  if (!mode) return fail("--conceal: " + check_value(Kind::conceal, *conceal));
  j.conceal = *mode;
  if (r.text("--test-glitch")) {
    auto v = read_number(r, "--test-glitch", "test_glitch", Kind::number);
    if (!v) return tl::unexpected(v.error());
    j.test_glitch_s = *v;
  }
  auto codec = r.required("--codec", "codec");
  if (!codec) return tl::unexpected(codec.error());
  if (*codec == "opus") {
    j.codec = Codec::OpusCustom;
  } else if (*codec == "pcm") {
    j.codec = Codec::Pcm16;
  } else {
    return fail("--codec: " + check_value(Kind::codec, *codec));
  }
  auto hear_self = r.flag("--hear-self", "hear_self");
  if (!hear_self) return tl::unexpected(hear_self.error());
  j.hear_self = *hear_self;
  auto others = read_number(r, "--others-db", "others_db", Kind::signed_number);
  if (!others) return tl::unexpected(others.error());
  j.others_db = static_cast<float>(*others);
  if (auto t = r.text("--input-file")) j.input_file = std::filesystem::path(*t);
  return j;
}

Result<Client> read_client(const CLI::App& client) {
  const ClientReader r(client);
  Client c;
  auto audio = read_audio(r);
  if (!audio) return tl::unexpected(audio.error());
  c.audio = std::move(*audio);
  if (auto t = r.text("--room")) {
    auto code = parse_room_code(*t);
    if (!code) return fail("--room: " + code.error().message);
    c.room = *code;
  }
  c.name = r.text("--name");
  c.look = r.text("--look");
  auto loopback = r.flag("--loopback", "loopback");
  if (!loopback) return tl::unexpected(loopback.error());
  c.loopback = *loopback;
  auto jitter = read_jitter(r);
  if (!jitter) return tl::unexpected(jitter.error());
  c.jitter = std::move(*jitter);
  return c;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_text(std::string_view text, std::uint64_t max) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars alone would take a leading "-" for a signed type only, yet checking
  // for digits first keeps "+-1", " 1" and "" out whatever the type.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<double> parse_float_text(std::string_view text) noexcept {
  if (text.size() >= 2 && text[0] == '+' && text[1] != '+' && text[1] != '-') text.remove_prefix(1);
  const char* const first = text.data();
  const char* const last = first + text.size();
  double value = 0.0;
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (end != last || text.empty()) return std::nullopt;
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // The syntax is whole and only the magnitude is out of double's range: work out
  // from the digits whether it was too large (the value's decimal exponent at
  // least 0: nothing near 1 is out of range) or too small.
  const bool negative = text.front() == '-';
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  const auto e_at = digits.find_first_of("eE");
  std::int64_t exponent = 0;
  if (e_at != std::string_view::npos) {
    std::string_view e = digits.substr(e_at + 1);
    bool e_negative = false;
    if (!e.empty() && (e.front() == '-' || e.front() == '+')) {
      e_negative = e.front() == '-';
      e.remove_prefix(1);
    }
    for (const char c : e) {
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), std::int64_t{1} << 40);  // saturates
    }
    if (e_negative) exponent = -exponent;
    digits = digits.substr(0, e_at);
  }
  // The decimal exponent of the first significant digit.
  const auto point = digits.find('.');
  const std::string_view whole = digits.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);
  std::int64_t lead = 0;
  const auto first_whole = whole.find_first_not_of('0');
  if (first_whole != std::string_view::npos) {
    lead = static_cast<std::int64_t>(whole.size() - first_whole) - 1;
  } else {
    lead = -static_cast<std::int64_t>(fraction.find_first_not_of('0')) - 1;
  }
  const bool too_large = exponent + lead >= 0;
  const double magnitude = too_large ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

std::unique_ptr<CLI::App> engine_command_line() {
  auto app = std::make_unique<CLI::App>("Tova Lune 音訊引擎", PROGRAM);
  // Long names only. Set before the subcommands are made: each copies it then.
  app->set_help_flag("--help", "Print help");
  app->require_subcommand(0, 1);

  app->add_subcommand(DEVICES, "列出所有音訊裝置,查 --device 要填什麼");
  CLI::App* client = app->add_subcommand(
      CLIENT,
      "進一間已經開著的房(向 API Server 拿票,要 TOVALUNE_API_URL;本機開發再帶 TOVALUNE_DEV_ACCOUNT), "
      "把輸入打包送到轉發伺服器,收回來播放");
  for (const auto& spec : CLIENT_OPTIONS) add_option(*client, spec);

  // CLI11 brings only the --help flag; members and scripts expect `help client`
  // as well.
  CLI::App* help = app->add_subcommand(HELP, "Print this message or the help of the given subcommand(s)");
  help->add_option("SUBCOMMAND", "The subcommand whose help to print");
  return app;
}

Result<Cli> read_cli(const CLI::App& parsed) {
  const auto subs = parsed.get_subcommands();
  if (subs.empty()) return fail("a subcommand is required but one was not provided");
  const CLI::App& sub = *subs.front();
  if (sub.get_name() == DEVICES) return Cli{Mode{Devices{}}};
  if (sub.get_name() == CLIENT) {
    auto client = read_client(sub);
    if (!client) return tl::unexpected(client.error());
    return Cli{Mode{std::move(*client)}};
  }
  return fail("unrecognized subcommand '" + sub.get_name() + "'");
}

Result<std::unique_ptr<CLI::App>> parse_command_line(const std::vector<std::string>& args) {
  auto app = engine_command_line();
  // CLI11 takes the list reversed and without the program name (its one-string
  // form would drop an empty item, and with it an empty name).
  std::vector<std::string> reversed;
  if (!args.empty()) reversed.assign(args.rbegin(), args.rend() - 1);
  try {
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return tl::unexpected(Error(without_final_newlines(app->help())));
  } catch (const CLI::ParseError& e) {
    return tl::unexpected(parser_error(*app, e.what()));
  }
  const auto subs = app->get_subcommands();
  if (!subs.empty() && subs.front()->get_name() == HELP) return tl::unexpected(help_subcommand(*app, *subs.front()));
  return app;
}

Result<Cli> parse_cli(const std::vector<std::string>& args) {
  auto app = parse_command_line(args);
  if (!app) return tl::unexpected(app.error());
  auto cli = read_cli(**app);
  if (!cli) return tl::unexpected(parser_error(**app, cli.error().message));
  return cli;
}

std::vector<std::string> settings_command_line(const Settings& settings) {
  std::vector<std::string> args{PROGRAM, CLIENT, "--name", settings.name};
  const std::pair<const char*, const std::optional<std::string>*> optional[] = {
      {"--device", &settings.device},
      {"--output-device", &settings.output_device},
      {"--audio-system", &settings.audio_system},
      {"--look", &settings.look},
  };
  for (const auto& [option, value] : optional) {
    if (!*value) continue;
    args.emplace_back(option);
    args.push_back(**value);
  }
  return args;
}

Result<Client> client_from_settings(const Settings& settings) {
  auto app = parse_command_line(settings_command_line(settings));
  if (!app) return tl::unexpected(app.error());
  const auto subs = (*app)->get_subcommands();
  if (subs.empty() || subs.front()->get_name() != CLIENT) return fail("設定轉不成 client 參數");
  auto cli = read_cli(**app);
  if (!cli) return tl::unexpected(parser_error(**app, cli.error().message));
  if (!cli->mode || !std::holds_alternative<Client>(*cli->mode)) return fail("設定轉不成 client 參數");
  return std::get<Client>(std::move(*cli->mode));
}

}  // namespace tova
