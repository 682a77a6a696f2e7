/*
 * Helpers for the HTTP value types: method names, and lookup, replacement and checking of headers
 * kept as an ordered list. Lookup and replacement share one ASCII case-blind name comparison, so
 * they agree on which entries match.
 */
#include "engine/src/http/http_types.h"

#include <algorithm>

namespace tova::http {

std::string_view method_name(Method m) noexcept {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

bool header_name_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, independent of locale; bytes of 128 and above must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* find_header(const Headers& headers, std::string_view name) noexcept {
  for (const auto& h : headers) {
    if (header_name_equal(h.name, name)) return &h.value;
  }
  return nullptr;
}

void set_header(Headers& headers, std::string_view name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(), [&](const Header& h) { return header_name_equal(h.name, name); });
  if (first == headers.end()) {
    headers.push_back({std::string(name), std::move(value)});
    return;
  }
  // The first match keeps its place and its name's spelling; later duplicates go.
  first->value = std::move(value);
  headers.erase(std::remove_if(std::next(first), headers.end(),
                               [&](const Header& h) { return header_name_equal(h.name, name); }),
                headers.end());
}

bool valid_header_value(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, byte 200 would read as -56 and fail the test against 32.
    const auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 32 && b != 127);
  });
}

}  // namespace tova::http
