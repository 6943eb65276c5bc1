/*
 * Checks the encoder and decoder against each other and against fixed texts, and pins the exact
 * reason given for each refused text. The tests are tables of input and expected result walked by
 * one loop. The last one covers trim_unicode from core/text.h, which the signature and digest
 * checks apply to their text before comparing or decoding it.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace orvane {
namespace {

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // The lengths 0 to 6 pass through each padding case twice; the last entry consists of the values
  // 62 and 63, so it covers both symbols of the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
    EXPECT_EQ(as_text(*decoded), plain);
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  // The length is checked before the characters, so "Zm9v" with a line break is refused for its
  // length of 5. In "====" only the last two count as padding, which makes position 0 the first
  // misplaced one.
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "length 2 is not a multiple of 4"},
      {"Zm9vYg", "length 6 is not a multiple of 4"},
      {"Zg=", "length 3 is not a multiple of 4"},
      {"Zh==", "stray bits before the padding"},
      {"Zm9=", "stray bits before the padding"},
      {"Zm9v\n", "length 5 is not a multiple of 4"},
      {" Zm8", "character at position 0 is outside the alphabet"},
      {"Zm-v", "character at position 2 is outside the alphabet"},
      {"Zm_v", "character at position 2 is outside the alphabet"},
      {"Zm=v", "padding at position 2 before the end"},
      {"====", "padding at position 0 before the end"},
      {"Zg==Zg==", "padding at position 2 before the end"},
      {"Zm9v====", "padding at position 4 before the end"},
      {"Zm9v\xc3\xa9Zg", "character at position 4 is outside the alphabet"},
  };
  for (const auto& [text, reason] : cases) {
    auto decoded = base64_decode(text);
    // The assertion stops the test here, because error() may only be read from a refused result.
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().code, "E-SYS-002");
    EXPECT_EQ(decoded.error().message, "invalid base64: " + reason) << text;
  }
}

TEST(Whitespace, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {" a b\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},              // no-break space, ideographic space
      {"\xe2\x80\x8ax\xe2\x80\xa8\xc2\x85", "x"},  // hair space, line separator, next line
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},          // zero-width space is not white space
      {"\xc2 x \xa0", "\xc2 x \xa0"},              // broken sequences stay
      {"\x0b\x0cx\x1c", "x\x1c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode(in), out) << in;
}

}  // namespace
}  // namespace orvane
