#pragma once

// Where the live broadcast's finished segments go: the service's storage through
// signed uploads, or the live folder during development.

#include <chrono>
#include <string_view>

#include "core/src/crypto.h"
#include "core/src/error.h"

namespace tova {

// One destination of a push's segments, driven by the "push-upload" thread: it
// uploads each segment in queue order and, once the queue has drained, announces
// the next segment ahead of time. Both calls come from that one thread.
class SegmentUploader {
 public:
  virtual ~SegmentUploader() = default;

  // [push-upload thread] Stores one whole segment. `name` is the segment's name
  // within the stream ("s/EPOCH-init.mp4", "s/EPOCH-INDEX.m4s"); `pacing` is how
  // long the upload may spread its sending over (0: at once), for a destination
  // that sends over the network. The error carries the text the push logs.
  [[nodiscard]] virtual Result<void> upload(std::string_view stream_id, std::string_view name, Bytes bytes,
                                            std::chrono::milliseconds pacing) = 0;

  // [push-upload thread] The segment `next_name` comes next: a destination may get
  // ready for it (fetch its upload credential). Silent on failure.
  virtual void prefetch(std::string_view stream_id, std::string_view next_name) = 0;
};

}  // namespace tova
