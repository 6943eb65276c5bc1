// Minisign public keys and signatures: their text forms, and the check of a file against a
// signature (the prehashed "ED" form over BLAKE2b-512 of the file, or the legacy "Ed" form over
// the file itself) including the global signature over the trusted comment. Pure functions on
// OpenSSL; any thread may call them (verify_minisign_file reads the file: blocking).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/error.h"

namespace orvane {

using MinisignKeyId = std::array<std::uint8_t, 8>;

// A public key: its 8-byte id and the Ed25519 key (its `id` is the key id in upper-case hex).
struct MinisignPublicKey {
  MinisignKeyId key_id{};
  SigningKey key;
};

// A signature file: the algorithm ("ED" prehashed or "Ed" legacy), the signer's key id, the
// signature, the trusted comment (the text after "trusted comment: ") and the global signature
// over signature and trusted comment.
struct MinisignSignature {
  bool prehashed = true;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key given as the key file's text (an "untrusted comment:" line, then the key line),
// as base64 of that text (the configured form), or as the bare key line. "E-SYS-002"
// "minisign public key: <what is wrong>" otherwise.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// A signature file's text, or base64 of it. "E-UPD-002" "update signature: <what is wrong>"
// otherwise.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks `file` against `signature` with the key of the same id among `keys`. Answers the
// trusted comment. Errors: "E-UPD-002" "update signature: signed with key <hex>, which is not
// trusted", "update signature: the signature does not verify", "update signature: the trusted
// comment's signature does not verify"; "E-SYS-001" when the file cannot be read.
Result<std::string> verify_minisign_file(std::span<const MinisignPublicKey> keys, const std::filesystem::path& file,
                                         const MinisignSignature& signature);

}  // namespace orvane
