#pragma once

// Both command threads on the engine's own table, with the real UI event
// channel; the tests send request texts and read the answers at the sink.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/commands/command_threads.h"
#include "engine/src/events/ui_events.h"

namespace tova::test {

// Both command threads on the engine's own table, answers collected from the
// UI event channel.
class CommandRig {
 public:
  explicit CommandRig(std::shared_ptr<EngineContext> context) : ctx(std::move(context)) {
    EXPECT_EQ(start_ui_events(ctx,
                              [this](std::string text) {
                                auto v = nlohmann::json::parse(text);
                                const std::lock_guard lock(mutex_);
                                if (v["type"] == "rig_marker") ++markers_;
                                if (v["type"] == "result") results_.push_back(v["data"]);
                                arrived_.notify_all();
                              }),
              std::nullopt);
    auto [tx, rx] = CommandChannel::make();
    auto [net_tx, net_rx] = NetCommandChannel::make();
    sender_.emplace(std::move(tx));
    auto leaving = std::make_shared<std::atomic<bool>>(false);
    commands_ = std::thread([this, rx = std::move(rx), net_tx = std::move(net_tx), leaving]() mutable {
      command_thread(ctx, std::move(rx), std::move(net_tx), leaving);
    });
    commands_net_ = std::thread([this, net_rx = std::move(net_rx), leaving]() mutable {
      slow_command_thread(std::move(net_rx), ctx, leaving);
    });
  }
  ~CommandRig() {
    sender_.reset();
    commands_.join();
    commands_net_.join();
    stop_ui_events(*ctx);
  }

  // Sends a request and returns its id at once.
  std::uint64_t send(const std::string& cmd, const nlohmann::json& args = nullptr) {
    const std::uint64_t id = next_id_++;
    EXPECT_FALSE(sender_->send(CommandRequest{id, nlohmann::json{{"cmd", cmd}, {"args", args}}.dump()}));
    return id;
  }
  // The answer to `id` ({"ok": ...} or {"error": ...} without the id).
  nlohmann::json answer(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    const nlohmann::json* found = nullptr;
    const bool got = arrived_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& r : results_) {
        if (r["id"] == id) found = &r;
      }
      return found != nullptr;
    });
    EXPECT_TRUE(got) << "no answer to " << id;
    if (!got) return nlohmann::json();
    nlohmann::json out = *found;
    out.erase("id");
    return out;
  }
  // Whether `id` has an answer once every event emitted before now reached the
  // sink (the channel keeps its order).
  bool answered(std::uint64_t id) {
    emit_ui_event(*ctx, "rig_marker", nlohmann::json::object());
    std::unique_lock lock(mutex_);
    const int want = ++markers_wanted_;
    EXPECT_TRUE(arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return markers_ >= want; }));
    for (const auto& r : results_) {
      if (r["id"] == id) return true;
    }
    return false;
  }
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nullptr) { return answer(send(cmd, args)); }

  std::shared_ptr<EngineContext> ctx;

 private:
  std::optional<CommandChannel::Sender> sender_;
  std::thread commands_;
  std::thread commands_net_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<nlohmann::json> results_;
  int markers_ = 0;
  int markers_wanted_ = 0;
  std::uint64_t next_id_ = 1;
};

inline nlohmann::json error(const std::string& code, const std::string& message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}};
}
inline nlohmann::json ok(nlohmann::json value = nlohmann::json::object()) {
  return nlohmann::json{{"ok", std::move(value)}};
}

}  // namespace tova::test
