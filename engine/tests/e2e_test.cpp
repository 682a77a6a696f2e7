// Whole engines end to end: each started as the shell starts it, in an engine
// host of its own (tests/support/engine_host), on the service double and the
// relay double, meeting in one room.
//
// Every wait has a generous deadline (a loaded 2-core machine) and says what it
// saw when the deadline passes; nothing here sleeps a fixed time to let the
// engines catch up.

#include <chrono>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/engine_host/engine_host.h"
#include "tests/support/service_double/service_double.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineHost;
using test::EngineHostOptions;
using test::ScriptedReply;
using test::ServiceDouble;

// The threads a released engine leaves in its process: the process-lifetime ones
// (the credential service's "api" with its pool, "storage"), GLib's own, and the
// host's main thread.
bool may_outlive_release(const std::string& name) {
  static const std::set<std::string> kept = {"api", "api-pool", "storage", "engine_host", "gmain", "gdbus", "pool-spawner"};
  return kept.contains(name) || name.rfind("pool-", 0) == 0;
}

std::string joined(const std::multiset<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// The error code of a result, or "ok".
std::string outcome(const json& result) {
  if (result.contains("ok")) return "ok";
  if (result.contains("error")) return result["error"].value("code", std::string("?"));
  return "missing";
}

// Ends a released host and checks what it leaves: only the threads that live as
// long as the process, then exit status 0.
void expect_clean_end(EngineHost& host) {
  ASSERT_TRUE(host.release(30s)) << host.recent();
  std::multiset<std::string> left;
  const bool settled = test::wait_until(
      [&] {
        left = host.thread_names();
        for (const auto& n : left) {
          if (!may_outlive_release(n)) return false;
        }
        return true;
      },
      20s);
  EXPECT_TRUE(settled) << host.label() << " keeps engine threads after its release: " << joined(left);
  EXPECT_EQ(host.finish(30s), 0) << host.recent();
}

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
  // And it goes on.
  EXPECT_EQ(outcome(host.call("state.get")), "ok") << host.recent();

  expect_clean_end(host);
}

}  // namespace
}  // namespace tova
