// The real-time toolkit every audio path stands on: the guard that polices the
// callbacks, the swap cell, the try-lock mutex, the SPSC ring and the manual clock.

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/mix/conceal.h"
#include "core/src/mix/member_filter.h"
#include "core/src/mix/reverb.h"
#include "core/src/rt/clock.h"
#include "core/src/rt/denormals.h"
#include "core/src/rt/realtime_scope.h"
#include "core/src/rt/spsc_ring.h"
#include "core/src/rt/swap_cell.h"
#include "core/src/rt/thread.h"
#include "core/src/rt/try_mutex.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

// The guard must see what a careless callback does, or every later test under it
// proves nothing.
TEST(RealtimeGuard, SeesAllocationFreeAndBlockingLock) {
  auto allocs = rt_guard::measure_forgiven([] {
    auto* p = new std::vector<int>(100);
    delete p;
  });
  EXPECT_GE(allocs.allocations, 1u);
  EXPECT_GE(allocs.frees, 1u);

  std::mutex m;
  auto locks = rt_guard::measure_forgiven([&] {
    m.lock();
    m.unlock();
  });
  if (rt_guard::locks_checked()) {
    EXPECT_EQ(locks.locks, 1u);
  }

  auto clean = rt_guard::measure_forgiven([&] {
    if (m.try_lock()) m.unlock();
    std::atomic<int> a{0};
    a.fetch_add(1);
  });
  EXPECT_EQ(clean.total(), 0u);
}

TEST(RealtimeGuard, OnlyInsideTheScope) {
  auto outside = rt_guard::measure_forgiven([] {
    rt::NonRealtimeScope lift;
    auto v = std::make_unique<int>(3);
    EXPECT_EQ(*v, 3);
  });
  EXPECT_EQ(outside.total(), 0u);
}

TEST(SwapCell, ReadsAreRealtimeSafeAndSeeTheLatestValue) {
  rt::SwapCell<int> cell;
  {
    rt_guard::ExpectRealtimeSafe rt;
    auto r = cell.read();
    EXPECT_FALSE(r);
  }
  cell.store(std::make_shared<int>(7));
  {
    rt_guard::ExpectRealtimeSafe rt;
    auto r = cell.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
  }
  cell.store(nullptr);
  EXPECT_FALSE(cell.read());
}

TEST(SwapCell, ReplacedValueOutlivesItsReaderAndIsFreedByTheWriter) {
  struct Tracked {
    explicit Tracked(std::atomic<int>& live) : live_(live) { ++live_; }
    ~Tracked() { --live_; }
    std::atomic<int>& live_;
  };
  std::atomic<int> live{0};
  rt::SwapCell<Tracked> cell(std::make_shared<Tracked>(live));
  {
    auto pinned = cell.read();
    cell.store(std::make_shared<Tracked>(live));
    // The reader still holds the first value: it must not have been destroyed.
    EXPECT_EQ(live.load(), 2);
    EXPECT_EQ(cell.retired_count(), 1u);
    EXPECT_EQ(&pinned->live_, &live);
  }
  cell.collect();
  EXPECT_EQ(cell.retired_count(), 0u);
  EXPECT_EQ(live.load(), 1);
}

// Two audio-like readers hammer the cell while a writer replaces the value; every
// value seen must be whole (both halves equal) and alive.
TEST(SwapCell, ConcurrentReadersNeverSeeTornOrFreedValues) {
  struct Pair {
    std::uint64_t a, b;
  };
  rt::SwapCell<Pair> cell(std::make_shared<Pair>(Pair{0, 0}));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bad{0}, reads{0};
  std::atomic<int> started{0};
  auto reader = [&] {
    rt::RealtimeScope rt;
    started.fetch_add(1);
    while (!stop.load(std::memory_order_relaxed)) {
      auto r = cell.read();
      if (!r || r->a != r->b) bad.fetch_add(1);
      reads.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::thread t1(reader), t2(reader);
  // Write only while both readers run; on a loaded machine they may start late.
  while (started.load() < 2) std::this_thread::yield();
  for (std::uint64_t i = 1; i <= 20000; ++i) cell.store(std::make_shared<Pair>(Pair{i, i}));
  while (reads.load() == 0) std::this_thread::yield();
  stop = true;
  t1.join();
  t2.join();
  cell.collect();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(cell.retired_count(), 0u);
}

TEST(TryMutex, BusyOrBrokenSkipsTheWork) {
  rt::TryMutex<int> m;
  {
    auto held = m.lock();
    *held = 4;
    std::thread other([&] { EXPECT_FALSE(m.try_lock().has_value()); });
    other.join();
  }
  {
    rt_guard::ExpectRealtimeSafe rt;
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(**g, 4);
  }
  EXPECT_THROW(
      {
        auto g = m.lock();
        *g = 5;
        throw std::runtime_error("holder failed midway");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_broken());
  EXPECT_FALSE(m.try_lock().has_value());
  // Control threads still reach the value and can repair or inspect it.
  EXPECT_EQ(*m.lock(), 5);
}

// Mended fault: try_lock read the broken mark before taking the lock, so a holder
// that threw between the two handed its half-updated value to the next callback.
// In every round a holder writes half of an update and throws while another thread
// spins on try_lock: whatever guard it gets must be on a value not marked broken.
TEST(TryMutex, NoGuardOnAValueMarkedBrokenWhileTryLocking) {
  constexpr int ROUNDS = 2000;
  constexpr int HALF = -1;
  // One value per round, and one thread for all rounds: starting a thread per
  // round costs milliseconds on a loaded machine.
  const std::unique_ptr<rt::TryMutex<int>[]> values(new rt::TryMutex<int>[ROUNDS]);
  std::atomic<int> spinning_on{-1};
  std::atomic<int> broken_guards{0};
  std::thread callback([&] {
    for (int round = 0; round < ROUNDS; ++round) {
      rt::TryMutex<int>& m = values[round];
      spinning_on.store(round, std::memory_order_release);
      while (true) {
        const bool was_broken = m.is_broken();
        if (auto g = m.try_lock()) {
          // Only a holder marks it, before unlocking, and we hold it now.
          if (m.is_broken() || **g == HALF) broken_guards.fetch_add(1, std::memory_order_relaxed);
        }
        if (was_broken) break;  // one more try after the mark was seen
      }
    }
  });
  for (int round = 0; round < ROUNDS; ++round) {
    while (spinning_on.load(std::memory_order_acquire) != round) std::this_thread::yield();
    try {
      // Taken by try_lock too: a blocking lock() would mostly sleep while the other
      // thread spins, and the rounds would crawl.
      auto g = [&] {
        while (true) {
          if (auto taken = values[round].try_lock()) return std::move(*taken);
          std::this_thread::yield();
        }
      }();
      *g = HALF;
      throw std::runtime_error("holder failed midway");
    } catch (const std::runtime_error&) {
    }
  }
  callback.join();
  EXPECT_EQ(broken_guards.load(), 0) << "of " << ROUNDS << " rounds";
}

TEST(SpscRing, WholeBlockOrNothingAndWrapAround) {
  rt::SpscRing<int> ring(8);
  const std::vector<int> five{1, 2, 3, 4, 5};
  std::vector<int> out(8);
  {
    rt_guard::ExpectRealtimeSafe rt;
    EXPECT_TRUE(ring.push_all(five));
    EXPECT_FALSE(ring.push_all(five));  // 3 free: the whole block is dropped
    EXPECT_EQ(ring.readable(), 5u);
    EXPECT_EQ(ring.pop(std::span<int>(out.data(), 4)), 4u);
    EXPECT_TRUE(ring.push_all(five));  // wraps past the end
    EXPECT_EQ(ring.pop(out), 6u);
  }
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 6), (std::vector<int>{5, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ring.readable(), 0u);
}

// A producer and a consumer on two real threads: the consumer must receive the
// exact sequence, in order, with nothing lost but what the producer knowingly
// dropped (and dropped blocks stay whole).
TEST(SpscRing, PeekLeavesElementsAndDiscardFreesThemAcrossTheEnd) {
  rt::SpscRing<int> ring(5);
  ASSERT_TRUE(ring.push_all(std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ring.discard(3), 3u);
  ASSERT_TRUE(ring.push_all(std::vector<int>{5, 6, 7}));  // 4 5 | 6 7 wraps
  const auto pieces = ring.peek(10);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces.first.size(), 2u);
  EXPECT_EQ(pieces.second.size(), 2u);
  EXPECT_EQ((std::vector<int>{pieces[0], pieces[1], pieces[2], pieces[3]}), (std::vector<int>{4, 5, 6, 7}));
  EXPECT_EQ(ring.readable(), 4u);
  EXPECT_EQ(ring.peek(1).size(), 1u);
  EXPECT_EQ(ring.discard(9), 4u);
  EXPECT_EQ(ring.peek(3).size(), 0u);
}

TEST(SpscRing, TwoThreadsKeepOrderAndWholeBlocks) {
  rt::SpscRing<std::uint32_t> ring(64);
  constexpr std::uint32_t kBlocks = 200000;
  std::atomic<bool> done{false};
  std::vector<std::uint32_t> received;
  received.reserve(kBlocks * 4);
  std::thread consumer([&] {
    std::uint32_t buf[16];
    while (true) {
      const bool finished = done.load(std::memory_order_acquire);
      const auto n = ring.pop(std::span<std::uint32_t>(buf));
      received.insert(received.end(), buf, buf + n);
      if (finished && n == 0) break;
    }
  });
  std::uint64_t dropped = 0;
  {
    rt::RealtimeScope rt;
    for (std::uint32_t b = 0; b < kBlocks; ++b) {
      const std::uint32_t block[4] = {b * 4, b * 4 + 1, b * 4 + 2, b * 4 + 3};
      if (!ring.push_all(block)) ++dropped;
    }
  }
  done.store(true, std::memory_order_release);
  consumer.join();
  ASSERT_EQ(received.size(), (kBlocks - dropped) * 4);
  for (std::size_t i = 0; i < received.size(); i += 4) {
    ASSERT_EQ(received[i] % 4, 0u);
    for (int k = 1; k < 4; ++k) ASSERT_EQ(received[i + k], received[i] + k);
    if (i > 0) {
      ASSERT_GT(received[i], received[i - 4]);
    }
  }
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock;
  const auto t0 = clock.now();
  const auto w0 = clock.wall_now();
  EXPECT_EQ(clock.now(), t0);
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.wall_now() - w0, std::chrono::milliseconds(1500));
}


// The recursive kernels of the output path after a loud block and then 10 s of
// silence at 48 kHz, in 64-frame blocks as the output callback runs them: how many
// values of their state are subnormal.
std::size_t subnormals_after_a_tail() {
  constexpr std::size_t BLOCK = 64;
  constexpr std::size_t SILENT_BLOCKS = 10 * 48000 / BLOCK;
  std::array<float, BLOCK> loud_left{};
  std::array<float, BLOCK> loud_right{};
  for (std::size_t i = 0; i < BLOCK; ++i) {
    loud_left[i] = i % 2 == 0 ? 1.0f : -1.0f;
    loud_right[i] = i % 3 == 0 ? 1.0f : -0.5f;
  }
  std::array<float, BLOCK> silence{};
  std::array<float, BLOCK> bus_left{};
  std::array<float, BLOCK> bus_right{};

  auto reverb = std::make_unique<Reverb>();
  MemberFilter filter;
  DecayConcealer decay;
  std::array<float, kConcealHistorySamples> history{};
  history.back() = 1.0f;

  std::array<float, BLOCK> left = loud_left;
  std::array<float, BLOCK> right = loud_right;
  reverb->add_wet(left, right, 0.5f);
  render_member(filter, bus_left, bus_right, loud_left, loud_right, BLOCK, 1.0f, 0.0f, 60);
  decay.start(history, 0);
  float concealed = 0.0f;
  for (std::size_t b = 0; b < SILENT_BLOCKS; ++b) {
    left.fill(0.0f);
    right.fill(0.0f);
    reverb->add_wet(left, right, 0.5f);
    bus_left.fill(0.0f);
    bus_right.fill(0.0f);
    render_member(filter, bus_left, bus_right, silence, silence, BLOCK, 1.0f, 0.0f, 60);
    for (std::size_t i = 0; i < BLOCK; ++i) concealed = decay.next();
  }

  std::size_t n = 0;
  const auto count = [&](float v) { n += std::fpclassify(v) == FP_SUBNORMAL ? 1 : 0; };
  for (const ReverbSide* side : {&reverb->left_side(), &reverb->right_side()}) {
    for (const Comb& c : side->combs) {
      count(c.state);
      for (const float v : c.line) count(v);
    }
    for (const Allpass& a : side->allpasses) {
      for (const float v : a.line) count(v);
    }
  }
  for (const float v : filter.left_state) count(v);
  for (const float v : filter.right_state) count(v);
  count(decay.value());
  count(concealed);
  for (const float v : left) count(v);
  for (const float v : bus_left) count(v);
  return n;
}

// Each on a thread of its own, which starts in the process's default mode.
template <class Fn>
auto on_fresh_thread(Fn fn) {
  decltype(fn()) result{};
  std::thread([&] { result = fn(); }).join();
  return result;
}

TEST(FlushDenormals, TheFiltersHoldNoSubnormalAfterTenSecondsOfSilence) {
  if (!rt::CAN_FLUSH_DENORMALS) GTEST_SKIP() << "no flush-to-zero mode on this architecture";
  // Without the scope the tails settle in the subnormal range (else this test
  // would prove nothing).
  const std::size_t unflushed = on_fresh_thread([] { return subnormals_after_a_tail(); });
  const std::size_t flushed = on_fresh_thread([] {
    const rt::FlushDenormalsScope denormals;
    return subnormals_after_a_tail();
  });
  std::printf("subnormal state values after a tail and 10 s of silence: %zu without the scope, %zu inside it\n",
              unflushed, flushed);
  EXPECT_GT(unflushed, 100u);
  EXPECT_EQ(flushed, 0u);
}

TEST(FlushDenormals, RestoresTheModeItFoundAndNests) {
  if (!rt::CAN_FLUSH_DENORMALS) GTEST_SKIP() << "no flush-to-zero mode on this architecture";
  const auto modes = on_fresh_thread([] {
    std::array<bool, 4> seen{};
    seen[0] = rt::denormals_flushed();
    {
      const rt::FlushDenormalsScope outer;
      seen[1] = rt::denormals_flushed();
      {
        const rt::FlushDenormalsScope inner;
      }
      seen[2] = rt::denormals_flushed();  // the inner scope left the outer's mode
    }
    seen[3] = rt::denormals_flushed();
    return seen;
  });
  EXPECT_EQ(modes, (std::array<bool, 4>{false, true, true, false}));
  // Subnormals go through arithmetic untouched outside the scope.
  const float tiny = on_fresh_thread([] {
    volatile float x = 1e-38f;
    return x * 0.5f;
  });
  EXPECT_EQ(std::fpclassify(tiny), FP_SUBNORMAL);
}

// A thread's alternate signal stack, as ThreadSetUp gives it: one of its own
// while the object lives, taken away and unmapped after; a thread that already
// has one keeps it, and nothing is mapped.
TEST(ThreadSetUp, OwnSignalStackForTheThreadsLifetime) {
  struct Seen {
    bool none_at_start = false;
    bool gave = false;
    std::size_t size = 0;
    void* stack = nullptr;
    std::string name;
    bool none_after = false;
    bool unmapped_after = false;
    bool nested_gave = true;
  } seen;
  std::thread([&] {
    stack_t st{};
    seen.none_at_start = ::sigaltstack(nullptr, &st) == 0 && (st.ss_flags & SS_DISABLE) != 0;
    {
      const rt::ThreadSetUp set_up("probe-thread");
      seen.gave = set_up.gave_signal_stack();
      ::sigaltstack(nullptr, &st);
      seen.size = (st.ss_flags & SS_DISABLE) != 0 ? 0 : st.ss_size;
      seen.stack = st.ss_sp;
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen.name = name;
      // A second one inside keeps the first's stack and leaves it in place.
      {
        const rt::ThreadSetUp inner("probe-inner");
        seen.nested_gave = inner.gave_signal_stack();
      }
      ::sigaltstack(nullptr, &st);
      EXPECT_EQ(st.ss_sp, seen.stack);
    }
    seen.none_after = ::sigaltstack(nullptr, &st) == 0 && (st.ss_flags & SS_DISABLE) != 0;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    void* first_page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(seen.stack) & ~(page - 1));
    seen.unmapped_after = ::msync(first_page, page, MS_ASYNC) == -1 && errno == ENOMEM;
  }).join();
  EXPECT_TRUE(seen.none_at_start) << "a new thread starts without one";
  EXPECT_TRUE(seen.gave);
  EXPECT_GE(seen.size, 64u * 1024);
  EXPECT_EQ(seen.size, rt::signal_stack_size());
  EXPECT_EQ(seen.name, "probe-thread");
  EXPECT_FALSE(seen.nested_gave);
  EXPECT_TRUE(seen.none_after);
  EXPECT_TRUE(seen.unmapped_after);

  // A thread with a stack of its own keeps it.
  std::thread([] {
    alignas(16) static char own[64 * 1024];
    stack_t mine{};
    mine.ss_sp = own;
    mine.ss_size = sizeof own;
    ASSERT_EQ(::sigaltstack(&mine, nullptr), 0);
    {
      const rt::ThreadSetUp set_up("probe-kept");
      EXPECT_FALSE(set_up.gave_signal_stack());
    }
    stack_t st{};
    ::sigaltstack(nullptr, &st);
    EXPECT_EQ(st.ss_sp, static_cast<void*>(own));
    EXPECT_EQ(st.ss_flags & SS_DISABLE, 0);
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }).join();
}

}  // namespace
}  // namespace tova
