/*
 * Parses minisign key and signature texts into fixed-size arrays and checks data against them with
 * libsodium. Both parsers split the text into lines, check their count and comment prefixes, and
 * decode the base64 to an exact length before slicing it. verify() checks the form, the key id,
 * the data's signature and the global signature in that order, and returns the trusted comment
 * only after the last, so fields that comment_field reads from its result are authenticated.
 */
#include "app/src/update/minisign.h"

#include <sodium.h>

#include <vector>

namespace tova::app::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines split at "\n", a "\r" before it dropped; one final empty line (the
// file's last line break) is not a line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\nb\n" gives "a" and "b". "a\n\n" gives "a" and an empty line, so an extra blank line at the
  // end changes the count the parsers insist on. The views point into the caller's text.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Strict base64 with padding, nothing else allowed: exactly `size` bytes.
bool decode_exact(std::string_view text, std::uint8_t* out, std::size_t size) {
  // Repeated calls are fine: sodium_init returns 1 when the library is already set up and a
  // negative value only on failure.
  if (sodium_init() < 0) return false;
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // The decoder also succeeds on input shorter than the buffer, and with `end` given it reports
  // where it stopped instead of failing on leftover characters. Both have to be checked here.
  return written == size && end == text.data() + text.size();
}

}  // namespace

Result<PublicKey> parse_public_key_file(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail("公鑰不是 minisign 的公鑰檔(一行註解、一行金鑰)");
  }
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the copies below start at offsets 2
  // and 10.
  std::array<std::uint8_t, 42> raw{};
  if (!decode_exact(lines[1], raw.data(), raw.size())) return fail("公鑰的金鑰行不是 42 位元組的 base64");
  if (raw[0] != 'E' || raw[1] != 'd') return fail("公鑰不是 Ed25519 金鑰");
  PublicKey key;
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.key.begin());
  return key;
}

Result<PublicKey> public_key_from_setting(std::string_view base64_file) {
  if (sodium_init() < 0) return fail("libsodium 起不來");
  // A key file is 111 to 113 bytes; room for a longer comment, no more.
  std::string file(512, '\0');
  std::size_t written = 0;
  const char* end = nullptr;
  // Output that does not fit the buffer makes the call fail, so an overlong setting gets the same
  // error as bad base64.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), base64_file.data(),
                        base64_file.size(), nullptr, &written, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64_file.data() + base64_file.size()) {
    return fail("更新公鑰的設定不是 base64");
  }
  // Drops the unused zero bytes, which would otherwise count as text after the last line break and
  // spoil the line count.
  file.resize(written);
  return parse_public_key_file(file);
}

Result<Signature> parse_signature(std::string_view minisig_text) {
  const auto lines = lines_of(minisig_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("簽章不是 minisign 的簽章檔(四行)");
  }
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  std::array<std::uint8_t, 74> raw{};
  if (!decode_exact(lines[1], raw.data(), raw.size())) return fail("簽章行不是 74 位元組的 base64");
  // Only the prehashed form: with the legacy one accepted, a signature over an
  // archive's hash would also pass for the hash's own 64 bytes served as the
  // archive, the marker being outside what the global signature covers.
  if (raw[0] == 'E' && raw[1] == 'd') return fail("簽章是舊式的 Ed 格式,只收 ED");
  if (raw[0] != 'E' || raw[1] != 'D') return fail("簽章的演算法不是 Ed25519");
  Signature sig;
  std::copy_n(raw.begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw.begin() + 10, 64, sig.signature.begin());
  // Only the prefix and the line break are cut off. The rest must stay byte for byte, since
  // verify() feeds it to the global signature check.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (!decode_exact(lines[3], sig.global_signature.data(), sig.global_signature.size())) {
    return fail("簽章的總簽章行不是 64 位元組的 base64");
  }
  return sig;
}

Result<std::string> verify(const PublicKey& key, std::string_view data, std::string_view minisig_text) {
  auto sig = parse_signature(minisig_text);
  if (!sig) return tl::unexpected(sig.error());
  if (sig->key_id != key.key_id) return fail("簽章不是用這一版的更新金鑰簽的");

  // crypto_generichash is BLAKE2b; its largest output is 64 bytes, the 512 bits the signature is
  // made over. The null key below selects the unkeyed form.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
    return fail("簽章不符:檔案被改過或不完整");
  }

  // The order is part of what was signed: the 64 signature bytes, then the comment. With
  // "version:3.17.0 platform:linux-x86_64" (36 bytes) the message is 100 bytes long.
  std::vector<unsigned char> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return fail("簽章的可信註解被改過");
  }
  return std::move(sig->trusted_comment);
}

// Walks the fields from the left and returns the first match, so a repeated name yields its first
// value. The result is a view into `comment`, which must outlive it.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    // The size test keeps the index in range, and the colon keeps "versions:1" from matching
    // "version". A bare "version:" gives an empty value, not none.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      return field.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace tova::app::update
