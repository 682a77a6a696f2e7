/*
 * Decides whether a manifest offers something newer for this machine and, once the archive is
 * there, whether its signature was made for that offer. read_manifest turns the JSON into an Offer
 * whose texts are still unproven; verify_release ties the archive to it through the signed
 * comment. Both use the architecture name fixed at compile time, once as the manifest's key and
 * once inside the platform name.
 */
#include "app/src/update/manifest.h"

#include <map>

#include "core/src/json/record.h"

namespace tova::app::update {
namespace {

struct ManifestArchive {
  std::string url;
  std::string minisig;

  static auto json_fields() {
    using namespace json;
    return fields(field("url", &ManifestArchive::url), field("minisig", &ManifestArchive::minisig));
  }
};

struct Manifest {
  std::string version;
  std::map<std::string, ManifestArchive> archives;

  static auto json_fields() {
    using namespace json;
    return fields(field("version", &Manifest::version), field("archives", &Manifest::archives));
  }
};

}  // namespace

std::string_view build_architecture() noexcept {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
#error "no update architecture name for this processor"
#endif
}

std::string build_platform() { return "linux-" + std::string(build_architecture()); }

Result<std::optional<Offer>> read_manifest(std::string_view body, const SemVer& running) {
  if (body.size() > kMaxManifestBytes) return fail("更新清單太大,不是更新清單");
  auto manifest = json::parse<Manifest>(body);
  if (!manifest) return tl::unexpected(manifest.error().wrap("更新清單讀不懂"));
  auto version = parse_semver(manifest->version);
  if (!version) return tl::unexpected(version.error().wrap("更新清單讀不懂"));
  // Equal precedence is no update, and build metadata does not count: 3.16.0+5 offers nothing to a
  // running 3.16.0.
  if (*version <= running) return std::optional<Offer>();
  // A release not built for this machine yet is no update for it.
  const auto archive = manifest->archives.find(std::string(build_architecture()));
  if (archive == manifest->archives.end()) return std::optional<Offer>();
  // The version's text is kept beside its parsed form because verify_release compares it character
  // by character.
  return std::optional<Offer>(Offer{manifest->version, std::move(*version), archive->second.url,
                                    archive->second.minisig});
}

Result<void> verify_release(const PublicKey& key, std::string_view archive, const Offer& offer) {
  // The signatures come first: the comment's fields prove nothing until the global signature has
  // been checked over them.
  auto comment = verify(key, archive, offer.minisig);
  if (!comment) return tl::unexpected(comment.error());
  const auto version = comment_field(*comment, "version");
  // An absent field fails like a wrong one and is quoted as empty in the error.
  if (!version || *version != offer.version) {
    return fail("簽章註明的版本是「" + std::string(version.value_or("")) + "」,不是清單上的 " + offer.version);
  }
  const auto platform = comment_field(*comment, "platform");
  if (!platform || *platform != build_platform()) {
    return fail("簽章註明的平台是「" + std::string(platform.value_or("")) + "」,不是 " + build_platform());
  }
  return {};
}

}  // namespace tova::app::update
