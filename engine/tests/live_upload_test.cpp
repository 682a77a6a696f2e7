// Live upload forms against the service double.

#include "engine/src/api/live_upload.h"
#include "engine/tests/api_fixture.h"

namespace tova {
namespace {

using test::ScriptedReply;

// Carries three things a decoder must cope with: a time with an offset, a field given twice and an
// unknown key.
constexpr const char* kForm =
    R"({"expires_at":"2024-05-01T20:00:00+08:00","fields":{"policy":"p","x-sig":"s","policy":"q"},)"
    R"("key_prefix":"live/abc/","url":"https://bucket.example/","extra":[1]})";

class LiveUploadTest : public test::ApiFixture {};

TEST_F(LiveUploadTest, BodiesAndTheForm) {
  svc.set_default("POST", "/v1/rooms/-2/live/uploads", ScriptedReply::json(200, kForm));
  Api api = dev_api();
  struct Case {
    // The first member of the body is init and the second is seq; one that is not set is left out
    // of the JSON, while an explicit false is sent.
    LiveUploadBody body;
    const char* bytes;
  };
  const Case cases[] = {
      {{true, std::nullopt}, R"({"init":true})"},
      {{std::nullopt, 7}, R"({"seq":7})"},
      {{std::nullopt, -3}, R"({"seq":-3})"},
      {{false, std::nullopt}, R"({"init":false})"},
      {{std::nullopt, std::nullopt}, "{}"},
  };
  for (const auto& c : cases) {
    // The number of requests so far is also the index of the one this call is about to make.
    const auto before = svc.count();
    auto form = issue_live_upload_blocking(api, -2, c.body);
    ASSERT_TRUE(form) << form.error().display();
    // 20:00 at +08:00 is 12:00 UTC, which is 1714564800 seconds.
    EXPECT_EQ(form->expires_at, (UtcTime{1714564800, 0}));
    // Of the two "policy" values the later one, "q", stays.
    EXPECT_EQ(form->fields.values, (std::map<std::string, std::string>{{"policy", "q"}, {"x-sig", "s"}}));
    EXPECT_EQ(form->key_prefix, "live/abc/");
    const auto r = svc.log().at(before);
    EXPECT_EQ(r.target, "/v1/rooms/-2/live/uploads");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.bytes);
  }
}

// Service errors keep their own code and status. Any other failure is "unreachable": a 201 keeps
// its status even with a good form, while a 200 whose form can't be decoded has none.
TEST_F(LiveUploadTest, StatusesAndUndecodableForms) {
  struct Case {
    ScriptedReply reply;
    const char* code;
    std::optional<std::uint16_t> status;
  };
  // The undecodable forms each break one thing: no url, a time that isn't one, null fields, and a
  // number as a field value.
  const std::vector<Case> cases = {
      {test::error_reply(403, "not_mixer"), "not_mixer", 403},
      {test::error_reply(410, "segment_out_of_range"), "segment_out_of_range", 410},
      {test::error_reply(400, "bad"), "bad", 400},  // unexpected: read as ErrorBody
      {ScriptedReply::json(201, kForm), "unreachable", 201},
      {ScriptedReply::json(200, R"({"expires_at":"2024-05-01T12:00:00Z","fields":{},"key_prefix":"k"})"), "unreachable",
       std::nullopt},
      {ScriptedReply::json(200, R"({"expires_at":"soon","fields":{},"key_prefix":"k","url":"u"})"), "unreachable",
       std::nullopt},
      {ScriptedReply::json(200, R"({"expires_at":"2024-05-01T12:00:00Z","fields":null,"key_prefix":"k","url":"u"})"),
       "unreachable", std::nullopt},
      {ScriptedReply::json(200, R"({"expires_at":"2024-05-01T12:00:00Z","fields":{"a":1},"key_prefix":"k","url":"u"})"),
       "unreachable", std::nullopt},
  };
  Api api = dev_api();
  for (const auto& c : cases) {
    svc.script("POST", "/v1/rooms/1/live/uploads", c.reply);
    auto r = issue_live_upload_blocking(api, 1, {true, std::nullopt});
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().code, c.code) << r.error().display();
    EXPECT_EQ(r.error().status, c.status) << r.error().display();
  }
  // The same form with nothing broken decodes, so the failures above come from the changed part,
  // and empty fields are allowed.
  EXPECT_TRUE(json::parse<LiveUpload>(R"({"expires_at":"2024-05-01T12:00:00Z","fields":{},"key_prefix":"k","url":"u"})"));
  // Once the tasks are aborted a call returns the engine-ending error instead of a form.
  api.tasks().abort_all();
  EXPECT_EQ(issue_live_upload_blocking(api, 1, {}), tl::unexpected(ApiError::engine_ending()));
}

}  // namespace
}  // namespace tova
