/*
 * Tests the credential functions against an in-memory store, without a runtime or a secret
 * service. The first test covers the mapping from names to items, and the others build on it to
 * check storage, the size limit and the error texts. Where a call must fail, a later read of the
 * same name often shows that the stored secret did not change.
 */
#include "link/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/memory_secret_store.h"

namespace orvane::link {
namespace {

using platform::SecretError;
using platform::fake::MemorySecretStore;
using ::testing::HasSubstr;
using ::testing::Not;

std::string astral(std::size_t n) {  // n times U+1F600, two UTF-16 units each
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\xF0\x9F\x98\x80";
  return out;
}

TEST(CredentialNameTest, StripsOnePrefixAndAllowsAShortAsciiSet) {
  struct Case {
    std::string name;
    std::string entry;  // "" when refused
  };
  // The length limit is tried on both sides, 64 and 65 bytes, and once with the prefix, which does
  // not count. The last row gives its length explicitly so that the zero byte is part of the name.
  const std::vector<Case> cases = {
      {"session", "session"},
      {"orvane/session", "session"},
      {"orvane/orvane/session", "orvane/session"},
      {"a/b.c-d_E9", "a/b.c-d_E9"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {"orvane/" + std::string(64, 'x'), std::string(64, 'x')},
      {"orvane", "orvane"},
      {"orvane/", ""},
      {"", ""},
      {std::string(65, 'x'), ""},
      {"a b", ""},
      {"a:b", ""},
      {"a\\b", ""},
      {"caf\xC3\xA9", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_credential(c.name);
    if (c.entry.empty()) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), AppError::make("E-SYS-002", "invalid credential name"));
      continue;
    }
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->name, c.entry);
    // The item carries the prefix again even when the caller left it out. For
    // "orvane/orvane/session" one prefix is stripped and one restored, so the target equals the
    // input.
    EXPECT_EQ(opened->item.target, "orvane/" + c.entry);
    EXPECT_EQ(opened->item.service, "orvane");
    EXPECT_EQ(opened->item.user, c.entry);
  }
}

TEST(CredentialStoreTest, WritesReadsAndDeletesOneItemPerName) {
  MemorySecretStore store;
  // Separates a failed read from a missing secret: a failure marks the test as failed, while a
  // missing secret is returned as nullopt for the caller to compare.
  auto read = [&](std::string_view name) -> std::optional<std::string> {
    auto r = read_credential(store, name);
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r || !*r) return std::nullopt;
    return std::string((*r)->view());
  };
  EXPECT_EQ(read("session"), std::nullopt);
  EXPECT_TRUE(delete_credential(store, "session").has_value());

  ASSERT_TRUE(write_credential(store, "session", "first").has_value());
  ASSERT_TRUE(write_credential(store, "orvane/session", "second").has_value());
  // Both spellings wrote to the same item, so the second write replaced the first instead of
  // adding one.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(read("session"), "second");
  EXPECT_EQ(read("orvane/session"), "second");
  // Looks at the item as the store keeps it: found by its full target and labelled with it, while
  // the user is the short name.
  auto stored = store.stored("orvane/session");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->item.user, "session");
  EXPECT_EQ(stored->label, "orvane/session");

  ASSERT_TRUE(delete_credential(store, "orvane/session").has_value());
  EXPECT_EQ(read("session"), std::nullopt);
  // Each of the three operations must refuse a bad name by itself, including one that is empty
  // once its prefix is gone.
  EXPECT_EQ(write_credential(store, "bad name", "x").error().code, "E-SYS-002");
  EXPECT_EQ(read_credential(store, "").error().code, "E-SYS-002");
  EXPECT_EQ(delete_credential(store, "orvane/").error().code, "E-SYS-002");
}

TEST(CredentialStoreTest, SecretsAreLimitedTo1280Utf16Units) {
  MemorySecretStore store;
  const std::string too_long_message =
      "credential write: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  struct Case {
    std::string secret;
    bool fits;
  };
  // The limit counts UTF-16 units, not bytes of UTF-8. 640 emoji take 2,560 bytes but exactly
  // 1,280 units and fit; one more letter makes 1,281 and fails. In the é row two letters give way
  // to one character, leaving 1,279 units.
  const std::vector<Case> cases = {
      {std::string(1280, 'a'), true},
      {std::string(1281, 'a'), false},
      {astral(640), true},
      {astral(640) + "a", false},
      {std::string(1280, 'a').replace(0, 2, "\xC3\xA9"), true},  // é is one unit in two bytes
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret.size());
    // Stored anew in each round, so that a refused write has a known earlier secret to leave
    // untouched.
    ASSERT_TRUE(write_credential(store, "limit", "earlier").has_value());
    auto written = write_credential(store, "limit", c.secret);
    if (c.fits) {
      ASSERT_TRUE(written.has_value()) << written.error();
      EXPECT_EQ((*read_credential(store, "limit"))->view(), c.secret);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), AppError::make("E-SYS-003", too_long_message));
      EXPECT_EQ((*read_credential(store, "limit"))->view(), "earlier");  // left as it was
    }
  }
}

TEST(CredentialStoreTest, StoreFailuresNameTheStepAndNeverTheSecret) {
  MemorySecretStore store;
  ASSERT_TRUE(write_credential(store, "kept", "old-secret").has_value());
  struct Case {
    SecretError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{SecretError::Kind::unavailable, "no session bus"}, "Couldn't access platform secure storage: no session bus"},
      {{SecretError::Kind::failed, "collection is locked"}, "Platform secure storage failure: collection is locked"},
  };
  for (const auto& c : cases) {
    // The fault stays set for all three calls and is cleared before the checks, so the last read
    // of the round reaches a working store.
    store.fail_with(c.error);
    auto r = read_credential(store, "kept");
    auto w = write_credential(store, "kept", "hunter2-new-secret");
    auto d = delete_credential(store, "kept");
    store.fail_with(std::nullopt);
    ASSERT_FALSE(r.has_value());
    ASSERT_FALSE(w.has_value());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(r.error(), AppError::make("E-SYS-003", "credential read: " + c.text));
    EXPECT_EQ(w.error(), AppError::make("E-SYS-003", "credential write: " + c.text));
    EXPECT_EQ(d.error(), AppError::make("E-SYS-003", "credential delete: " + c.text));
    EXPECT_THAT(w.error().message, Not(HasSubstr("hunter2")));
    // Neither the failed write nor the failed delete may have changed the item.
    EXPECT_EQ((*read_credential(store, "kept"))->view(), "old-secret");
  }
  // Puts the bytes into the store directly, as another program might. FF and FE never occur in
  // UTF-8, so the read must fail with the fixed text instead of returning them.
  store.plant(open_credential("odd")->item, "\xFF\xFE");
  EXPECT_EQ(read_credential(store, "odd").error(),
            AppError::make("E-SYS-003", "credential read: Data is not UTF-8 encoded"));
}

}  // namespace
}  // namespace orvane::link
