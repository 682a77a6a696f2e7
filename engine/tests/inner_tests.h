#pragma once

// Tests that run only inside a child run of this test executable (a private
// keyring, a network namespace, a private bus): the child is started with a
// filter naming them, and they register themselves only where the child's
// setup is found, so an ordinary run neither runs nor skips them.

#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace tova::test {

// This test executable's own path, to run single cases of it in a child.
inline std::string self_executable() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// A test whose body is a plain function, registered at run time.
class InnerTest : public ::testing::Test {
 public:
  explicit InnerTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

inline void register_inner(const char* suite, const char* name, void (*body)()) {
  ::testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> ::testing::Test* { return new InnerTest(body); });
}

}  // namespace tova::test
