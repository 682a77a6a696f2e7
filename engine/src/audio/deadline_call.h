#pragma once

// Runs a call that may hang (an audio library stopping or closing a stream whose
// server died) on a helper thread, and gives up waiting for it at a deadline. The
// caller's thread (the "audio" thread) then goes on; the helper keeps whatever the
// call owns until the call returns, if ever, so nothing it touches is freed under
// it.

#include <chrono>
#include <functional>

namespace tova {

enum class DeadlineOutcome : bool { finished, abandoned };

// [control-thread] Runs `work` on a helper thread named `thread_name` and waits at
// most `limit` for it. Finished: the helper was joined. Abandoned: it was detached
// and still runs `work`, which owns what it needs. When no thread can be started
// `work` runs on the calling thread.
DeadlineOutcome run_with_deadline(std::function<void()> work, std::chrono::milliseconds limit,
                                  const char* thread_name);

}  // namespace tova
