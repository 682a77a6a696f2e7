#pragma once

// The update manifest on the maker's download host, and what makes a signed
// archive the release it claims to be.
//
//   {"version": "3.17.0",
//    "archives": {"x86_64": {"url": "https://…/tovalune-3.17.0-linux-x86_64.tar.gz",
//                            "minisig": "<the .minisig file's text>"}}}
//
// Other keys are ignored (room for release notes). The manifest itself is not
// signed: only the archive is, and its signed trusted comment names the version
// and platform it was made for ("version:3.17.0 platform:linux-x86_64"), so a
// manifest cannot pass an older signed archive off under a higher number, nor
// another platform's. [any-thread]

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/update/minisign.h"
#include "app/src/update/semver.h"
#include "core/src/error.h"

namespace tova::app::update {

// A manifest is a few hundred bytes; anything near this is not one.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

// The manifest's key for this build's archives, and the platform its signed
// comment must name.
[[nodiscard]] std::string_view build_architecture() noexcept;
[[nodiscard]] std::string build_platform();  // "linux-" + architecture

struct Offer {
  std::string version;  // as the manifest gives it
  SemVer semver;
  std::string url;
  std::string minisig;
};

// The manifest's offer for this architecture when its version is above
// `running`; none when it is not, or when it has no archive for us. A body that
// is not a manifest (too large, not JSON, missing fields, a malformed version)
// is an error.
[[nodiscard]] Result<std::optional<Offer>> read_manifest(std::string_view body, const SemVer& running);

// The archive's signature with `key`, then its trusted comment: the offer's
// version and this build's platform. Errors name what failed.
[[nodiscard]] Result<void> verify_release(const PublicKey& key, std::string_view archive, const Offer& offer);

}  // namespace tova::app::update
