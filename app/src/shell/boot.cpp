/*
 * Gathers the system's name from os-release and the version of the running WebKitGTK, compares
 * dotted versions, and renders the results as a line of text and as a script for the page. The
 * parsing works on text handed to it; only read_system_name goes to the disk, through read_text. A
 * value that cannot be found stays an empty optional until it is rendered, as a fallback word in
 * the line and as null in the JSON.
 */
#include "app/src/shell/boot.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include <webkit2/webkit2.h>

#include "core/src/json/writer.h"
#include "core/src/text/utf8.h"

namespace tova::app {
namespace {

constexpr std::string_view kUnreadable = "讀不到";

// Every part of `version` as a number; none when one does not read.
std::optional<std::vector<std::uint32_t>> version_parts(std::string_view version) {
  std::vector<std::uint32_t> parts;
  std::string_view rest = trim_white_space(version);
  // Left only by a return: at the last part, or at one that does not read. A trailing dot, as in
  // "2.50.", leaves an empty last part and so rejects the whole version.
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so value fits 32 bits before the next multiplication and the
      // 64-bit sum cannot wrap, however long the part is.
      if (value > UINT32_MAX) return std::nullopt;
    }
    parts.push_back(static_cast<std::uint32_t>(value));
    if (dot == std::string_view::npos) return parts;
    rest.remove_prefix(dot + 1);
  }
}

// One os-release value: unquoted, "double" (with \" \\ \$ \` escapes) or
// 'single'. A value whose quotes do not close is taken as it stands.
std::string os_release_value(std::string_view raw) {
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return std::string(raw.substr(1, raw.size() - 2));
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) {
        const char next = inner[i + 1];
        if (next == '"' || next == '\\' || next == '$' || next == '`') {
          out += next;
          ++i;
          continue;
        }
      }
      // A backslash before any other character is kept, along with that character.
      out += inner[i];
    }
    return out;
  }
  // Unquoted: shell rules let a backslash escape the next character.
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

std::optional<std::string> read_text(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::nullopt;
  return text;
}

void optional_string(json::Writer& writer, const std::optional<std::string>& value) {
  if (value) {
    writer.string(*value);
  } else {
    writer.null();
  }
}

}  // namespace

std::string Boot::system_line() const {
  return "系統:" + std::string(macos ? std::string_view(*macos) : kUnreadable) + ",WebKitGTK " +
         std::string(safari ? std::string_view(*safari) : kUnreadable);
}

bool Boot::safari_too_old(std::string_view minimum) const { return safari && version_older(*safari, minimum); }

bool version_older(std::string_view version, std::string_view minimum) {
  const auto have = version_parts(version);
  const auto need = version_parts(minimum);
  if (!have || !need) return false;
  const std::size_t n = std::max(have->size(), need->size());
  for (std::size_t i = 0; i < n; ++i) {
    // With 2.50 against 2.50.6 the third place compares 0 with 6, so 2.50 is older; against 2.50.0
    // the two are equal.
    const std::uint32_t a = i < have->size() ? (*have)[i] : 0;
    const std::uint32_t b = i < need->size() ? (*need)[i] : 0;
    if (a != b) return a < b;
  }
  return false;
}

std::optional<std::string> system_name_from_os_release(std::string_view text) {
  std::optional<std::string> pretty, name, version;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim_white_space(text.substr(0, end));
    // Cut off before the checks below, so a skipped line cannot stall the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string value = os_release_value(line.substr(eq + 1));
    // A skipped value leaves an earlier one for the same key in place; among usable duplicates the
    // last wins.
    if (value.empty() || !valid_utf8(value)) continue;
    if (key == "PRETTY_NAME") pretty = std::move(value);
    if (key == "NAME") name = std::move(value);
    if (key == "VERSION_ID") version = std::move(value);
  }
  if (pretty) return pretty;
  if (name && version) return *name + " " + *version;
  if (name) return name;
  return version;
}

std::optional<std::string> read_system_name() {
  // os-release(5): /etc/os-release wins; /usr/lib/os-release is the fallback.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    // The first file that can be read decides, even when it yields no name.
    if (auto text = read_text(path)) return system_name_from_os_release(*text);
  }
  return std::nullopt;
}

std::string running_webkit_version() {
  // These functions report the library loaded at run time, whereas the WEBKIT_*_VERSION macros are
  // fixed when the program is built.
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

std::string BootInfo::json() const {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("log");
  writer.string(log.string());
  writer.key("macos");
  optional_string(writer, macos);
  writer.key("safari");
  optional_string(writer, safari);
  writer.key("safari_too_old");
  writer.boolean(safari_too_old);
  writer.end_object();
  return out;
}

std::string BootInfo::init_script() const { return "window.__TOVALUNE_BOOT__ = " + json() + ";"; }

}  // namespace tova::app
