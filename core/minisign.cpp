/*
 * Turns minisign text into keys and signatures, and checks a file against them. Both parsers first
 * settle whether the input is plain text or base64 of it, split it into lines, then cut fixed-size
 * binary fields out of the decoded lines. Verification picks the key by id, builds the signed
 * message from the file (its digest or all its bytes), checks that signature, and then checks the
 * second one, which covers the first plus the trusted comment. The comment is handed back only
 * when both checks pass.
 */
#include "core/minisign.h"
#include "core/error_codes.h"

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/base64.h"
#include "core/text.h"

namespace orvane {

namespace {

// Two algorithm bytes, eight key id bytes, then the 32-byte key make 42; a signature ends in 64
// bytes instead, making 74. The parsers below cut at offsets 2 and 10 to match.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The views point into `text`, so its storage must outlive the result. Blank lines at the end are
// dropped, but inner ones count: "a\n\nb\n\n" gives three lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The text itself when it holds a comment line, else the text base64 decodes to when that does.
std::optional<std::string> file_text(std::string_view text) {
  text = trim_unicode(text);
  if (text.starts_with(kUntrusted)) return std::string(text);
  // A bare key line also reaches this decode, but its bytes do not start with a comment, so the
  // answer is empty and parse_minisign_public_key falls back to the line itself.
  auto decoded = base64_decode(text);
  if (!decoded) return std::nullopt;
  std::string out(decoded->begin(), decoded->end());
  if (!std::string_view(out).starts_with(kUntrusted)) return std::nullopt;
  return out;
}

// All sixteen digits are kept, leading zeros included: bytes 01 02 03 04 05 06 07 08 give
// "0807060504030201".
std::string hex_id(const MinisignKeyId& id) {
  std::string out;
  // Minisign shows the id as a little-endian 64-bit number.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

bool verify(const SigningKey& key, std::span<const std::uint8_t> signature, std::string_view message) {
  // verify_ed25519 takes the signature as base64 text, so the raw bytes are encoded again; the
  // one-element span keeps the check to the key already chosen.
  const std::string text = base64_encode(signature);
  return verify_ed25519(std::span<const SigningKey>(&key, 1), message, text);
}

// BLAKE2b-512 of the file, read in 1 MiB blocks.
Result<std::string> blake2b_file(const std::filesystem::path& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
    return fail(codes::kSystem, "BLAKE2b-512 is not available");
  }
  auto read = for_each_file_block(
      file, [&](std::span<const std::uint8_t> block) { EVP_DigestUpdate(ctx.get(), block.data(), block.size()); });
  // A read that fails part-way leaves before the digest is finished, so a hash of half a file is
  // never compared.
  if (!read) return fail(read.error());
  std::string digest(64, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &len);
  digest.resize(len);
  return digest;
}

// The whole file (the legacy form signs the file itself).
Result<std::string> whole_file(const std::filesystem::path& file) {
  std::string out;
  auto read = for_each_file_block(file, [&](std::span<const std::uint8_t> block) {
    out.append(reinterpret_cast<const char*>(block.data()), block.size());
  });
  if (!read) return fail(read.error());
  return out;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto bad = [](std::string_view why) {
    return fail(codes::kBadArgument, fmt::format("minisign public key: {}", why));
  };
  std::string_view key_line = trim_unicode(text);
  // Declared outside the block because key_line goes on viewing this text after the block ends.
  std::string whole;
  if (auto file = file_text(text)) {
    whole = std::move(*file);
    const auto lines = lines_of(whole);
    if (lines.size() != 2) return bad("expected a comment line and a key line");
    key_line = trim_unicode(lines[1]);
  }
  auto bytes = base64_decode(key_line);
  if (!bytes || bytes->size() != kKeyBytes) return bad("the key line is not base64 of 42 bytes");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return bad("not an Ed25519 key");
  MinisignPublicKey out;
  std::copy_n(bytes->begin() + 2, 8, out.key_id.begin());
  const std::string raw = base64_encode(std::span<const std::uint8_t>(bytes->data() + 10, 32));
  auto key = parse_signing_key(hex_id(out.key_id), raw);
  if (!key) return bad("not a valid Ed25519 key");
  out.key = std::move(*key);
  return out;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto bad = [](std::string_view why) { return fail(codes::kBadRelease, fmt::format("update signature: {}", why)); };
  auto file = file_text(text);
  if (!file) return bad("not a signature file");
  const auto lines = lines_of(*file);
  if (lines.size() != 4) return bad("expected four lines");
  auto sig = base64_decode(trim_unicode(lines[1]));
  if (!sig || sig->size() != kSignatureBytes) return bad("the signature line is not base64 of 74 bytes");
  MinisignSignature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else {
    return bad("unknown signature algorithm");
  }
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  if (!lines[2].starts_with(kTrusted)) return bad("the third line is not a trusted comment");
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(trim_unicode(lines[3]));
  if (!global || global->size() != 64) return bad("the global signature is not base64 of 64 bytes");
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

Result<std::string> verify_minisign_file(std::span<const MinisignPublicKey> keys, const std::filesystem::path& file,
                                         const MinisignSignature& signature) {
  const MinisignPublicKey* key = nullptr;
  for (const auto& k : keys) {
    // The id only selects a key; the proof is in the two checks below. With duplicate ids the
    // first key in the span wins.
    if (k.key_id == signature.key_id) {
      key = &k;
      break;
    }
  }
  if (key == nullptr) {
    return fail(codes::kBadRelease,
                fmt::format("update signature: signed with key {}, which is not trusted", hex_id(signature.key_id)));
  }
  ORVANE_ASSIGN_OR_RETURN(const std::string message, signature.prehashed ? blake2b_file(file) : whole_file(file));
  if (!verify(key->key, signature.signature, message)) {
    return fail(codes::kBadRelease, "update signature: the signature does not verify");
  }
  // The 64 raw signature bytes come first, then the comment text: with "version:0.2.0" that makes
  // 77 bytes. Joining them ties the comment to this signature, so a comment moved over from
  // another signature fails here.
  std::string global_message(signature.signature.begin(), signature.signature.end());
  global_message += signature.trusted_comment;
  if (!verify(key->key, signature.global_signature, global_message)) {
    return fail(codes::kBadRelease, "update signature: the trusted comment's signature does not verify");
  }
  return signature.trusted_comment;
}

}  // namespace orvane
