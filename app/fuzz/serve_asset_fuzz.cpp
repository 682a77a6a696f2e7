// The app scheme's answer to whatever address the page asks for, and the reading
// of a stored page file. The first byte picks which:
//
//   even: the rest is a request's address, served from a small table of the
//         app's files; the answer is a 200 with exactly one file's bytes and
//         type, or an empty 404
//   odd:  the rest is a stored stream, decompressed as a request would; it reads
//         or fails with a message, within MAX_ASSET_BYTES, never crashes
//
// Addresses come from the page; stored streams come from the build, so the
// second half guards a damaged table rather than an attacker.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/assets/asset_table.h"
#include "app/src/assets/compress.h"
#include "app/src/assets/serve.h"

using namespace tova::app;

namespace {

#define SERVE_FUZZ_CHECK(cond)                                                               \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);  \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

struct Table {
  std::vector<std::string> plain;
  std::vector<std::vector<std::uint8_t>> stored;
  std::vector<AssetEntry> entries;
  AssetTable table;

  Table() {
    const std::pair<std::string_view, std::string_view> files[] = {
        {"/app/app.min.js", "console.log(1)"},
        {"/app/fonts/OFL.txt", "licence"},
        {"/app/index.html", "<!doctype html><title>x</title>"},
        {"/app/data/a.json", "{}"},
    };
    for (const auto& [key, text] : files) {
      plain.emplace_back(text);
      stored.push_back(compress_asset({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).value());
    }
    for (std::size_t i = 0; i < plain.size(); ++i) entries.push_back({files[i].first, stored[i]});
    table = AssetTable{entries};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Table t;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    const AssetResponse r = serve_asset(t.table, "tovalune", "localhost", rest);
    if (r.status == 404) {
      SERVE_FUZZ_CHECK(r.body.empty() && r.content_type.empty());
      return 0;
    }
    SERVE_FUZZ_CHECK(r.status == 200);
    const std::string_view body(reinterpret_cast<const char*>(r.body.data()), r.body.size());
    bool one_of_the_files = false;
    for (std::size_t i = 0; i < t.plain.size(); ++i) {
      if (body == t.plain[i] && r.content_type == content_type_for(t.entries[i].key)) one_of_the_files = true;
    }
    SERVE_FUZZ_CHECK(one_of_the_files);
    // Only the app's origin is served (the scheme's letter case is free, the
    // host's is not).
    constexpr std::string_view origin = "tovalune://localhost";
    SERVE_FUZZ_CHECK(rest.size() > origin.size());
    for (std::size_t i = 0; i < origin.size(); ++i) {
      const char c = i < 8 ? static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i]))) : rest[i];
      SERVE_FUZZ_CHECK(c == origin[i]);
    }
    return 0;
  }
  const AssetEntry entry{"/app/fuzzed.bin", {data + 1, size - 1}};
  const auto bytes = decompress_asset(entry);
  if (bytes) {
    SERVE_FUZZ_CHECK(bytes->size() <= MAX_ASSET_BYTES);
  } else {
    SERVE_FUZZ_CHECK(!bytes.error().message.empty());
  }
  return 0;
}
