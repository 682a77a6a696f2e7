/*
 * Passes texts between threads through a deque under one mutex, with two flags that the ends'
 * destructors set and nothing clears. Closing the sending side wakes the receiver; closing the
 * receiving side makes later sends fail.
 */
#include "engine/src/events/ui_event_channel.h"

namespace tova {

bool UiEventQueue::send(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (receiving_closed_) return false;
    texts_.push_back(std::move(text));
  }
  ready_.notify_one();
  return true;
}

UiEventQueue::Wait UiEventQueue::receive_until(std::chrono::steady_clock::time_point deadline, std::string& out) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before any waiting, so a deadline already past works as a poll.
  ready_.wait_until(lock, deadline, [&] { return !texts_.empty() || sending_closed_; });
  if (!texts_.empty()) {
    out = std::move(texts_.front());
    texts_.pop_front();
    return Wait::text;
  }
  return sending_closed_ ? Wait::closed : Wait::timeout;
}

UiEventQueue::Wait UiEventQueue::receive(std::string& out) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !texts_.empty() || sending_closed_; });
  if (texts_.empty()) return Wait::closed;
  out = std::move(texts_.front());
  texts_.pop_front();
  return Wait::text;
}

void UiEventQueue::close_sending() {
  {
    std::lock_guard lock(mutex_);
    sending_closed_ = true;
  }
  ready_.notify_all();
}

void UiEventQueue::close_receiving() {
  // Declared before the lock, so it is destroyed after the unlock and senders never wait while the
  // texts are freed.
  std::deque<std::string> dropped;
  std::lock_guard lock(mutex_);
  receiving_closed_ = true;
  dropped.swap(texts_);
}

UiEventSender::~UiEventSender() {
  // A moved-from sender holds null, so moving one does not close the channel.
  if (queue_ != nullptr) queue_->close_sending();
}

UiEventReceiver::~UiEventReceiver() {
  if (queue_ != nullptr) queue_->close_receiving();
}

UiEventChannel make_ui_event_channel() {
  auto queue = std::make_shared<UiEventQueue>();
  return UiEventChannel{UiEventSender(queue), UiEventReceiver(queue)};
}

}  // namespace tova
