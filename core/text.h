// Text helpers shared by every subsystem (quoting for messages, Unicode trimming, UTF-8
// checks and lossy conversion); pure functions that any thread may call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD (one replacement per
// maximal ill-formed subpart, so a truncated multi-byte character gives one U+FFFD).
std::string to_utf8_lossy(std::string_view bytes);

// A path's text for messages: its native bytes converted with to_utf8_lossy.
std::string path_text(const std::filesystem::path& path);

// True for the characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `text` without Unicode white space at either end. Ill-formed bytes count as content.
std::string_view trim_unicode(std::string_view text);

// True when `a` and `b` are equal with ASCII letters compared regardless of case (other bytes
// must match exactly).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// `text` between double quotes, ready to show in a message: backslash, double quote, tab,
// carriage return, line feed and NUL are written \\, \", \t, \r, \n and \0; any other control,
// format, separator (other than the blank), private-use or unassigned character is written
// \u{<lower-case hex>}; bytes that are not UTF-8 are written \x<two lower-case hex digits>.
std::string quote_text(std::string_view text);

// A URL for log lines and messages: everything from the first "?" or "#" on is left out, since
// signed download links carry their credentials in the query.
std::string_view url_without_query(std::string_view url);

}  // namespace orvane
