#pragma once

// What the profile tests share: a context on the service double with a temporary
// data folder holding settings.json, hooks that keep the log lines, record every
// wait (returning at once) and run each thread they are asked to start as a real
// thread joined at the end, and a generous wait for outcomes of other threads.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/api/api.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/profile/profile_hooks.h"
#include "engine/src/settings/settings.h"
#include "engine/tests/session_test_support.h"
#include "tests/support/service_double/service_double.h"

namespace tova::test {

// Waits until `done()` holds; false after 10 s (a guard against a hang, never a
// timing rule).
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// What the hooks saw, shared with the threads they started.
struct HookRecord {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> threads;  // names, in start order
  std::vector<std::thread> running;
  // Runs at the start of each wait, with the wait's index (a sign-out "during" it).
  std::function<void(std::size_t)> on_wait;

  std::vector<std::string> lines_copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::vector<std::chrono::milliseconds> waits_copy() {
    std::lock_guard lock(mutex);
    return waits;
  }
  std::vector<std::string> threads_copy() {
    std::lock_guard lock(mutex);
    return threads;
  }
  void join_all() {
    for (;;) {
      std::vector<std::thread> taken;
      {
        std::lock_guard lock(mutex);
        taken.swap(running);
      }
      if (taken.empty()) return;
      for (auto& t : taken) t.join();
    }
  }
};

inline ProfileHooks recording_hooks(const std::shared_ptr<HookRecord>& record) {
  ProfileHooks hooks;
  hooks.log = [record](std::string_view line) {
    std::lock_guard lock(record->mutex);
    record->lines.emplace_back(line);
  };
  hooks.sleep = [record](std::chrono::milliseconds length, const std::function<bool()>& stop) {
    std::function<void(std::size_t)> hook;
    std::size_t index = 0;
    {
      std::lock_guard lock(record->mutex);
      index = record->waits.size();
      record->waits.push_back(length);
      hook = record->on_wait;
    }
    if (hook) hook(index);
    // A little real time, so that a loop of waits never spins a core.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !(stop && stop());
  };
  hooks.start = [record](const char* name, std::function<void()> body) {
    std::lock_guard lock(record->mutex);
    record->threads.emplace_back(name);
    record->running.emplace_back(std::move(body));
    return true;
  };
  return hooks;
}

// A Me reply.
inline std::string me_body(const std::vector<std::string>& skin, std::optional<std::string> character,
                           std::string account_id = "acc-1") {
  nlohmann::json me = {{"account_id", account_id}, {"display_name", "Mei"}, {"flags", nlohmann::json::array()},
                       {"skin", skin}};
  if (character) me["character"] = *character;
  return me.dump();
}

class ProfileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fresh for every case of a table too (TearDown then SetUp).
    svc = std::make_unique<ServiceDouble>();
    ctx = lobby_context();
    record = std::make_shared<HookRecord>();
    std::string pattern = (std::filesystem::temp_directory_path() / "tova-profile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    set_data_folder(folder_);
    ASSERT_EQ(save_settings(Settings{}, *settings_path()), std::nullopt);
    ctx->api = std::make_shared<Api>(dev_api());
    hooks = recording_hooks(record);
    svc->set_default("GET", "/v1/me/blocks", ScriptedReply::json(200, R"({"accounts":[]})"));
  }
  void TearDown() override {
    // Nothing of this test's runs on into the next one: retry chains end at
    // `closing`, requests at the closed list.
    ctx->closing.store(true);
    if (ctx->api != nullptr) ctx->api->tasks().abort_all();
    record->join_all();
    // The clients' kept-alive connections go before the double that serves them.
    ctx.reset();
    svc.reset();
    set_data_folder(std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  Api dev_api() {
    ApiSettings s;
    s.api_url = svc->base_url();
    s.dev_account = "alice";
    return *make_api(s);
  }
  Settings settings() { return load_settings(*settings_path()).value_or(Settings{}); }
  void write_settings(const std::function<void(Settings&)>& change) {
    Settings s = settings();
    change(s);
    ASSERT_EQ(save_settings(s, *settings_path()), std::nullopt);
  }
  // The requests to `method` `path`, in arrival order.
  std::vector<LoggedRequest> requests(const std::string& method, const std::string& path) {
    std::vector<LoggedRequest> out;
    for (auto& r : svc->log()) {
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    }
    return out;
  }
  // Waits until every write queued so far has been answered: a marker write
  // queued behind them has come back.
  void flush_writes() {
    svc->set_default("GET", "/v1/marker", ScriptedReply::json(200, "{}"));
    auto done = std::make_shared<std::atomic<bool>>(false);
    ctx->api->submit_write(ApiCallJob{"/v1/marker", std::nullopt, http::Method::Get,
                                      [done](ApiResult<nlohmann::json>) { done->store(true); }, ctx->api->generation()});
    ASSERT_TRUE(eventually([&] { return done->load(); }));
  }
  // The bodies of the profile saves that reached the double, in order.
  std::vector<std::string> saves() {
    std::vector<std::string> bodies;
    for (const auto& r : requests("PUT", "/v1/me/skin")) bodies.push_back(r.body);
    return bodies;
  }

  // Marks this sign-in's account as applied: `account_id` stored with `skin`
  // and `character`, which the profile holds too.
  void synced(std::vector<std::string> skin, std::optional<std::string> character, std::string account_id = "acc-1") {
    AccountInfo account;
    account.account_id = std::move(account_id);
    account.skin = skin;
    account.character = character ? std::optional<std::string>("character." + *character) : std::nullopt;
    ASSERT_TRUE(ctx->api->store_account(ctx->api->generation(), account));
    ctx->profile.with([&](Profile& p) {
      p.synced_generation = ctx->api->generation();
      p.skin = std::move(skin);
      p.character = std::move(character);
    });
  }

  std::unique_ptr<ServiceDouble> svc;
  std::filesystem::path folder_;
  std::shared_ptr<EngineContext> ctx;
  std::shared_ptr<HookRecord> record;
  ProfileHooks hooks;
};

}  // namespace tova::test
