// Ed25519 signature checks of signed JSON documents, their canonical JSON form, and SHA-256
// digests of bytes and files; every function may be called from any thread (a Sha256 object
// belongs to one thread at a time).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>
#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvane {

// An Ed25519 public key: its 32 bytes, known to encode a point of the curve, and the crypto
// library's key object, made from them on the first verification (the library's start is paid
// then, not when the keys are read at start-up). Any thread may call.
class Ed25519PublicKey {
 public:
  explicit Ed25519PublicKey(std::span<const std::uint8_t, 32> bytes);
  ~Ed25519PublicKey();
  Ed25519PublicKey(const Ed25519PublicKey&) = delete;
  Ed25519PublicKey& operator=(const Ed25519PublicKey&) = delete;

  // The key object, or nullptr when the crypto library refuses the bytes.
  EVP_PKEY* get() const;

 private:
  std::array<std::uint8_t, 32> bytes_;
  mutable std::once_flag made_;
  mutable EVP_PKEY* key_ = nullptr;
};

// A verification key of signed documents: its id and the Ed25519 public key, decoded and
// checked. Copies share the one immutable key object.
struct SigningKey {
  std::string id;
  std::shared_ptr<const Ed25519PublicKey> key;
};

// A key as configured: its id and the standard base64 (44 characters) of its 32 bytes.
struct SigningKeyText {
  std::string id;
  std::string base64;
};

// One key from its base64 text. Refused ("E-SYS-002", naming the id) unless the text is strict
// base64 of exactly 32 bytes that encode a point of the curve.
Result<SigningKey> parse_signing_key(std::string_view id, std::string_view base64);

// The built-in keys: "prod-1" from the build constant, or an empty list when that constant
// does not hold a valid key (every signature check then fails).
std::vector<SigningKey> load_signing_keys();

// The keys of the given list in its order; an entry that does not hold a valid key is left out.
std::vector<SigningKey> load_signing_keys_from(std::span<const SigningKeyText> entries);

// Appends the canonical form of `value`: no white space, object members sorted by the bytes of
// their keys, arrays in order, numbers as the JSON writer prints them compactly, strings with
// only '"', '\\' and the code points below U+0020 escaped.
void write_canonical_json(const nlohmann::json& value, std::string& out);

// True when `document` is an object whose text member "signature" is a valid Ed25519
// signature over the canonical form of the object without "signature". A text "keyId" selects
// the key; without one (or with one of another type) every key is tried.
bool verify_signed_json(std::span<const SigningKey> keys, const nlohmann::json& document);

// True when one eligible key verifies `signature_text` (strict padded base64 of 64 bytes,
// white space around it allowed) over `message`. With a key id only the key of exactly that
// id is eligible; without one, every key in list order.
bool verify_ed25519(std::span<const SigningKey> keys, std::string_view message, std::string_view signature_text,
                    std::optional<std::string_view> key_id = std::nullopt);

// Incremental SHA-256 on OpenSSL's digest implementation (SHA-NI where the processor has it).
// A moved-from object may only be assigned to or destroyed.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far; the object then starts again from empty input.
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();

 private:
  EVP_MD_CTX* ctx_;
};

// Lower-case hexadecimal of the given bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// Reads a file in 1 MiB blocks and hands each to `each`, in order. Errors: "E-SYS-001"
// "open <path>: ..." or "read: ...". Blocking.
Status for_each_file_block(const std::filesystem::path& path,
                           const std::function<void(std::span<const std::uint8_t>)>& each);

// SHA-256 of a file's content as 64 lower-case hexadecimal characters, read in 1 MiB blocks.
// Errors: "E-SYS-001" "open <path>: ..." or "read: ...".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Checks a file against an expected hexadecimal digest, trimmed of white space and compared
// without regard to case. Errors as sha256_file_hex, and "E-UPD-021"
// "SHA-256 mismatch for <path>".
Status verify_sha256(const std::filesystem::path& path, std::string_view expected);

}  // namespace orvane
