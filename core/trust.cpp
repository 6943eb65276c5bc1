/*
 * Decides which signing keys and which extra certificate file are accepted, from the build's
 * setting and two environment variables. The built-in keys come first and are returned whatever
 * the variable holds; a bad development key costs only a warning. The caller passes the permission
 * in as a flag, so both outcomes can be exercised in one build.
 */
#include "core/trust.h"

#include <string>

#include "core/error_codes.h"
#include "core/log.h"

namespace orvane {

bool development_trust_enabled() {
#if defined(ORVANE_DEV_KEYS) && ORVANE_DEV_KEYS
  return true;
#else
  return false;
#endif
}

Result<SigningKey> parse_dev_signing_key(std::string_view text) {
  // Splits at the first colon, so an id cannot contain one. With nothing after the colon, substr
  // gives an empty key text and parse_signing_key judges it.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail(codes::kBadArgument, std::string(kDevSigningKeyVariable) + ": expected <key id>:<base64 public key>");
  }
  auto key = parse_signing_key(text.substr(0, colon), text.substr(colon + 1));
  if (!key) return fail(codes::kBadArgument, std::string(kDevSigningKeyVariable) + ": " + key.error().message);
  return key;
}

std::vector<SigningKey> trusted_signing_keys(const platform::Environment& env, bool allow_development) {
  std::vector<SigningKey> keys = load_signing_keys();
  const auto text = env.get(kDevSigningKeyVariable);
  // Comes before the permission check, so an unset or empty variable causes no warning in either
  // kind of build.
  if (!text || text->empty()) return keys;
  if (!allow_development) {
    log("warn", "core", std::string(kDevSigningKeyVariable) + " ignored: this build trusts only its built-in keys");
    return keys;
  }
  if (auto key = parse_dev_signing_key(*text)) {
    keys.push_back(std::move(*key));
  } else {
    log("warn", "core", "development signing key ignored: " + key.error().message);
  }
  return keys;
}

std::optional<std::filesystem::path> development_ca_file(const platform::Environment& env, bool allow_development) {
  if (!allow_development) return std::nullopt;
  auto file = env.get(kDevCaFileVariable);
  if (!file || file->empty()) return std::nullopt;
  // The path is not checked here; a file that does not exist is still returned.
  return std::filesystem::path(*file);
}

}  // namespace orvane
