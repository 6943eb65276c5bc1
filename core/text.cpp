/*
 * Turns raw bytes into text that can be checked, trimmed or shown. decode_at reads one UTF-8
 * character at a position, and the validity check, lossy conversion, trimming and quoting all step
 * through their input by the length it reports. That length is at least one, so these loops end on
 * any input. PCRE2 is asked only about the category of non-ASCII characters while quoting; case
 * comparison and URL cutting work on plain bytes.
 */
#include "core/text.h"

// Must stand before the include: pcre2.h uses this width to map names such as pcre2_compile to
// their 8-bit variants.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <memory>

#include <fmt/format.h>

namespace orvane {
namespace {

// A failed decode leaves code_point at 0, which is also the value of a real NUL, so callers must
// test `valid` first.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;  // bytes taken: the character, or the ill-formed subpart
  bool valid = false;
};

// Decodes one character at `i` following the well-formed byte sequences of UTF-8. An
// ill-formed sequence reports the length of its maximal subpart (at least one byte).
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  // C0 and C1 are left out because they could only begin overlong forms, and F5 and above would
  // pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would give
    // a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }

  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, so the caller decodes it afresh: E2 82 7A gives length 2
    // and the "z" survives.
    if (b < min || b > max) return {0, k, false};
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// Non-ASCII characters that a message should show escaped: the Unicode categories of
// "other" (control, format, surrogate, private use, unassigned) and the separators. The
// engine's Unicode tables decide the categories.
bool is_unprintable_non_ascii(std::string_view one_char) {
  // Compiled once, on the first call; later calls share the pattern read-only and create their own
  // match data.
  static const std::unique_ptr<pcre2_code, CodeDeleter> re = [] {
    int err = 0;
    PCRE2_SIZE off = 0;
    const char* pattern = R"([\p{C}\p{Z}])";
    return std::unique_ptr<pcre2_code, CodeDeleter>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                      PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &err, &off, nullptr));
  }();
  // Without a pattern or match data the character counts as printable, so quote_text copies it
  // unescaped.
  if (!re) return false;
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  if (!md) return false;
  // Skipping the UTF check requires well-formed input; quote_text passes only slices that
  // decode_at accepted.
  const int rc = pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(one_char.data()), one_char.size(), 0,
                             PCRE2_NO_UTF_CHECK, md, nullptr);
  pcre2_match_data_free(md);
  return rc > 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: a replacement takes three bytes and may stand for a single one, so the
  // result can outgrow it.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += d.length;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

// One forward pass, since characters are decoded from their first byte. `first` equal to
// text.size() means no content yet, and `end` moves past each content character: "  abc " gives
// first 2 and end 5. The result points into `text`.
std::string_view trim_unicode(std::string_view text) {
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (!d.valid || !is_unicode_space(d.code_point)) {
      if (first == text.size()) first = i;
      end = i + d.length;
    }
    i += d.length;
  }
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, end - first);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Spelled out rather than using tolower, so the locale has no influence.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (!d.valid) {
      // Each byte of the subpart gets its own escape, so the message keeps the original values.
      for (std::size_t k = 0; k < d.length; ++k) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      }
      i += d.length;
      continue;
    }
    const char32_t c = d.code_point;
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        // ASCII is settled by number, which keeps the blank as it is although it belongs to \p{Z};
        // the pattern runs only from 0x80 up.
        const bool unprintable =
            c < 0x20 || c == 0x7F || (c >= 0x80 && is_unprintable_non_ascii(text.substr(i, d.length)));
        if (unprintable) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(i, d.length));
        }
      }
    }
    i += d.length;
  }
  out += '"';
  return out;
}

// With neither character present, find_first_of gives npos and substr returns the whole URL. The
// result is a view into `url`.
std::string_view url_without_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace orvane
