/*
 * Keeps one optional path for the whole process behind a mutex. Both are function-local statics,
 * built on first use, so callers do not depend on static initialisation order.
 */
#include "engine/src/state/log_path.h"

#include <mutex>

namespace tova {
namespace {
std::mutex& log_path_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::filesystem::path>& recorded_log_path() {
  static std::optional<std::filesystem::path> path;
  return path;
}
}  // namespace

void set_log_file_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(log_path_mutex());
  recorded_log_path() = std::move(path);
}

std::optional<std::filesystem::path> log_file_path() {
  std::lock_guard lock(log_path_mutex());
  // The copy is made before the lock is released.
  return recorded_log_path();
}

}  // namespace tova
