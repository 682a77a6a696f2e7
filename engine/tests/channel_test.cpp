// The engine's request channel: order, the two ways it closes, a failed send
// handing its value back, timed receives, and many senders on real threads.

#include "engine/src/context/channel.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tova {
namespace {

using namespace std::chrono_literals;
using Texts = Channel<std::string>;

TEST(Channel, ValuesArriveInOrderAndAreDrainedAfterTheLastSenderLeaves) {
  auto [tx, rx] = Texts::make();
  {
    const Texts::Sender copy = tx;
    EXPECT_EQ(copy.send("a"), std::nullopt);
    EXPECT_EQ(tx.send("b"), std::nullopt);
  }
  EXPECT_EQ(rx.queued(), 2u);
  std::optional<std::string> got;
  EXPECT_EQ(rx.receive_for(0ms, got), Texts::Wait::value);
  EXPECT_EQ(got, "a");
  // One sender is still there: an empty wait times out rather than closing.
  got.reset();
  EXPECT_EQ(rx.try_receive(got), Texts::Wait::value);
  EXPECT_EQ(got, "b");
  EXPECT_EQ(rx.receive_for(10ms, got), Texts::Wait::timeout);

  ASSERT_EQ(tx.send("last"), std::nullopt);
  { const Texts::Sender gone = std::move(tx); }
  EXPECT_EQ(rx.receive(), "last");  // queued values outlive their senders
  EXPECT_EQ(rx.receive(), std::nullopt);
  EXPECT_EQ(rx.receive_for(1s, got), Texts::Wait::closed);
}

TEST(Channel, ASendAfterTheReceiverIsGoneHandsTheValueBackAndQueuedOnesAreDestroyed) {
  auto [tx, rx] = Texts::make();
  auto alive = std::make_shared<int>(1);
  auto [ptx, prx] = Channel<std::shared_ptr<int>>::make();
  ASSERT_EQ(ptx.send(alive), std::nullopt);
  EXPECT_EQ(alive.use_count(), 2);
  { const auto dropped = std::move(prx); }
  // The queued copy went with the receiver, on the dropping thread.
  EXPECT_EQ(alive.use_count(), 1);
  const auto back = ptx.send(alive);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, alive);

  { const auto dropped = std::move(rx); }
  EXPECT_EQ(tx.send("late"), std::optional<std::string>("late"));
}

TEST(Channel, ABlockedReceiverWakesForAValueAndForTheLastSenderLeaving) {
  auto [tx, rx] = Texts::make();
  std::thread sender([tx = std::move(tx)]() mutable {
    (void)tx.send("hello");
    const Texts::Sender gone = std::move(tx);
  });
  EXPECT_EQ(rx.receive(), "hello");
  std::optional<std::string> got;
  // Generous: the sender thread ends whenever the machine lets it.
  EXPECT_EQ(rx.receive_for(30s, got), Texts::Wait::closed);
  sender.join();
}

TEST(Channel, ManySendersOnRealThreadsLoseNothingAndKeepEachSendersOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 5000;
  auto [tx, rx] = Channel<std::pair<int, int>>::make();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, tx = tx] {
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(tx.send({s, i}), std::nullopt);
    });
  }
  { const auto gone = std::move(tx); }
  std::vector<int> next(kSenders, 0);
  int total = 0;
  while (auto v = rx.receive()) {
    EXPECT_EQ(v->second, next[v->first]++);
    ++total;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kSenders * kEach);
}

}  // namespace
}  // namespace tova
