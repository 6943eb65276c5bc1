// What the launcher trusts beyond the system: the signing keys of signed documents (the built-in
// ones, plus in a development build one key given at run time) and, in a development build, the
// certificate of the local stand-in service; plain functions that any thread may call.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/error.h"
#include "platform/env.h"

namespace orvane {

// "<key id>:<standard base64 of the 32-byte Ed25519 public key>", for example
// "dev-1:jFUbgsZOYLl5Z3J95zFTO3RjjOJol4Hqckck3GFxZ/c=".
inline constexpr std::string_view kDevSigningKeyVariable = "ORVANE_DEV_SIGNING_KEY";
// A PEM file of certificates trusted in addition to the system's store.
inline constexpr std::string_view kDevCaFileVariable = "ORVANE_CA_FILE";

// True in builds made with the CMake option ORVANE_DEV_KEYS (debug and ci); false in release
// builds, which trust only their built-in keys and the system's certificate store.
bool development_trust_enabled();

// Reads the text of ORVANE_DEV_SIGNING_KEY. Errors ("E-SYS-002"): no ":" or an empty id
// ("ORVANE_DEV_SIGNING_KEY: expected <key id>:<base64 public key>"), or a key that
// parse_signing_key refuses.
Result<SigningKey> parse_dev_signing_key(std::string_view text);

// The keys that verify release catalogues and bundle manifests: load_signing_keys(), followed,
// when `allow_development` holds and ORVANE_DEV_SIGNING_KEY is set and not empty, by that key.
// A malformed development key is left out and logged as a warning (target "core").
std::vector<SigningKey> trusted_signing_keys(const platform::Environment& env, bool allow_development);
inline std::vector<SigningKey> trusted_signing_keys(const platform::Environment& env) {
  return trusted_signing_keys(env, development_trust_enabled());
}

// The file named by ORVANE_CA_FILE when `allow_development` holds and the variable is set and
// not empty; nothing otherwise. The file is read when the HTTP client is built.
std::optional<std::filesystem::path> development_ca_file(const platform::Environment& env, bool allow_development);
inline std::optional<std::filesystem::path> development_ca_file(const platform::Environment& env) {
  return development_ca_file(env, development_trust_enabled());
}

}  // namespace orvane
