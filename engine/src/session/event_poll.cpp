#include "engine/src/session/event_poll.h"

#include <utility>

namespace tova {

namespace {

// What a number or literal counts for: the longest a double is written.
constexpr std::size_t kScalarSize = 24;

// Adds about the compact text size of `value` to `size`, stopping once it is
// past `limit`. Recursion follows the value's nesting, which the reply's parser
// limits.
void add_value_size(const nlohmann::json& value, std::size_t limit, std::size_t& size) noexcept {
  if (size > limit) return;
  if (const auto* text = value.get_ptr<const nlohmann::json::string_t*>()) {
    size += text->size() + 2;
  } else if (const auto* object = value.get_ptr<const nlohmann::json::object_t*>()) {
    size += 2;
    for (const auto& [key, member] : *object) {
      size += key.size() + 4;
      add_value_size(member, limit, size);
      if (size > limit) return;
    }
  } else if (const auto* array = value.get_ptr<const nlohmann::json::array_t*>()) {
    size += 2;
    for (const nlohmann::json& element : *array) {
      size += 1;
      add_value_size(element, limit, size);
      if (size > limit) return;
    }
  } else if (const auto* binary = value.get_ptr<const nlohmann::json::binary_t*>()) {
    size += binary->size();
  } else {
    size += kScalarSize;
  }
}

}  // namespace

std::size_t event_size(const std::string& name, const nlohmann::json& value, std::size_t limit) noexcept {
  std::size_t size = name.size() + 4;  // its quotes, the colon and a comma
  add_value_size(value, limit, size);
  return size;
}

void EventPoll::reset(std::uint64_t signin_generation) {
  if (running.has_value()) {
    const TaskAborter task = std::move(running->task);
    running.reset();
    task.abort();
  }
  cursor.reset();
  events = std::make_shared<const EventTopics>();
  events_size = 0;
  events_capped = false;
  unreachable_backoff.reset();
  refused_backoff.reset();
  empty_backoff.reset();
  retry_at.reset();
  cursor_session = 0;
  generation = signin_generation;
}

}  // namespace tova
