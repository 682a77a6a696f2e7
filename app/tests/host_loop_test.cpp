// The run loop's two doors for other threads: running a task on the main
// thread, and asking the program to end with a status (at once, once the loop
// has ended). Each case runs in a child: the loop is process-wide.

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app/src/shell/host/host.h"

namespace tova::app {
namespace {

TEST(HostLoop, TasksFromOtherThreadsRunOnTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::thread::id main_thread = std::this_thread::get_id();
        bool ran_on_main = false;
        std::thread other([&] {
          run_on_main([&] {
            ran_on_main = std::this_thread::get_id() == main_thread;
            request_exit(7);
          });
        });
        const int status = run_main_loop();
        other.join();
        std::_Exit(status == 7 && ran_on_main ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(HostLoop, ARequestBeforeTheLoopEndsItAtOnceAndTheFirstStatusCounts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        request_exit(4);
        request_exit(6);
        std::_Exit(run_main_loop() == 4 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(HostLoop, ARequestAfterTheLoopEndsTheProcessWithThatStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] { request_exit(0); }).join();
        (void)run_main_loop();
        // Nobody runs the loop now: the request ends the process itself.
        std::thread([] { request_exit(5); }).join();
        std::_Exit(1);
      },
      testing::ExitedWithCode(5), "");
}

}  // namespace
}  // namespace tova::app
