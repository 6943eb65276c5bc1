// The tray's and the stop confirmation's texts in the two interface languages, and the filling
// of their placeholders. Pure functions over constant data; any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvane::shell {

// The text of `key`: English when `language` is exactly "en", else Vietnamese; the empty text
// for an unknown key. Placeholders are "{n}", "{apps}", "{reason}" and "{time}".
std::string tray_text(std::string_view language, std::string_view key);

// `text` with every "{<name>}" replaced by `value`; other braces stay.
std::string fill_placeholder(std::string_view text, std::string_view name, std::string_view value);

}  // namespace orvane::shell
