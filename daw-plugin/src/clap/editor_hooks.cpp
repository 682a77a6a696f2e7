/*
 * Publishes one shared hooks pointer through an atomic store and load.
 */
#include "daw-plugin/src/clap/editor_hooks.h"

#include <atomic>

namespace tova::plugin::clap {
namespace {

// Constant-initialized, so a static initializer in another file can install hooks at any point.
std::atomic<const EditorHooks*> installed{nullptr};

}  // namespace

void install_editor_hooks(const EditorHooks* hooks) noexcept { installed.store(hooks, std::memory_order_release); }

const EditorHooks* editor_hooks() noexcept { return installed.load(std::memory_order_acquire); }

}  // namespace tova::plugin::clap
