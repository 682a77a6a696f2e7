#pragma once

// An audio log that keeps its lines for the tests to read; written from any
// thread (the audio, daw-audio and close helpers log while the test reads). And
// the lines of a captured text, counted by their beginnings.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/audio/backend.h"

namespace tova::test {

class KeptLog final : public AudioLog {
 public:
  void write(std::string_view line) override {
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines written since the last take, without their line feeds.
  std::vector<std::string> take() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = taken_; i < lines_.size(); ++i) {
      std::string l = lines_[i];
      if (!l.empty() && l.back() == '\n') l.pop_back();
      out.push_back(std::move(l));
    }
    taken_ = lines_.size();
    return out;
  }
  // Some line holds `text`.
  bool has(std::string_view text) const {
    return any_line([&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Some line is exactly `line`.
  bool has_line(std::string_view line) const {
    return any_line([&](const std::string& l) { return l == line; });
  }
  bool has_prefix(std::string_view prefix) const {
    return any_line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

 private:
  template <class Match>
  bool any_line(Match&& match) const {
    const std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), match);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
};

// The lines of a text (a captured standard error), without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// How many of `lines` begin with `prefix`.
inline std::size_t count_prefixed(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

}  // namespace tova::test
