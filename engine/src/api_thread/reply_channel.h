#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tova {

// A one-shot reply channel: one value travels from a sending end (usually held by a
// task on the "api" thread) to a receiving end (a thread that blocks for it).
//
// The sending end is move-only. Destroying it without sending closes the channel,
// which the receiver sees as "no value will come" (the task was dropped unstarted
// or aborted). A send after the receiver was dropped is ignored.
namespace detail {
template <class T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool closed = false;  // the sender is gone, with or without a value
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // [any-thread] Hands the value over and closes the channel. A second send, or a
  // send on a moved-from sender, does nothing.
  void send(T value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      state_->closed = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  // [any-thread, never the "api" thread] Blocks until the sender sends or is
  // dropped. Empty when it was dropped without a value.
  [[nodiscard]] std::optional<T> wait() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->closed; });
    return std::move(state_->value);
  }

  enum class Wait { Value, Closed, TimedOut };

  // [any-thread, never the "api" thread] Waits at most `limit` for the channel to
  // close; on Wait::Value the value is in `out`.
  template <class Rep, class Period>
  [[nodiscard]] Wait wait_for(std::chrono::duration<Rep, Period> limit, std::optional<T>& out) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, limit, [&] { return state_->closed; })) return Wait::TimedOut;
    out = std::move(state_->value);
    return out ? Wait::Value : Wait::Closed;
  }

 private:
  std::shared_ptr<detail::ReplyState<T>> state_;
};

// [any-thread] Makes a fresh channel.
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace tova
