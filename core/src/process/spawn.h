#pragma once

// Starting a child program: the one place that sets up posix_spawn, so every
// child (the audio converter, the plug-in copy, the YouTube tools, the updated
// program) starts from the same clean slate: only the standard streams it was
// given, no other descriptor of ours, and signals as a fresh program expects.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace tova {

// What one of the child's standard streams is.
struct ChildStream {
  enum class Kind { inherit, null_device, descriptor };
  Kind kind = Kind::inherit;
  int fd = -1;  // with Kind::descriptor: ours, duplicated onto the stream; it stays ours

  // Ours, as it is.
  static ChildStream inherit() { return {}; }
  // /dev/null: reads find the end at once, writes go nowhere.
  static ChildStream null_device() { return {Kind::null_device, -1}; }
  // `fd` (a pipe's end, a file), which the caller still owns and closes.
  static ChildStream descriptor(int fd) { return {Kind::descriptor, fd}; }
};

// Which process group and session the child is in.
enum class ChildGroup {
  ours,         // our group: a signal to our group reaches it too
  own_group,    // a group of its own (its pid): kill(-pid) reaches what it starts
  new_session,  // a session of its own: it outlives our terminal and our group
};

// How the child's signals start.
enum class ChildSignals {
  // No signal blocked and every signal at its default action, whatever this
  // thread blocks or this process ignores (a program started with SIGPIPE
  // ignored would not die on a closed pipe).
  fresh,
  // This thread's mask and this process's ignored signals, as exec leaves them.
  inherit,
};

// The child to start.
struct ChildSpec {
  // Run as it is: never looked up on PATH (a bare name is a file in the
  // working directory). It is also the child's argv[0].
  std::filesystem::path program;
  std::vector<std::string> args;  // argv[1..]
  // "NAME=value" entries; nothing: our own environment as it is at the call.
  std::optional<std::vector<std::string>> env;
  ChildStream input = ChildStream::inherit();   // its descriptor 0
  ChildStream output = ChildStream::inherit();  // 1
  ChildStream errors = ChildStream::inherit();  // 2
  ChildGroup group = ChildGroup::ours;
  ChildSignals signals = ChildSignals::fresh;
};

// [any-thread] Starts the child: its pid, which the caller waits for, or the
// system's text of why it could not start (a missing program: "No such file or
// directory"), no child then. Every descriptor of ours from 3 up is closed in
// the child whether or not it was opened close-on-exec, so no socket, key file
// or another child's pipe leaks into a program we did not write.
[[nodiscard]] tl::expected<pid_t, std::string> spawn_process(const ChildSpec& spec);

}  // namespace tova
