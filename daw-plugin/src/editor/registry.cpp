#include "daw-plugin/src/editor/registry.h"

#include <map>
#include <mutex>

namespace tova::plugin::editor {
namespace {

// Hosts call both faces on their main thread, but two hosts' plug-in scanners or
// a host with several GUI threads are not ruled out: a lock costs nothing here.
struct Registry {
  std::mutex mutex;
  std::map<const void*, EditorShared> entries;
};

Registry& registry() {
  // Never destroyed: a face's instance may unregister during the host's exit.
  static auto* r = new Registry;
  return *r;
}

}  // namespace

EditorRegistration::EditorRegistration(const void* instance, EditorShared shared) : instance_(instance) {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  r.entries.insert_or_assign(instance, std::move(shared));
}

EditorRegistration::~EditorRegistration() {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  r.entries.erase(instance_);
}

std::optional<EditorShared> find_editor_shared(const void* instance) {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  const auto it = r.entries.find(instance);
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace tova::plugin::editor
