#include "core/src/rt/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace tova::rt {
namespace {

// What the crash log's own handler has on the main thread.
constexpr std::size_t kSignalStackFloor = 64 * 1024;

std::size_t page_size() noexcept {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}  // namespace

void set_thread_name(std::string_view name) noexcept {
  std::array<char, 16> buf{};
  const auto n = std::min(name.size(), buf.size() - 1);
  std::copy_n(name.data(), n, buf.data());
  pthread_setname_np(pthread_self(), buf.data());
}

std::size_t signal_stack_size() noexcept {
  // glibc asks the kernel: AVX-512 state makes a signal frame larger than the
  // old SIGSTKSZ constant.
  const long wanted = ::sysconf(_SC_SIGSTKSZ);
  std::size_t size = std::max(kSignalStackFloor, wanted > 0 ? static_cast<std::size_t>(wanted) : 0);
  const std::size_t page = page_size();
  return (size + page - 1) / page * page;
}

ThreadSetUp::ThreadSetUp(std::string_view name) noexcept {
  set_thread_name(name);
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  const std::size_t guard = page_size();
  const std::size_t size = signal_stack_size();
  void* mapping = ::mmap(nullptr, guard + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  // Stacks grow down: a handler that overran its stack meets the guard page
  // rather than whatever the kernel mapped below.
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + guard;
  stack.ss_size = size;
  if (::mprotect(mapping, guard, PROT_NONE) != 0 || ::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, guard + size);
    return;
  }
  mapping_ = mapping;
  mapped_ = guard + size;
}

ThreadSetUp::~ThreadSetUp() {
  if (mapping_ == nullptr) return;
  // Taken off only while it is still the thread's: the body may have put in
  // one of its own.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
      current.ss_sp == static_cast<char*>(mapping_) + page_size()) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) != 0) return;  // running on it: leave it mapped
  }
  ::munmap(mapping_, mapped_);
}

}  // namespace tova::rt
