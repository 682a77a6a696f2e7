#pragma once

// The engine's one request channel between threads: an unbounded first-in
// first-out queue with any number of senders and one receiver. The session
// thread's requests and the command channels run on it.
//
// Sending appends under a short lock and never waits for room, so a sender never
// blocks on a slow receiver (the receiver may be busy for a whole pass). The
// channel closes when its last sender is gone (the receiver still drains what is
// queued, then sees `closed`) or when its receiver is gone (later sends fail and
// hand their value back, and the values still queued are destroyed on the thread
// that dropped the receiver, which closes any reply channel inside them).
//
// Not for the audio callbacks: every operation takes a mutex.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tova {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::uint64_t senders = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender;
  class Receiver;

  // [any-thread] A fresh channel: one sender, one receiver.
  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    state->senders = 1;
    return {Sender(state), Receiver(state)};
  }

  // A sending end. Copies count as further senders; the channel closes for the
  // receiver when the last one is destroyed.
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) {
        const std::lock_guard lock(state_->mutex);
        ++state_->senders;
      }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { release(); }

    // [any-thread, never blocks for room] Queues `value`. Empty on success; the
    // value itself when the receiver is gone, so the caller can still act on it.
    [[nodiscard]] std::optional<T> send(T value) const {
      if (!state_) return std::optional<T>(std::move(value));
      {
        const std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return std::optional<T>(std::move(value));
        state_->queue.push_back(std::move(value));
      }
      state_->ready.notify_one();
      return std::nullopt;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() noexcept {
      if (!state_) return;
      bool last = false;
      {
        const std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
      }
      if (last) state_->ready.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  enum class Wait : std::uint8_t { value, timeout, closed };

  // The receiving end: move-only, one owner.
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // [the owning thread] Takes the next value, waiting at most `limit`. A queued
    // value is always taken first; `closed` only once every sender is gone and
    // the queue is empty.
    template <class Rep, class Period>
    [[nodiscard]] Wait receive_for(std::chrono::duration<Rep, Period> limit, std::optional<T>& out) {
      return receive_until(std::chrono::steady_clock::now() + limit, out);
    }
    [[nodiscard]] Wait receive_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
      std::unique_lock lock(state_->mutex);
      const bool woke = state_->ready.wait_until(lock, deadline, [&] {
        return !state_->queue.empty() || state_->senders == 0;
      });
      return take_locked(woke, out);
    }
    // [the owning thread] Waits without a deadline: a value, or empty once closed.
    [[nodiscard]] std::optional<T> receive() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      std::optional<T> out;
      (void)take_locked(true, out);
      return out;
    }
    // [the owning thread] A queued value without waiting.
    [[nodiscard]] Wait try_receive(std::optional<T>& out) {
      std::unique_lock lock(state_->mutex);
      return take_locked(!state_->queue.empty() || state_->senders == 0, out);
    }

    // [the owning thread] How many values wait now (a later send may add one).
    [[nodiscard]] std::size_t queued() const {
      const std::lock_guard lock(state_->mutex);
      return state_->queue.size();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    Wait take_locked(bool ready, std::optional<T>& out) {
      if (!state_->queue.empty()) {
        out.emplace(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return Wait::value;
      }
      return ready && state_->senders == 0 ? Wait::closed : Wait::timeout;
    }

    void close() noexcept {
      if (!state_) return;
      std::deque<T> dropped;
      {
        const std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->queue);
      }
      // Destroyed here, outside the lock: a value's destructor may close a reply
      // channel whose waiter then runs at once.
      dropped.clear();
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };
};

}  // namespace tova
