// The updater's checks of what it is offered: minisign signatures made by
// Debian's minisign, the signed comment, version order, the manifest and where
// the program runs.

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/src/update/layout.h"
#include "app/src/update/manifest.h"
#include "app/src/update/minisign.h"
#include "app/src/update/semver.h"
#include "app/tests/update/fixtures.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova::app::update {
namespace {

using namespace test;

// Tests the decisions the updater makes before it changes anything on disk. The fixture makes a
// key pair, reads the public key through the build setting and signs a small byte string; its
// tests then vary the archive, the signature text or the offered version and check the verdict.
// The version, manifest and layout tests need no signature: they feed texts, or folders built on
// the spot, to one function and check both what it accepts and what it refuses.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_minisign()) GTEST_SKIP();  // reported by the test below
    key_ = SigningKey::make();
    file_ = key_.dir / "archive.tar.gz";
    write_file(file_, archive_);
    auto key = public_key_from_setting(key_.setting());
    ASSERT_TRUE(key) << key.error().full();
    public_key_ = *key;
  }

  // Parsed before `version` is moved into the offer. The result is dereferenced unchecked, so
  // callers must pass a valid version. The URL is a placeholder that these tests do not fetch.
  [[nodiscard]] Offer offer(std::string minisig, std::string version = "3.17.0") const {
    auto semver = parse_semver(version);
    return Offer{std::move(version), *semver, "https://example.invalid/a.tar.gz", std::move(minisig)};
  }

  // The length is spelled out because the text holds a zero byte: built from the pointer alone,
  // the string would end after 17 bytes instead of 30.
  const std::string archive_ = std::string("\x1f\x8b archive bytes \0 with a zero", 30);
  SigningKey key_;
  fs::path file_;
  PublicKey public_key_;
};

// A plain test outside the fixture, so it still runs and reports when the fixture's own tests skip
// themselves.
TEST(SignaturePeer, MinisignIsInstalled) {
  if (!have_minisign()) TOVA_PEER_MISSING() << "minisign is not installed (scripts/setup installs it)";
}

// What the release tooling writes (prehashed, "ED") passes with its signed
// comment; minisign's legacy form ("Ed", over the bytes themselves) is refused
// whatever it signs: with it, a signature over an archive's hash would pass
// for the hash's own 64 bytes.
TEST_F(SignatureTest, OnlyThePrehashedFormOfMinisignPasses) {
  const std::string minisig = key_.sign(file_, kComment);
  auto parsed = parse_signature(minisig);
  ASSERT_TRUE(parsed) << parsed.error().full();
  EXPECT_EQ(parsed->trusted_comment, kComment);
  auto comment = verify(public_key_, archive_, minisig);
  ASSERT_TRUE(comment) << comment.error().full();
  EXPECT_EQ(*comment, kComment);
  EXPECT_TRUE(verify_release(public_key_, archive_, offer(minisig)));

  const std::string legacy = key_.sign(file_, kComment, true);
  auto legacy_parsed = parse_signature(legacy);
  // Refused by parsing alone, before a key or an archive comes into it; verify() below must give
  // the same message.
  ASSERT_FALSE(legacy_parsed);
  EXPECT_EQ(legacy_parsed.error().message, "簽章是舊式的 Ed 格式,只收 ED");
  auto legacy_checked = verify(public_key_, archive_, legacy);
  ASSERT_FALSE(legacy_checked);
  EXPECT_EQ(legacy_checked.error().message, "簽章是舊式的 Ed 格式,只收 ED");
  EXPECT_FALSE(verify_release(public_key_, archive_, offer(legacy)));
}

TEST_F(SignatureTest, TamperedOffersAreRefused) {
  // Each signing of `file_` replaces the same .minisig file on disk. The variants stay apart
  // because sign() returns the text, and the edits below work on copies of it.
  const std::string good = key_.sign(file_);
  const std::string good_legacy = key_.sign(file_, kComment, true);
  const SigningKey other = SigningKey::make();
  const std::string by_other_key = other.sign(file_);

  std::string changed_archive = archive_;
  changed_archive[5] ^= 0x01;

  // The trusted comment line is the third one; its signature line the fourth.
  const auto line_start = [](const std::string& text, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
    return at;
  };
  std::string edited_comment = good;
  // Old and new text have the same length, so only the version digits change and the platform
  // field stays where it was.
  edited_comment.replace(line_start(good, 2), std::string("trusted comment: version:3.17.0").size(),
                         "trusted comment: version:3.99.0");
  std::string truncated = good;
  // The line has 100 base64 characters for 74 bytes. Starting 10 before the next line, 8
  // characters go and the final padding and newline stay, which leaves 92 characters, at most 68
  // bytes.
  truncated.erase(line_start(good, 2) - 10, 8);  // the end of the signature line
  std::string not_base64 = good;
  not_base64[line_start(good, 1) + 12] = '*';
  std::string untrusted_edited = good;
  // The first line is covered by neither signature, so changing it must not matter.
  untrusted_edited.replace(0, std::string("untrusted comment:").size(), "untrusted comment: anything at all");

  const std::string older = key_.sign(file_, "version:3.15.0 platform:linux-x86_64");
  const std::string other_platform = key_.sign(file_, "version:3.17.0 platform:linux-aarch64");
  const std::string no_platform = key_.sign(file_, "version:3.17.0");
  const std::string tabs = key_.sign(file_, "timestamp:1765000000\tversion:3.17.0\tplatform:linux-x86_64");

  struct Case {
    const char* what;
    std::string archive;
    std::string minisig;
    bool passes;
  };
  const Case cases[] = {
      {"a changed archive byte", changed_archive, good, false},
      {"a changed archive byte, legacy form", changed_archive, good_legacy, false},
      {"another key pair", archive_, by_other_key, false},
      {"an edited trusted comment", archive_, edited_comment, false},
      {"a truncated signature", archive_, truncated, false},
      {"a signature that is not base64", archive_, not_base64, false},
      {"an empty signature", archive_, "", false},
      {"a comment naming 3.15.0", archive_, older, false},
      {"a comment naming another platform", archive_, other_platform, false},
      {"a comment naming no platform", archive_, no_platform, false},
      {"an edited untrusted comment", archive_, untrusted_edited, true},
      {"fields separated by tabs", archive_, tabs, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The offer says 3.17.0 by default. That is why the correctly signed 3.15.0 comment is refused
    // here: the signed version has to match the offered one.
    auto checked = verify_release(public_key_, c.archive, offer(c.minisig));
    EXPECT_EQ(checked.has_value(), c.passes) << (checked ? "" : checked.error().full());
  }
  // The signed comment names 3.17.0: a manifest calling it 3.18.0 is refused.
  EXPECT_FALSE(verify_release(public_key_, archive_, offer(good, "3.18.0")));
}

TEST_F(SignatureTest, TheKeySettingIsTheBase64OfMinisignsPublicKeyFile) {
  const std::string pub = read_file(key_.pub);
  auto from_file = parse_public_key_file(pub);
  ASSERT_TRUE(from_file) << from_file.error().full();
  EXPECT_EQ(from_file->key, public_key_.key);
  EXPECT_EQ(from_file->key_id, public_key_.key_id);

  const std::string key_line = pub.substr(pub.find('\n') + 1);
  const std::string bad_settings[] = {
      "",
      "not base64 at all!",
      base64(key_line),                                    // no comment line
      base64("untrusted comment: x\nRWQ=\n"),              // too short a key
      base64(pub.substr(0, pub.size() - 10) + "AAAA\n"),   // a damaged key line
      key_.setting() + "AAAA",                             // trailing bytes
  };
  for (const auto& setting : bad_settings) {
    SCOPED_TRACE(setting);
    EXPECT_FALSE(public_key_from_setting(setting));
  }
}

TEST(SemVer, PrecedenceFollowsSemanticVersioning) {
  const auto v = [](std::string_view text) {
    auto parsed = parse_semver(text);
    EXPECT_TRUE(parsed) << text;
    // A text that fails to parse is reported above and then compared as a default version, instead
    // of dereferencing an error.
    return parsed.value_or(SemVer{});
  };
  const SemVer running = v("3.16.0");
  struct Case {
    const char* offered;
    std::weak_ordering against_running;
  };
  // The three numbers compare as numbers, so 3.16.10 is above 3.16.1. A pre-release ranks lower
  // only against the same three numbers: 4.0.0-alpha is above 3.16.0, 3.16.0-beta.1 below it.
  // Build data after the plus sign does not count.
  const Case cases[] = {
      {"3.16.1", std::weak_ordering::greater},
      {"3.17.0", std::weak_ordering::greater},
      {"4.0.0-alpha", std::weak_ordering::greater},
      {"3.16.10", std::weak_ordering::greater},
      {"3.16.0", std::weak_ordering::equivalent},
      {"3.16.0+5", std::weak_ordering::equivalent},
      {"3.16.0-beta.1", std::weak_ordering::less},
      {"3.15.99", std::weak_ordering::less},
      {"2.99.99", std::weak_ordering::less},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    EXPECT_TRUE((v(c.offered) <=> running) == c.against_running);
  }
  // semver.org's own chain of pre-releases.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",      "1.0.0"};
  // Compares the 7 neighbouring pairs. Numeric parts rank below words (alpha.1 before alpha.beta)
  // and compare as numbers (beta.2 before beta.11, which text order would reverse).
  for (std::size_t i = 1; i < std::size(chain); ++i) EXPECT_LT(v(chain[i - 1]), v(chain[i])) << chain[i];
}

TEST(SemVer, MalformedVersionsAreErrors) {
  // An accepted version becomes a folder name under `versions`, so a text with slashes must fail
  // as a whole and not be cut at the valid part. The twenty-digit number does not fit in 64 bits
  // and must be an error, not wrap around.
  for (const char* text : {"3.17", "3", "", "3.17.0.1", "03.17.0", "3.017.0", "v3.17.0", "3.17.0-", "3.17.0+",
                           "3.17.0-beta..1", "3.17.0-01", "3.17.0-bé", "3.17.x", " 3.17.0", "-1.0.0",
                           "99999999999999999999.0.0", "3.17.0/../x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_semver(text));
  }
}

TEST(Manifest, TheOfferForThisArchitectureAboveTheRunningVersion) {
  const SemVer running = *parse_semver("3.16.0");
  // Carries fields beyond those checked below, `notes` and `size`, so reading must tolerate them.
  const auto manifest = [](std::string_view version) {
    return R"({"notes":"better timing","version":")" + std::string(version) +
           R"(","archives":{"aarch64":{"url":"https://h/arm.tar.gz","minisig":"A"},)"
           R"("x86_64":{"url":"https://h/x86.tar.gz","minisig":"X","size":5}}})";
  };
  auto offer = read_manifest(manifest("3.17.0"), running);
  ASSERT_TRUE(offer) << offer.error().full();
  // Two layers: the outer result fails for a manifest that cannot be read, while an empty inner
  // optional means a sound manifest with no update for this machine.
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "3.17.0");
  EXPECT_EQ((*offer)->url, "https://h/x86.tar.gz");
  EXPECT_EQ((*offer)->minisig, "X");

  for (const char* not_newer : {"3.16.0", "3.16.0+5", "3.16.0-beta.1", "3.15.0"}) {
    auto none = read_manifest(manifest(not_newer), running);
    ASSERT_TRUE(none) << not_newer;
    EXPECT_FALSE(none->has_value()) << not_newer;
  }
  // A release not yet built for this machine is no update for it.
  auto other_arch = read_manifest(R"({"version":"3.17.0","archives":{"aarch64":{"url":"u","minisig":"m"}}})", running);
  ASSERT_TRUE(other_arch);
  EXPECT_FALSE(other_arch->has_value());

  // A repeated `version` is refused because a JSON reader that keeps one of the two would hide the
  // conflict. In the last body the padding alone is as long as the limit, so the whole text goes
  // over it.
  const std::string bad[] = {
      "",
      "[]",
      R"({"version":"3.17","archives":{}})",
      R"({"version":3,"archives":{}})",
      R"({"archives":{}})",
      R"({"version":"3.17.0"})",
      R"({"version":"3.17.0","archives":{"x86_64":{"url":"u"}}})",
      R"({"version":"3.17.0","version":"3.18.0","archives":{}})",
      R"({"version":"3.17.0","archives":{}} trailing)",
      R"({"version":"3.17.0","archives":{},"pad":")" + std::string(kMaxManifestBytes, 'x') + "\"}",
  };
  for (const auto& body : bad) {
    SCOPED_TRACE(body.substr(0, 80));
    EXPECT_FALSE(read_manifest(body, running));
  }
}

// P/versions/<v>/bin/tovalune with P/current -> versions/<v>.
fs::path make_layout(const fs::path& prefix, std::string_view version) {
  const fs::path program = prefix / "versions" / version / "bin" / "tovalune";
  write_file(program, "#!/bin/sh\n");
  // A relative target is resolved from the link's own folder, here `prefix`.
  fs::create_directory_symlink(fs::path("versions") / version, prefix / "current");
  return program;
}

TEST(Layout, OnlyAPerUserLayoutOwnedByTheRunningUserIsUpdatable) {
  const fs::path prefix = private_folder("update-layout");
  const fs::path program = make_layout(prefix, "3.16.0");
  // The probe carries both path and user id, so the test can pose as another user by passing a
  // different id instead of changing the owner of files, which needs root.
  auto layout = find_layout({program, geteuid()});
  ASSERT_TRUE(layout) << layout.error().full();
  EXPECT_EQ(layout->prefix, fs::canonical(prefix));
  EXPECT_EQ(layout->version, "3.16.0");

  // Reached through a symlink (~/.local/bin/tovalune -> P/current/bin/tovalune).
  const fs::path bin = private_folder("update-bin");
  fs::create_symlink(prefix / "current" / "bin" / "tovalune", bin / "tovalune");
  EXPECT_TRUE(find_layout({bin / "tovalune", geteuid()}));

  // Another user's prefix.
  EXPECT_FALSE(find_layout({program, geteuid() + 1}));

  // A version that `current` does not point to.
  const fs::path older = prefix / "versions" / "3.15.0" / "bin" / "tovalune";
  write_file(older, "#!/bin/sh\n");
  EXPECT_FALSE(find_layout({older, geteuid()}));

  // `current` a folder rather than a symlink; then missing.
  const fs::path copy = private_folder("update-layout-copy");
  write_file(copy / "versions" / "3.16.0" / "bin" / "tovalune", "#!/bin/sh\n");
  fs::create_directory(copy / "current");
  EXPECT_FALSE(find_layout({copy / "versions" / "3.16.0" / "bin" / "tovalune", geteuid()}));
  fs::remove(copy / "current");
  EXPECT_FALSE(find_layout({copy / "versions" / "3.16.0" / "bin" / "tovalune", geteuid()}));

  // A build tree or a packaged program; the test program itself.
  const fs::path build_tree = private_folder("update-build");
  write_file(build_tree / "bin" / "tovalune", "#!/bin/sh\n");
  EXPECT_FALSE(find_layout({build_tree / "bin" / "tovalune", geteuid()}));
  // The real probe, not a made-up one: the test program does not run from a per-user layout
  // either.
  EXPECT_FALSE(find_layout(LayoutProbe::running()));
}

}  // namespace
}  // namespace tova::app::update
