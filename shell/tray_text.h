// The tray's and the stop confirmation's texts in the two interface languages, and the filling
// of their placeholders. Pure functions over constant data; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::shell {

// The text of `key`: English when `language` is exactly "en", else Vietnamese; the empty text
// for an unknown key. Placeholders are "{n}", "{apps}", "{reason}" and "{time}".
std::string tray_text(std::string_view language, std::string_view key);

// The text of a key that counts something, with "{n}" filled by `shown` (the count as the tray
// writes it, "9+" for example): in English a count of exactly one takes the singular form
// ("1 unread notification", "1 update available", "1 download will pause").
std::string tray_count_text(std::string_view language, std::string_view key, std::uint64_t count,
                            std::string_view shown);

// `text` with every "{<name>}" replaced by `value`; other braces stay.
std::string fill_placeholder(std::string_view text, std::string_view name, std::string_view value);

}  // namespace orvane::shell
