/*
 * Gathers events under one mutex and hands them to the main thread in batches. emit appends and
 * schedules drain if none is pending; drain takes the whole queue and passes it on.
 * forward_engine_event feeds the same queue, after any address is opened.
 */
#include "app/src/bridge/events.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/src/bridge/dispatch.h"
#include "app/src/bridge/navigation.h"
#include "app/src/shell/host/host.h"

namespace tova::app {
namespace {

struct Queue {
  std::mutex mutex;
  std::vector<PageEvent> events;
  bool drain_scheduled = false;
  std::function<void(std::vector<PageEvent>&)> deliver;  // main thread only
};

Queue& queue() {
  static auto* q = new Queue();  // engine threads may emit while the process ends
  return *q;
}

void drain() {
  Queue& q = queue();
  std::vector<PageEvent> batch;
  {
    std::lock_guard lock(q.mutex);
    batch.swap(q.events);
    // Cleared under the same lock as the swap, so a later emit schedules a new drain and no event
    // is stranded.
    q.drain_scheduled = false;
  }
  // The lock is already released, so delivery may emit again without deadlock.
  if (q.deliver && !batch.empty()) q.deliver(batch);
}

// The address of an "open_url" event; none for any other text.
std::optional<std::string> open_url_of(const std::string& text) {
  // Malformed text gives a discarded value, not an exception, and fails the object test.
  const auto event = nlohmann::json::parse(text, nullptr, false);
  if (!event.is_object()) return std::nullopt;
  const auto type = event.find("type");
  const auto data = event.find("data");
  if (type == event.end() || *type != "open_url" || data == event.end() || !data->is_object()) return std::nullopt;
  const auto url = data->find("url");
  if (url == data->end() || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

}  // namespace

void set_event_delivery(std::function<void(std::vector<PageEvent>&)> deliver) { queue().deliver = std::move(deliver); }

void emit(std::string_view name, std::string payload) {
  Queue& q = queue();
  bool schedule = false;
  {
    std::lock_guard lock(q.mutex);
    q.events.push_back(PageEvent{std::string(name), std::move(payload)});
    // Of three emits before a drain, the first schedules; the others see true and only append.
    schedule = !std::exchange(q.drain_scheduled, true);
  }
  // One main-thread turn per batch, however many events come meanwhile.
  if (schedule) run_on_main(&drain);
}

void forward_engine_event(std::string text) {
  if (text.find("\"open_url\"") != std::string::npos) {
    if (auto url = open_url_of(text)) (void)open_outside(*url, OpenFrom::engine);
  }
  emit("tv", json_string(text));
}

}  // namespace tova::app
