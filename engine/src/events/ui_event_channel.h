#pragma once

// The UI event channel itself: an unbounded first-in first-out queue of event
// texts with any number of senders and one receiver. Kept apart from the
// emitters so that the engine context can hold the sending end without the JSON
// headers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace tova {

// The channel's shared state: a locked queue with a condition variable. Sending
// is an append under a short lock and never blocks for room. The channel closes
// when its last sender is gone; the receiver still drains what was queued.
class UiEventQueue {
 public:
  // [any-thread] Queues one text; false (and the text dropped) when the receiver
  // is gone.
  bool send(std::string text);

  enum class Wait : std::uint8_t { text, timeout, closed };
  // ["events"] Takes the next text, waiting at most until `deadline` for one. A
  // waiting text is always taken first; `closed` only once the queue is closed
  // and empty.
  Wait receive_until(std::chrono::steady_clock::time_point deadline, std::string& out);
  // ["events"] Waits without a deadline.
  Wait receive(std::string& out);

  void close_sending();    // the last sender went away
  void close_receiving();  // the receiver went away: later texts are dropped

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> texts_;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
};

// The sending end that the context's slot holds. Destroying it (emptying the
// slot) closes the channel.
class UiEventSender {
 public:
  explicit UiEventSender(std::shared_ptr<UiEventQueue> queue) : queue_(std::move(queue)) {}
  UiEventSender(UiEventSender&& other) noexcept = default;
  UiEventSender& operator=(UiEventSender&&) = delete;
  UiEventSender(const UiEventSender&) = delete;
  UiEventSender& operator=(const UiEventSender&) = delete;
  ~UiEventSender();

  // [any-thread] False (text dropped) when the receiver is gone.
  bool send(std::string text) const { return queue_ != nullptr && queue_->send(std::move(text)); }

 private:
  std::shared_ptr<UiEventQueue> queue_;
};

// The receiving end, owned by the "events" thread. Destroying it drops every
// later text at sending.
class UiEventReceiver {
 public:
  explicit UiEventReceiver(std::shared_ptr<UiEventQueue> queue) : queue_(std::move(queue)) {}
  UiEventReceiver(UiEventReceiver&& other) noexcept = default;
  UiEventReceiver& operator=(UiEventReceiver&&) = delete;
  UiEventReceiver(const UiEventReceiver&) = delete;
  UiEventReceiver& operator=(const UiEventReceiver&) = delete;
  ~UiEventReceiver();

  UiEventQueue::Wait receive_until(std::chrono::steady_clock::time_point deadline, std::string& out) {
    return queue_->receive_until(deadline, out);
  }
  UiEventQueue::Wait receive(std::string& out) { return queue_->receive(out); }

 private:
  std::shared_ptr<UiEventQueue> queue_;
};

struct UiEventChannel {
  UiEventSender sender;
  UiEventReceiver receiver;
};

// [any-thread] A new channel.
UiEventChannel make_ui_event_channel();

}  // namespace tova
