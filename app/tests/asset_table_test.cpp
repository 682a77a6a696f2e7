// The table of embedded page files: look-up, decompression on every request,
// content types, the answer to a web view's request, the build's tool, and the
// stored form read by Debian's own brotli.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/src/assets/asset_table.h"
#include "app/src/assets/compress.h"
#include "app/src/assets/serve.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova::app {

// Declared outside the test namespaces on purpose: inside the unnamed namespace below, these lines
// would declare different functions with internal linkage and would not link to the tables.
const AssetTable& fixture_page_assets();
const AssetTable& app_page_assets();

namespace asset_table_tests {
namespace {

// A file that cannot be opened is recorded as a failure with its path, but the test goes on with
// an empty vector, since EXPECT does not return.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the bytes so that gtest can compare and print them as vectors; an empty asset gives an
// empty vector.
std::vector<std::uint8_t> as_vector(const AssetBytes& bytes) { return {bytes.data(), bytes.data() + bytes.size()}; }

// Where each key of the fixture table came from (app/CMakeLists.txt).
std::string source_of(std::string_view key) {
  // The noise file has its own path macro; the other keys map into the fixtures folder.
  if (key == "/app/noise.bin") return APP_NOISE_FILE;
  // Dropping the 5 characters of "/app/" turns "/app/index.html" into "index.html" below the
  // fixtures folder. A key shorter than that would make substr throw.
  return std::string(APP_FIXTURES_DIR) + "/" + std::string(key.substr(5));
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in this string itself, so after the call pattern holds the real
    // folder name. It must therefore be a writable string and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "tova-assets-XXXXXX").string();
    // An empty path marks the failure, because a constructor cannot use ASSERT; the tests check
    // for it before they write anything.
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, and the
    // check keeps an empty path away from remove_all.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(AssetTable, FixtureTableIsSortedAndHoldsEveryListedFile) {
  const auto& entries = fixture_page_assets().entries;
  ASSERT_EQ(entries.size(), 8u);
  // Strictly less, so this rules out duplicate keys as well as a wrong order.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].key, entries[i].key);
  // The noise is stored at about its size: Brotli gains nothing on it.
  const AssetEntry* noise = find_asset(fixture_page_assets(), "/app/noise.bin");
  ASSERT_NE(noise, nullptr);
  // The two bounds together allow at most 63 bytes of overhead over the 1,572,864 bytes of the
  // lower one.
  EXPECT_GE(noise->stored.size(), 1572864u);
  EXPECT_LT(noise->stored.size(), 1572864u + 64);
  // The product's list holds the boot page, its times put in by the build.
  const AssetEntry* page = find_asset(app_page_assets(), "/app/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(page->stored.empty());
}

// The product carries the built font and its licence, which no page code asks
// for, byte for byte.
TEST(AssetTable, ProductCarriesTheBuiltFontAndItsLicence) {
  // The font is compared with the build folder's file and the licence with the source folder's;
  // index 0 is the font and index 1 the licence in both arrays below.
  const std::string font_file = std::string(APP_BUILD_DIR) + "/ui/fonts/Cubic_11.woff2";
  const std::string licence_file = std::string(APP_SOURCE_DIR) + "/ui/fonts/LICENSE.txt";
  std::vector<std::uint8_t> served[2];
  const char* keys[] = {"/app/fonts/Cubic_11.woff2", "/app/fonts/LICENSE.txt"};
  for (int i = 0; i < 2; ++i) {
    const AssetEntry* entry = find_asset(app_page_assets(), keys[i]);
    ASSERT_NE(entry, nullptr) << keys[i];
    auto bytes = decompress_asset(*entry);
    ASSERT_TRUE(bytes.has_value()) << keys[i];
    served[i] = as_vector(*bytes);
  }
  EXPECT_EQ(served[0], read_file(font_file));
  EXPECT_EQ(served[1], read_file(licence_file));
  // Guards the begin() + 4 in the next check, which would run past the end of a shorter file.
  ASSERT_GE(served[0].size(), 4u);
  // The WOFF2 signature. The comparison above only shows that the served bytes equal the file on
  // disk; this shows that the file is a WOFF2 font at all.
  EXPECT_EQ(std::string(served[0].begin(), served[0].begin() + 4), "wOF2");
  const std::string licence(served[1].begin(), served[1].end());
  for (const char* notice : {"font embedding exception", "BSD 3-clause", "WenQuanYi", "efont", "app/ui/tools/font/"})
    EXPECT_NE(licence.find(notice), std::string::npos) << notice;
}

TEST(AssetTable, FindsWholeKeysByteForByteOnly) {
  const AssetTable& table = fixture_page_assets();
  // Compares addresses, so the look-up has to return the table's own element and not an equal
  // copy; the loop variable must stay a reference for this to work.
  for (const auto& entry : table.entries) EXPECT_EQ(find_asset(table, entry.key), &entry) << entry.key;

  // Near misses, each differing from a real key in one way. The last one gives its length
  // explicitly: "/app/index.html" has 15 characters, so 16 keeps the trailing NUL, which a view
  // made from the plain literal would drop.
  const std::string_view misses[] = {
      "/app/INDEX.html",       // letter case
      "/app/Index.html",
      "/index.html",           // without "/app/"
      "app/index.html",        // without the leading slash
      "/app/index.htm",        // a prefix of a key
      "/app/index.html/",      // a key and more
      "/app/index.html ",
      "/app/",
      "/app",
      "",
      "/app/img/../index.html",  // no path arithmetic
      "/app//index.html",
      std::string_view("/app/index.html\0", 16),
  };
  for (const auto key : misses) EXPECT_EQ(find_asset(table, key), nullptr) << "\"" << key << "\"";

  // A table without entries has to answer like any other miss.
  const AssetTable empty{};
  EXPECT_EQ(find_asset(empty, "/app/index.html"), nullptr);
}

TEST(AssetTable, EachRequestDecompressesTheSourceBytesAnew) {
  const AssetTable& table = fixture_page_assets();
  for (const auto& entry : table.entries) {
    const auto first = decompress_asset(entry);
    ASSERT_TRUE(first) << entry.key << ": " << first.error().message;
    EXPECT_EQ(as_vector(*first), read_file(source_of(entry.key))) << entry.key;
    // first is still alive here, so the two buffers cannot share an address by reuse; that makes
    // the pointer comparison below meaningful.
    const auto second = decompress_asset(entry);
    ASSERT_TRUE(second);
    EXPECT_EQ(as_vector(*second), as_vector(*first));
    // Left out for empty assets, whose data pointers may well be equal, for instance both null.
    if (!first->empty()) {
      EXPECT_NE(second->data(), first->data()) << "a new buffer for each request";
    }
  }
  const auto empty = decompress_asset(*find_asset(table, "/app/empty.txt"));
  // An empty file is a success with no bytes, unlike the entry with no stored bytes in the next
  // test, which is an error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(AssetTable, DamagedStreamsFailWithTheKeyNamed) {
  const std::string text(100000, 'x');
  auto stored = compress_asset(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(stored);
  // Makes sure that removing two bytes below still leaves a real beginning of a stream, so "cut
  // short" is not the same case as "no bytes".
  ASSERT_GT(stored->size(), 4u);

  std::vector<std::uint8_t> cut(stored->begin(), stored->end() - 2);
  std::vector<std::uint8_t> trailing = *stored;
  // One extra byte after a complete stream: the decoder has to notice leftover input and not stop
  // at the stream's end.
  trailing.push_back(0);
  std::vector<std::uint8_t> garbage(64, 0xff);
  const std::vector<std::uint8_t> nothing;

  // Points at the vectors above, which outlive the loop.
  struct Case {
    const char* what;
    const std::vector<std::uint8_t>* bytes;
  };
  for (const Case& c : {Case{"cut short", &cut}, Case{"bytes after the stream", &trailing},
                        Case{"not Brotli", &garbage}, Case{"no bytes", &nothing}}) {
    const AssetEntry entry{"/app/broken.js", *c.bytes};
    const auto result = decompress_asset(entry);
    ASSERT_FALSE(result) << c.what;
    EXPECT_NE(result.error().message.find("/app/broken.js"), std::string::npos) << result.error().message;
  }
  // The control: the untouched stream decompresses to the original text, so the failures above
  // come from the damage and not from compress_asset.
  const AssetEntry whole{"/app/whole.js", *stored};
  const auto ok = decompress_asset(whole);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->data(), ok->data() + ok->size()), text);
}

TEST(AssetTable, ContentTypeGoesByExtension) {
  // The rows fix three rules: letter case is ignored (INDEX.HTML), only what follows the last dot
  // counts (app.js.map is not JavaScript), and the dot must be in the last path segment. Anything
  // unknown or without an extension becomes application/octet-stream.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/app/index.html", "text/html; charset=utf-8"},
      {"/app/app.min.js", "text/javascript; charset=utf-8"},
      {"/app/assets/characters/manifest.schema.json", "application/json"},
      {"/app/assets/characters/shadow/sprites.png", "image/png"},
      {"/app/fonts/OFL.txt", "text/plain; charset=utf-8"},
      {"/app/fonts/Cubic_11.woff2", "font/woff2"},
      {"/app/INDEX.HTML", "text/html; charset=utf-8"},
      {"/app/noise.bin", "application/octet-stream"},
      {"/app/README", "application/octet-stream"},
      {"/app/v1.2/README", "application/octet-stream"},  // a dot in a folder is no extension
      {"/app/app.js.map", "application/octet-stream"},
      {"/app/html", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

TEST(AssetTable, ServesOnlyTheAppsOriginByPath) {
  const AssetTable& table = fixture_page_assets();
  const auto page = read_file(source_of("/app/index.html"));
  struct Case {
    std::string_view uri;
    int status;
  };
  // Scheme, host and path all have to match: a port, a user name, an empty host or a longer host
  // that begins with "localhost" is refused. Malformed escapes and an encoded NUL also end as 404
  // and not as an error of another kind.
  const Case cases[] = {
      {"tovalune://localhost/app/index.html", 200},
      {"tovalune://localhost/app/index.html?v=2#top", 200},  // query and fragment are not the path
      {"tovalune://localhost/app/%69ndex.html", 200},         // percent-decoded like the web view does
      {"tovalune://localhost/app/INDEX.html", 404},
      {"tovalune://localhost/index.html", 404},
      {"tovalune://localhost/app/missing.html", 404},
      {"tovalune://localhost/app/", 404},
      {"tovalune://localhost", 404},
      {"tovalune://otherhost/app/index.html", 404},
      {"tovalune://localhost.example.com/app/index.html", 404},
      {"tovalune://localhost:8080/app/index.html", 404},
      {"tovalune://user@localhost/app/index.html", 404},
      {"tovalune:///app/index.html", 404},
      {"https://localhost/app/index.html", 404},
      {"tovalune://localhost/app/index.html%00", 404},
      {"tovalune://localhost/app/%zz", 404},
      {"not an address", 404},
      {"", 404},
  };
  for (const auto& c : cases) {
    const AssetResponse r = serve_asset(table, "tovalune", "localhost", c.uri);
    EXPECT_EQ(r.status, c.status) << c.uri;
    // The rows with 200 all name /app/index.html, in different spellings, so one expected page and
    // type serve for them; a new row for another file would need its own.
    if (c.status == 200) {
      EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
      EXPECT_EQ(as_vector(r.body), page) << c.uri;
    } else {
      // A refusal carries neither a body nor a content type, whatever the reason was.
      EXPECT_TRUE(r.body.empty()) << c.uri;
      EXPECT_TRUE(r.content_type.empty()) << c.uri;
    }
  }
}

TEST(AssetTable, DamagedEntryIsAServerErrorNotACrash) {
  const std::vector<std::uint8_t> garbage(16, 0xff);
  // The key is a valid one, so the look-up succeeds and the failure comes from decompression; that
  // is what separates this 500 from a 404.
  const AssetEntry entries[] = {{"/app/index.html", garbage}};
  const AssetTable table{entries};
  const AssetResponse r = serve_asset(table, "tovalune", "localhost", "tovalune://localhost/app/index.html");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
  EXPECT_NE(r.error.find("/app/index.html"), std::string::npos) << r.error;
}

TEST(AssetTable, DebiansBrotliReadsTheStoredForm) {
  if (std::system("command -v brotli >/dev/null 2>&1") != 0) {
    TOVA_PEER_MISSING() << "brotli (the command-line tool) is not installed";
  }
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Three different shapes of content: an ordinary page, bytes that do not compress, and an empty
  // file.
  for (const std::string_view key : {"/app/index.html", "/app/noise.bin", "/app/empty.txt"}) {
    const AssetEntry* entry = find_asset(fixture_page_assets(), key);
    ASSERT_NE(entry, nullptr);
    const std::string stored = dir.path() + "/stored.br";
    const std::string plain = dir.path() + "/plain";
    {
      // The inner block closes and so flushes the file before brotli opens it.
      std::ofstream out(stored, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(entry->stored.data()), static_cast<std::streamsize>(entry->stored.size()));
    }
    // -f lets brotli overwrite the output of the previous key, as the loop reuses both file names.
    const std::string command = "brotli -d -f -o '" + plain + "' '" + stored + "'";
    // ASSERT and not EXPECT: after a failed run, the file at plain could still be the previous
    // key's.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(read_file(plain), read_file(source_of(key))) << key;
  }
}

// The build's tool, run as the build runs it, on lists with one fault each.
TEST(AssetTable, EmbedToolStopsTheBuildOnABadList) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string page = std::string(APP_FIXTURES_DIR) + "/index.html";
  struct Case {
    const char* what;
    std::string list;
    const char* message;
  };
  // A list line is key, tab, path. The rows with a bad key point at a page that exists, so the key
  // is the only thing the tool can object to.
  const Case cases[] = {
      {"missing file", "/app/index.html\t" + dir.path() + "/nowhere.html\n", "is missing"},
      {"key twice", "/app/a.html\t" + page + "\n/app/a.html\t" + page + "\n", "listed twice"},
      {"not under /app/", "/index.html\t" + page + "\n", "not a key"},
      {"folder key", "/app/fonts/\t" + page + "\n", "not a key"},
      {"dot-dot", "/app/../index.html\t" + page + "\n", "not a key"},
      {"quote", "/app/a\".html\t" + page + "\n", "not a key"},
      {"no tab", "/app/index.html " + page + "\n", "no tab"},
  };
  for (const auto& c : cases) {
    const std::string list = dir.path() + "/assets.list";
    const std::string output = dir.path() + "/assets.cpp";
    const std::string log = dir.path() + "/log";
    // The temporary stream is destroyed at the end of this statement, so the list is complete on
    // disk before the tool reads it.
    std::ofstream(list, std::ios::trunc) << c.list;
    // The tool's error output goes to a file, as system() returns only the status.
    const std::string command = std::string(APP_EMBED_TOOL) + " '" + list + "' table '" + output + "' 2>'" + log + "'";
    const int status = std::system(command.c_str());
    // Exactly 1: a crash does not count as a refusal, and neither does the shell's 127 for a tool
    // it cannot find.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what;
    const auto said = read_file(log);
    EXPECT_NE(std::string(said.begin(), said.end()).find(c.message), std::string::npos)
        << c.what << ": " << std::string(said.begin(), said.end());
    // The rows share one output path, so a table written by one row would also fail the rows after
    // it.
    EXPECT_FALSE(std::filesystem::exists(output)) << c.what << ": no table is left for the build to take";
  }
}

}  // namespace
}  // namespace asset_table_tests
}  // namespace tova::app
