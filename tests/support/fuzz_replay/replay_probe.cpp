// A fuzz target for the replay main's own tests: each input's first word says
// what the target does with it.
//
//   ok      returns 0          skip    returns -1 (libFuzzer's "do not keep")
//   abort   aborts             rc7     returns 7 (not allowed)
//   alloc   allocates inside an audio callback's scope
//   init?   aborts unless LLVMFuzzerInitialize ran first

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/src/rt/realtime_scope.h"

namespace {
bool initialized = false;
std::unique_ptr<int> sink;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  initialized = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.starts_with("abort")) std::abort();
  if (in.starts_with("init?") && !initialized) std::abort();
  if (in.starts_with("skip")) return -1;
  if (in.starts_with("rc7")) return 7;
  if (in.starts_with("alloc")) {
    const tova::rt::RealtimeScope scope;
    // Kept where the optimiser cannot prove it unused, so the allocation stays.
    sink = std::make_unique<int>(1);
    return *sink - 1;
  }
  return 0;
}
