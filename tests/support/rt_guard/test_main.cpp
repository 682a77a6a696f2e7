// The main of every test executable: GoogleTest, plus a listener that fails any
// test during which an audio callback (on any thread) allocated or blocked.

#include <gtest/gtest.h>

#include "tests/support/rt_guard/rt_guard.h"

namespace {

class RealtimeViolationListener : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { before_ = tova::rt_guard::violations(); }
  void OnTestEnd(const testing::TestInfo& info) override {
    const auto now = tova::rt_guard::violations();
    if (now.total() != before_.total()) {
      std::fprintf(stderr, "rt_guard: %s.%s: an audio callback allocated, freed or blocked (%llu new violations)\n",
                   info.test_suite_name(), info.name(),
                   static_cast<unsigned long long>(now.total() - before_.total()));
      failed_ = true;
    }
  }
  bool failed() const { return failed_; }

 private:
  tova::rt_guard::Counts before_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto* listener = new RealtimeViolationListener;
  testing::UnitTest::GetInstance()->listeners().Append(listener);
  const int rc = RUN_ALL_TESTS();
  return rc != 0 || listener->failed() ? 1 : rc;
}
