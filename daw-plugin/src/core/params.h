#pragma once

// The plug-in's persisted state: the editor window's size, its one field. The
// host saves it with the project; the plug-in has no automatable parameters.
//
// Persisted form: one entry, key "editor-state", whose value is the JSON text
//   {"size":[width,height]}
// (no spaces), width and height in logical units. The default saves as
// {"size":[340,150]}.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tova::plugin {

struct EditorSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const EditorSize&) const = default;
};

inline constexpr EditorSize DEFAULT_EDITOR_SIZE{340, 150};

// The editor window's state: its size (persisted) and whether it is open (not
// persisted). Read and written from the host's main thread and the editor's GUI
// thread without a lock.
class EditorWindowState {
 public:
  explicit EditorWindowState(EditorSize size = DEFAULT_EDITOR_SIZE) noexcept : size_(pack(size)) {}

  // [any-thread]
  EditorSize size() const noexcept { return unpack(size_.load(std::memory_order_acquire)); }
  void set_size(EditorSize size) noexcept { size_.store(pack(size), std::memory_order_release); }
  bool is_open() const noexcept { return open_.load(std::memory_order_acquire); }
  void set_open(bool open) noexcept { open_.store(open, std::memory_order_release); }

 private:
  // Width in the high half, height in the low: one atomic, so a reader never
  // pairs the width of one resize with the height of another.
  static constexpr std::uint64_t pack(EditorSize s) noexcept { return std::uint64_t{s.width} << 32 | s.height; }
  static constexpr EditorSize unpack(std::uint64_t v) noexcept {
    return {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)};
  }

  std::atomic<std::uint64_t> size_;
  std::atomic<bool> open_{false};
};

// Field key to JSON text, as hosts' state chunks carry the plug-in's fields.
using PersistedFields = std::map<std::string, std::string>;

struct TovaluneParams {
  static constexpr std::string_view EDITOR_STATE_KEY = "editor-state";

  EditorWindowState editor_state;

  // [main-thread] The persisted fields: exactly {"editor-state": {"size":[w,h]}}.
  PersistedFields serialize_fields() const;

  // [main-thread] Restores the size from the "editor-state" entry, ignoring every
  // other key. The entry must be a JSON object whose "size" is exactly two
  // integers in 0..4294967295 (other keys of the object are ignored); anything
  // else (not JSON, a missing key, wrong types) keeps the current size. A saved
  // state is outside input: it never throws.
  void deserialize_fields(const PersistedFields& fields);
};

// The persisted text of one size, and its reading: none when the text is not an
// acceptable editor state, as deserialize_fields describes. [any-thread]
std::string editor_state_json(EditorSize size);
std::optional<EditorSize> parse_editor_state(std::string_view text);

}  // namespace tova::plugin
