#include "daw-plugin/src/clap/state.h"

#include <array>

#include <nlohmann/json.hpp>

namespace tova::plugin::clap {

std::string encode_fields(const PersistedFields& fields) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, text] : fields) object[key] = text;
  // Our fields are ASCII JSON; replacing rather than throwing keeps a stray byte
  // from costing the whole state.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PersistedFields decode_fields(std::string_view text) noexcept {
  PersistedFields fields;
  try {
    const auto object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return fields;
    for (const auto& [key, value] : object.items()) {
      if (value.is_string()) fields.emplace(key, value.get<std::string>());
    }
  } catch (...) {
    // Only running out of memory gets here; a state we cannot hold is no state.
    fields.clear();
  }
  return fields;
}

bool write_all(const clap_ostream_t& stream, std::string_view bytes) noexcept {
  if (stream.write == nullptr) return false;
  while (!bytes.empty()) {
    const std::int64_t n = stream.write(&stream, bytes.data(), bytes.size());
    if (n <= 0 || static_cast<std::uint64_t>(n) > bytes.size()) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_all(const clap_istream_t& stream, std::size_t cap) noexcept {
  if (stream.read == nullptr) return std::nullopt;
  try {
    std::string bytes;
    std::array<char, 4096> chunk;
    for (;;) {
      const std::int64_t n = stream.read(&stream, chunk.data(), chunk.size());
      if (n == 0) return bytes;
      if (n < 0 || static_cast<std::uint64_t>(n) > chunk.size()) return std::nullopt;
      if (bytes.size() + static_cast<std::size_t>(n) > cap) return std::nullopt;
      bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tova::plugin::clap
