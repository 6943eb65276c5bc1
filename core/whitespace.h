// Trimming of Unicode white space around UTF-8 text; a pure function any thread may call.
#pragma once

#include <string_view>

namespace orvane {

// True for the code points with the Unicode White_Space property (tab to carriage return,
// the blank, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t cp);

// The text without the Unicode white space at both ends. Bytes that are not valid UTF-8 are
// never white space, so a malformed sequence at either end stays in place.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace orvane
