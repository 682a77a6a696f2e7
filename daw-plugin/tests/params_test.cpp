// The persisted editor size (what the host keeps with a project) and the log's
// level and line format.

#include <gtest/gtest.h>

#include "daw-plugin/src/core/log.h"
#include "daw-plugin/src/core/params.h"

namespace tova::plugin {
namespace {

// Saving and loading are checked against exact text, since projects already on disk depend on this
// key and JSON shape.
TEST(TovaluneParams, TheSizeIsSavedUnderOneKeyAndRoundTrips) {
  TovaluneParams params;
  EXPECT_EQ(params.serialize_fields(), (PersistedFields{{"editor-state", R"({"size":[340,150]})"}}));

  TovaluneParams edited;
  edited.editor_state.set_size({500, 200});
  // Opening the editor here must leave no trace in the saved text, so the comparison below would
  // fail if the open flag were written.
  edited.editor_state.set_open(true);
  const PersistedFields saved = edited.serialize_fields();
  EXPECT_EQ(saved, (PersistedFields{{"editor-state", R"({"size":[500,200]})"}}));
  params.deserialize_fields(saved);
  EXPECT_EQ(params.editor_state.size(), (EditorSize{500, 200}));
  EXPECT_FALSE(params.editor_state.is_open());  // not part of the saved state

  // Both ends of the 32-bit range must survive the round trip unclamped: 0 stays 0 and 4294967295
  // stays 4294967295.
  edited.editor_state.set_size({0, 4294967295u});
  params.deserialize_fields(edited.serialize_fields());
  EXPECT_EQ(params.editor_state.size(), (EditorSize{0, 4294967295u}));
}

TEST(TovaluneParams, ASavedStateIsOutsideInputAndOnlyAGoodSizeIsTaken) {
  // A row with nullopt must be refused whole. 4294967296 is one past the 32-bit maximum and must
  // not wrap to 0; 1.0 and 1e2 are refused although their values are whole; a repeated size key is
  // refused rather than letting one win. Unknown members beside a good size are skipped, even
  // nested ones.
  const struct {
    const char* text;
    std::optional<EditorSize> size;
  } cases[] = {
      {R"({"size":[500,200]})", EditorSize{500, 200}},
      {R"( { "size" : [ 1 , 2 ] } )", EditorSize{1, 2}},
      {R"({"open":true,"size":[7,8],"scale":{"x":[1,2,3]}})", EditorSize{7, 8}},
      {R"({"size":[4294967295,0]})", EditorSize{4294967295u, 0}},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"size":[500,200])", std::nullopt},
      {R"({"size":[500,200]} trailing)", std::nullopt},
      {R"([500,200])", std::nullopt},
      {R"({"size":[1,2,3]})", std::nullopt},
      {R"({"size":[1]})", std::nullopt},
      {R"({"size":[]})", std::nullopt},
      {R"({"size":[-1,5]})", std::nullopt},
      {R"({"size":[4294967296,1]})", std::nullopt},
      {R"({"size":[1.5,2]})", std::nullopt},
      {R"({"size":[1.0,2]})", std::nullopt},
      {R"({"size":[1e2,2]})", std::nullopt},
      {R"({"size":["1",2]})", std::nullopt},
      {R"({"size":[[1],2]})", std::nullopt},
      {R"({"size":{"0":1,"1":2}})", std::nullopt},
      {R"({"size":null})", std::nullopt},
      {R"({"Size":[1,2]})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"inner":{"size":[1,2]}})", std::nullopt},
      {R"({"size":[1,2],"size":[3,4]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_editor_state(c.text), c.size);
    TovaluneParams params;
    // No row yields 9 by 9, so finding it afterwards shows that a refused text left the earlier
    // size alone.
    params.editor_state.set_size({9, 9});
    params.deserialize_fields({{"editor-state", c.text}});
    EXPECT_EQ(params.editor_state.size(), c.size.value_or(EditorSize{9, 9}));
  }
}

TEST(TovaluneParams, OtherKeysAreIgnoredAndAMissingKeyKeepsTheSize) {
  TovaluneParams params;
  params.editor_state.set_size({9, 9});
  params.deserialize_fields({});
  // The value under the underscore spelling is valid, so only the key's mismatch can keep it from
  // being applied.
  params.deserialize_fields({{"editor_state", R"({"size":[1,2]})"}, {"gain", "0.5"}});
  EXPECT_EQ(params.editor_state.size(), (EditorSize{9, 9}));
  // An unreadable value under a foreign key must not stop the good size beside it from loading.
  params.deserialize_fields({{"gain", "garbage"}, {"editor-state", R"({"size":[1,2]})"}});
  EXPECT_EQ(params.editor_state.size(), (EditorSize{1, 2}));
}

TEST(PluginLog, TheLevelFromTheEnvironmentAndTheLineFormat) {
  // nullopt stands for an unset variable. Names match by exact case, and whatever is not
  // recognised falls back to info.
  const struct {
    std::optional<std::string_view> value;
    LogLevel level;
  } cases[] = {
      {std::nullopt, LogLevel::info}, {"off", LogLevel::off},     {"error", LogLevel::error},
      {"info", LogLevel::info},       {"debug", LogLevel::debug}, {"DEBUG", LogLevel::info},
      {"", LogLevel::info},           {"verbose", LogLevel::info},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_log_level(c.value), c.level) << c.value.value_or("(unset)");

  // The expected text holds only at info: debug would add a third line, while error or off would
  // drop some. The table above runs either way.
  if (log_level() != LogLevel::info) GTEST_SKIP() << "TOVALUNE_DAW_PLUGIN_LOG is set in this environment";
  ::testing::internal::CaptureStderr();
  log_info("Tova Lune:一行");
  log_error("two");
  log_debug("not at info");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[INFO tovalune_daw_plugin] Tova Lune:一行\n[ERROR tovalune_daw_plugin] two\n");
}

}  // namespace
}  // namespace tova::plugin
