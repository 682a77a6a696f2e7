// The main of a fuzz target in the normal build: every saved input of the
// target, once each, through the target's LLVMFuzzerTestOneInput, without
// libFuzzer. The test suite runs it with the target's committed folders (the
// written seeds, the corpus grown by fuzzing, the inputs that once crashed it),
// so what fuzzing found keeps being checked by every compiler and sanitizer
// build; finding new inputs is scripts/fuzz's work (clang, libFuzzer).
//
//   <target> FOLDER...     every regular file of each folder, in name order
//   <target> FILE...       those files
//
// A folder that does not exist holds no inputs (a target's crash folder appears
// with its first saved crash), but a run that finds no input at all fails: the
// target's folders are then misnamed. A finding is what it is under libFuzzer:
// an abort from a failed check, a sanitizer's report, or a crash; the input is
// named on stderr before it runs. An input during which an audio callback
// allocated or blocked (the real-time guard every test executable links) fails
// the run too.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/rt_guard/rt_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Defined by the targets that need a set-up before the first input; weak, so
// the others link without one.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

// The inputs named by one argument, in name order; false when it names
// something that exists but cannot be listed.
bool collect(const fs::path& arg, std::vector<fs::path>& out) {
  std::error_code ec;
  const fs::file_status st = fs::status(arg, ec);
  if (st.type() == fs::file_type::not_found) return true;
  if (ec) {
    std::fprintf(stderr, "fuzz replay: cannot read %s: %s\n", arg.c_str(), ec.message().c_str());
    return false;
  }
  if (fs::is_regular_file(st)) {
    out.push_back(arg);
    return true;
  }
  if (!fs::is_directory(st)) {
    std::fprintf(stderr, "fuzz replay: %s is neither a file nor a folder\n", arg.c_str());
    return false;
  }
  std::vector<fs::path> files;
  for (fs::directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "fuzz replay: cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
    return false;
  }
  std::sort(files.begin(), files.end());
  out.insert(out.end(), files.begin(), files.end());
  return true;
}

// The file's bytes in an allocation of exactly their size, so that a read past
// the end is a sanitizer's finding as it is under libFuzzer.
bool read_exact(const fs::path& file, std::unique_ptr<std::uint8_t[]>& data, std::size_t& size) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  size = bytes.size();
  data.reset(new std::uint8_t[size == 0 ? 1 : size]);
  std::copy(bytes.begin(), bytes.end(), data.get());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER_OR_FILE...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], inputs)) return 2;
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz replay: no input found in the folders given\n");
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  const auto start = std::chrono::steady_clock::now();
  int failures = 0;
  for (const fs::path& file : inputs) {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    if (!read_exact(file, data, size)) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", file.c_str());
      return 2;
    }
    std::fprintf(stderr, "Running: %s (%zu bytes)\n", file.c_str(), size);
    std::fflush(stderr);
    const auto before = tova::rt_guard::violations().total();
    const int rc = LLVMFuzzerTestOneInput(data.get(), size);
    // libFuzzer takes 0, and -1 for an input not to keep; anything else is a
    // fault of the target.
    if (rc != 0 && rc != -1) {
      std::fprintf(stderr, "fuzz replay: %s: the target returned %d\n", file.c_str(), rc);
      ++failures;
    }
    const auto violations = tova::rt_guard::violations().total() - before;
    if (violations != 0) {
      std::fprintf(stderr, "fuzz replay: %s: an audio callback allocated, freed or blocked (%llu violations)\n",
                   file.c_str(), static_cast<unsigned long long>(violations));
      ++failures;
    }
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "fuzz replay: %zu inputs in %lld ms, %d failed\n", inputs.size(), static_cast<long long>(ms),
               failures);
  return failures == 0 ? 0 : 1;
}
