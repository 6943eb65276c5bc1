/*
 * Checks the text helpers mostly through tables of input and expected output, with non-ASCII text
 * spelled as byte escapes so that the exact sequences are visible. quote_text is tested here and
 * also prints the inputs of failing trim and UTF-8 cases, so a fault in it can blur those messages
 * too.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(QuoteTextTest, EscapesWhatAMessageCannotShowPlainly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The case with a NUL passes its length, 9, because a string_view made from a plain literal
  // would stop at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"a.b", R"("a.b")"},
      {"a b/c\\d", R"("a b/c\\d")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {std::string_view("t\tr\rn\nz\0!", 9), R"("t\tr\rn\nz\0!")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},       // letters stay
      {"\xC2\x85|\xC2\xA0|\xE2\x80\x8B", R"("\u{85}|\u{a0}|\u{200b}")"},  // NEL, NBSP, ZWSP
      {"\xE2\x80\xA8\xEF\xBB\xBF", R"("\u{2028}\u{feff}")"},              // separator, BOM
      {"\xEE\x80\x80", R"("\u{e000}")"},                                  // private use
      {"a\xFF"
       "b\xE2\x82",
       R"("a\xffb\xe2\x82")"},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.out;
}

TEST(TrimUnicodeTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\x80" directly before "a" would be read as one longer escape.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  abc ", "abc"},
      {"\xE3\x80\x80"
       "a b\xC2\xA0",
       "a b"},                             // ideographic space, NBSP
      {"\xE2\x80\xA9x\xC2\x85", "x"},      // paragraph separator, NEL
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // a zero-width space is not white space
      {" \xFF ", "\xFF"},                  // stray bytes are content
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << quote_text(c.in);
}

TEST(Utf8Test, ValidityAndLossyConversionFollowMaximalSubparts) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view lossy;
  };
  const std::string_view R = "\xEF\xBF\xBD";
  // The replacement counts follow from where decoding stops. In F4 90 80 80 the 90 is above the
  // limit after F4, so F4 fails alone and the three other bytes, which cannot start a character,
  // fail one by one: four replacements. E2 82 is a good beginning cut short, so it gives one.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                   // U+10FFFF
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two subparts
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xE2\x82z", false, "a\xEF\xBF\xBDz"},  // truncated: one replacement
      {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},  // truncated at the end
      {"\x80", false, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << quote_text(c.in);
    EXPECT_EQ(to_utf8_lossy(c.in), c.lossy) << quote_text(c.in);
    // The converted text must be valid for the ill-formed inputs as well as the valid ones.
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.in)));
  }
  EXPECT_EQ(to_utf8_lossy("x\xFFy"), std::string("x") + std::string(R) + "y");
}

TEST(UrlWithoutQueryTest, LeavesOutQueryAndFragment) {
  EXPECT_EQ(url_without_query("https://cdn.example.com/a/app.zip?X-Amz-Signature=ab&e=1"),
            "https://cdn.example.com/a/app.zip");
  // Here "#" comes before "?", so the cut must fall at whichever appears first.
  EXPECT_EQ(url_without_query("https://cdn.example.com/app.zip#sig=1?x"), "https://cdn.example.com/app.zip");
  EXPECT_EQ(url_without_query("https://cdn.example.com/app.zip"), "https://cdn.example.com/app.zip");
}

}  // namespace
}  // namespace orvane
