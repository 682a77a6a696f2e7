#pragma once

#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tova {

// A failure as a value: the user-facing message and the chain of causes beneath it.
// Nothing is thrown across a subsystem boundary; functions that can fail return
// Result<T>.
struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::vector<std::string> why) : message(std::move(msg)), causes(std::move(why)) {}

  // This error as the cause of a new one with `context` as its message.
  [[nodiscard]] Error wrap(std::string context) const {
    Error outer(std::move(context));
    outer.causes.reserve(causes.size() + 1);
    outer.causes.push_back(message);
    outer.causes.insert(outer.causes.end(), causes.begin(), causes.end());
    return outer;
  }

  // The full form used in log lines: the message, then each cause after ": ".
  [[nodiscard]] std::string full() const {
    std::string out = message;
    for (const auto& c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }

}  // namespace tova
