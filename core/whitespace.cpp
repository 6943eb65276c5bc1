/*
 * Strips white space from both ends of UTF-8 text by measuring one character at a time. The prefix
 * check decodes the first character and gives its length in bytes, or 0 when it is not white
 * space. The suffix check reuses it on the last one, two and three bytes, and trimming repeats
 * each until it gives 0.
 */
#include "core/whitespace.h"

#include <cstddef>

namespace orvane {

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Every white-space code point is at most three bytes long in UTF-8, so both ends only need
// to recognise one-, two- and three-byte sequences.
std::size_t whitespace_prefix_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return is_unicode_whitespace(b0) ? 1 : 0;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they are left out. For C2 A0 the
  // result is (2 << 6) | 0x20 = 0xA0, the no-break space.
  if (b0 >= 0xC2 && b0 <= 0xDF && s.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if ((b1 & 0xC0) != 0x80) return 0;
    const char32_t cp = (char32_t(b0 & 0x1F) << 6) | (b1 & 0x3F);
    return is_unicode_whitespace(cp) ? 2 : 0;
  }
  // These lead bytes cover U+1000 to U+3FFF, which holds all the three-byte white space.
  if (b0 >= 0xE1 && b0 <= 0xE3 && s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const char32_t cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
    return is_unicode_whitespace(cp) ? 3 : 0;
  }
  return 0;
}

std::size_t whitespace_suffix_len(std::string_view s) {
  for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() < len) break;
    // The length must match exactly: for " a" the two-byte try finds a blank of length 1, which is
    // not the end of the text.
    if (whitespace_prefix_len(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's bytes, so it is valid only as long as they are; text of
// white space alone gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view text) {
  while (std::size_t n = whitespace_prefix_len(text)) text.remove_prefix(n);
  while (std::size_t n = whitespace_suffix_len(text)) text.remove_suffix(n);
  return text;
}

}  // namespace orvane
