/*
 * Checks parsing, refusal reasons and both orders of versions with tables of texts. Parsed
 * versions are compared field by field and also written back, which ties parse_semver to
 * to_string. The orders are checked with ascending chains in which every entry is compared with
 * every other, so one misplaced rule shows up in several pairs.
 */
#include "core/semver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using Ids = std::vector<std::string>;

TEST(Semver, ParsesTheFullGrammar) {
  struct Case {
    const char* text;
    Version expected;
  };
  const Case cases[] = {
      {"0.0.0", {0, 0, 0, {}, {}}},
      {"1.2.3", {1, 2, 3, {}, {}}},
      {"10.20.30-rc.1", {10, 20, 30, Ids{"rc", "1"}, {}}},
      {"1.0.0-x-y.0.-", {1, 0, 0, Ids{"x-y", "0", "-"}, {}}},
      {"1.0.0+001.sha-5114f85", {1, 0, 0, {}, Ids{"001", "sha-5114f85"}}},
      {"1.0.0-alpha.1+build.7", {1, 0, 0, Ids{"alpha", "1"}, Ids{"build", "7"}}},
      {"1.0.0-0A.is.legal", {1, 0, 0, Ids{"0A", "is", "legal"}, {}}},
      {"18446744073709551615.0.18446744073709551615", {UINT64_MAX, 0, UINT64_MAX, {}, {}}},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.expected) << c.text;
    // Writing the version back must give the input byte for byte. This would catch identifiers
    // being normalised, such as build "001" turning into "1".
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(Semver, RefusesWithTheReason) {
  // The reasons also fix the order of the checks. "1.2.-3" is cut at the dash and leaves "1.2.",
  // so the complaint is an empty patch part and not a negative number. Characters are checked byte
  // by byte, so a multi-byte letter is reported by its first byte.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty text"},
      {"1.2", "\"1.2\" is not major.minor.patch"},
      {"1.2.3.4", "\"1.2.3.4\" is not major.minor.patch"},
      {"v1.2.3", "major part \"v1\" is not a number"},
      {"1.2.3 ", "patch part \"3 \" is not a number"},
      {"1..3", "minor part is empty"},
      {"01.2.3", "major part \"01\" has a leading zero"},
      {"1.2.-3", "patch part is empty"},
      {"1.2.+3", "patch part is empty"},
      {"18446744073709551616.0.0", "major part \"18446744073709551616\" is too large"},
      {"1.0.0-", "empty pre-release identifier"},
      {"1.0.0-rc..1", "empty pre-release identifier"},
      {"1.0.0-rc.01", "numeric pre-release identifier \"01\" has a leading zero"},
      {"1.0.0-rc_1", "character '_' is not allowed in pre-release identifier \"rc_1\""},
      {"1.0.0+", "empty build identifier"},
      {"1.0.0+a+b", "character '+' is not allowed in build identifier \"a+b\""},
      {"1.0.0+b\xc3\xa9", "character '\xc3' is not allowed in build identifier \"b\xc3\xa9\""},
  };
  for (const auto& [text, reason] : cases) {
    auto v = parse_semver(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().code, "E-SYS-002");
    EXPECT_EQ(v.error().message, fmt::format("invalid version \"{}\": {}", text, reason));
  }
}

TEST(Semver, CatalogueTextsMayCarryBlanksAndLowerCaseV) {
  const std::pair<const char*, bool> cases[] = {
      {"2.0.0", true},
      {"  2.0.0\n", true},
      {"v2.0.0", true},
      {"vv2.0.0", true},
      {"\xc2\xa0v2.0.0\xe3\x80\x80", true},
      {" v2.0.0-rc.1+b ", true},
      {"V2.0.0", false},
      {"2.0", false},
      {"2.0.0.1", false},
      {"v 2.0.0", false},
      {"2. 0.0", false},
      {"", false},
      {"v", false},
      {"-v2.0.0", false},
  };
  for (const auto& [text, parses] : cases) {
    const auto v = parse_version(text);
    EXPECT_EQ(v.has_value(), parses) << text;
    // Most accepted rows stand for plain 2.0.0. The row with a pre-release contains "-" and is
    // left out here, because its value differs.
    if (v && std::string_view(text).find('-') == std::string_view::npos) {
      EXPECT_EQ(*v, (Version{2, 0, 0, {}, {}})) << text;
    }
  }
}

// Each list is in strictly ascending order.
void expect_ascending(const std::vector<const char*>& chain,
                      std::strong_ordering (*compare)(const Version&, const Version&)) {
  // Compares every ordered pair, including each entry with itself. The positions give the expected
  // result: less before, equal on the diagonal, greater after, so both argument orders are
  // covered.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      const auto a = parse_semver(chain[i]);
      const auto b = parse_semver(chain[j]);
      ASSERT_TRUE(a && b) << chain[i] << " " << chain[j];
      EXPECT_EQ(compare(*a, *b), i <=> j) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(Semver, PrecedenceFollowsTheStandard) {
  // The neighbours are chosen to separate the rules: beta.2 before beta.11 needs numeric
  // comparison, and upper case sorts before lower case by bytes. The two longest numeric
  // identifiers have 20 and 21 digits and exceed 64 bits, so they must be compared as text.
  expect_ascending({"1.0.0-alpha",
                    "1.0.0-alpha.1",
                    "1.0.0-alpha.beta",
                    "1.0.0-beta",
                    "1.0.0-beta.2",
                    "1.0.0-beta.11",
                    "1.0.0-rc.1",
                    "1.0.0",
                    "1.0.1",
                    "1.1.0",
                    "1.10.0",
                    "2.0.0-0",
                    "2.0.0-9",
                    "2.0.0-10",
                    "2.0.0-99999999999999999999",
                    "2.0.0-100000000000000000000",
                    "2.0.0-A",
                    "2.0.0-Z",
                    "2.0.0-a",
                    "2.0.0-a-",
                    "2.0.0",
                    "18446744073709551615.0.0"},
                   compare_precedence);
}

TEST(Semver, BuildPartIsIgnoredByPrecedenceAndBreaksTiesInReleaseOrder) {
  const auto plain = *parse_semver("1.0.0");
  const auto built = *parse_semver("1.0.0+2");
  EXPECT_EQ(compare_precedence(plain, built), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(*parse_semver("1.0.0-rc.1+b"), *parse_semver("1.0.0-rc.1+a")),
            std::strong_ordering::equal);

  // For build numbers the value decides first and the count of leading zeros second, so 1, 01 and
  // 001 all stand before 2. The value 10 comes after 2, although "10" is smaller as plain text.
  expect_ascending({"1.0.0-rc.1", "1.0.0-rc.1+z", "1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+001", "1.0.0+2", "1.0.0+10",
                    "1.0.0+10.0", "1.0.0+10.A", "1.0.0+A", "1.0.0+a", "1.0.0+a.1", "1.0.1+0"},
                   compare_versions);
  EXPECT_LT(plain, built);
  // Equality looks at the stored identifiers, so "1" and "01" differ. The order must not call them
  // equal either, or it would contradict ==.
  EXPECT_NE(*parse_semver("1.0.0+1"), *parse_semver("1.0.0+01"));
}

TEST(Semver, NewerVersionTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.1", "1.0.0", true},          {"1.0.0", "1.0.1", false},     {"1.0.0", "1.0.0", false},
      {"v1.0.0", " 1.0.0 ", false},      {"1.0.0", "1.0.0-rc.1", true}, {"1.0.0-rc.1", "1.0.0", false},
      {"1.0.0+2", "1.0.0+1", true},      {"1.0.0+1", "1.0.0", true},    {"1.0.0", "not a version", true},
      {"not a version", "1.0.0", false}, {"junk", "junk", false},       {"", "", false},
  };
  // The texts go through the lenient parser: "v1.0.0" and " 1.0.0 " are the same version, so
  // neither is newer.
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace orvane
