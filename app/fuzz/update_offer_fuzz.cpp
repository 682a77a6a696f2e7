// What the download host offers, read before anything is trusted. The first
// byte picks the reader:
//
//   even: the rest is an update manifest, read against the running 3.16.0; an
//         offer it returns is above it and has a semantic version
//   odd:  the rest is a .minisig text, parsed and checked against a fixed key
//         and a fixed archive; it must never pass (nobody holds the key's
//         secret half here), and a parsed signature's comment has no line break
//
// Either way: an error or a value, never a crash, a hang or a read outside the
// input.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/src/update/manifest.h"
#include "app/src/update/minisign.h"
#include "app/src/update/semver.h"

using namespace tova::app::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    static const SemVer running = *parse_semver("3.16.0");
    auto offer = read_manifest(rest, running);
    if (offer && offer->has_value()) {
      if (!((*offer)->semver > running) || !parse_semver((*offer)->version)) std::abort();
    }
    return 0;
  }
  auto parsed = parse_signature(rest);
  if (parsed && parsed->trusted_comment.find('\n') != std::string::npos) std::abort();
  PublicKey key;
  key.key.fill(0x5a);
  if (parsed) key.key_id = parsed->key_id;
  if (verify(key, "archive", rest)) std::abort();
  return 0;
}
