/*
 * Checks how the development signing key and certificate file variables act with development trust
 * on and off. A fake environment supplies the variables and the flag is passed explicitly, so the
 * results do not depend on how the tests were built. Key lists are compared by id, and the parser
 * is also called directly for its exact error texts.
 */
#include "core/trust.h"

#include <gtest/gtest.h>

#include "platform/fake/fakes.h"

namespace orvane {
namespace {

using platform::fake::FakeEnvironment;

// Base64 of two valid Ed25519 public keys (curve points) and one that is not a point.
constexpr const char* kDevKey = "jFUbgsZOYLl5Z3J95zFTO3RjjOJol4Hqckck3GFxZ/c=";
constexpr const char* kOtherKey = "AwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr const char* kNotAPoint = "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Keeps the order of the keys, so the comparisons also require the built-in key to come before the
// development one.
std::vector<std::string> ids(const std::vector<SigningKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.id);
  return out;
}

TEST(TrustedKeys, DevelopmentKeyJoinsOnlyInDevelopmentBuilds) {
  struct Case {
    std::optional<std::string> variable;
    bool development;
    std::vector<std::string> expected;
  };
  const std::string dev = std::string("dev-1:") + kDevKey;
  // Each expected list starts with the built-in "prod-1", so a change to the built-in keys changes
  // all rows. The malformed values are a key without a colon, an empty id, an empty key and a key
  // that is not a curve point; an id with a blank is accepted.
  const Case cases[] = {
      {std::nullopt, true, {"prod-1"}}, {dev, true, {"prod-1", "dev-1"}},
      {dev, false, {"prod-1"}},         {std::string("my key:") + kOtherKey, true, {"prod-1", "my key"}},
      {"", true, {"prod-1"}},           {std::string("dev-1:") + kNotAPoint, true, {"prod-1"}},
      {kDevKey, true, {"prod-1"}},      {std::string(":") + kDevKey, true, {"prod-1"}},
      {"dev-1:", true, {"prod-1"}},
  };
  for (const auto& c : cases) {
    FakeEnvironment env;
    // Leaves the variable unset for nullopt, which is a different case from setting it to "".
    if (c.variable) env.set("ORVANE_DEV_SIGNING_KEY", *c.variable);
    EXPECT_EQ(ids(trusted_signing_keys(env, c.development)), c.expected)
        << c.variable.value_or("(unset)") << " development=" << c.development;
  }
}

TEST(TrustedKeys, MalformedDevelopmentKeysAreExplained) {
  EXPECT_EQ(parse_dev_signing_key(kDevKey).error(),
            AppError::make("E-SYS-002", "ORVANE_DEV_SIGNING_KEY: expected <key id>:<base64 public key>"));
  // The variable's name is put in front of the message from parse_signing_key, which itself names
  // the key id.
  EXPECT_EQ(parse_dev_signing_key(std::string("dev-1:") + kNotAPoint).error(),
            AppError::make("E-SYS-002", "ORVANE_DEV_SIGNING_KEY: signing key dev-1: not a point of the Ed25519 curve"));
  const auto key = parse_dev_signing_key(std::string("dev-1:") + kDevKey);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->id, "dev-1");
}

TEST(TrustedKeys, CertificateFileOnlyInDevelopmentBuilds) {
  // The file need not exist, since only the path is compared.
  FakeEnvironment env{{"ORVANE_CA_FILE", "/tmp/dev/cert.pem"}};
  EXPECT_EQ(development_ca_file(env, true), std::filesystem::path("/tmp/dev/cert.pem"));
  EXPECT_EQ(development_ca_file(env, false), std::nullopt);
  FakeEnvironment empty{{"ORVANE_CA_FILE", ""}};
  EXPECT_EQ(development_ca_file(empty, true), std::nullopt);
  EXPECT_EQ(development_ca_file(FakeEnvironment{}, true), std::nullopt);
}

}  // namespace
}  // namespace orvane
