/*
 * Splits version text into numbers and identifier lists, and orders the results. Both public
 * parsers go through parse_into, which reports a reason for refusal or nothing; one turns the
 * reason into an error, the other drops it after trimming blanks and leading "v". Comparison goes
 * from the three numbers to the pre-release list and, for the release order, on to the build list.
 * Both lists share one comparison, so a change to it affects precedence and tie-breaking alike.
 */
#include "core/semver.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error_codes.h"
#include "core/text.h"

namespace orvane {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Gives at least one part and keeps empty ones: "1..3" yields "1", "" and "3", and an empty text
// yields one empty part. The callers need those to report what is missing.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// The reason a text is refused, or nothing.
using Problem = std::optional<std::string>;

Problem parse_number(std::string_view part, const char* name, std::uint64_t& out) {
  if (part.empty()) return fmt::format("{} part is empty", name);
  if (!is_digits(part)) return fmt::format("{} part \"{}\" is not a number", name, part);
  if (part.size() > 1 && part[0] == '0') return fmt::format("{} part \"{}\" has a leading zero", name, part);
  std::uint64_t value = 0;
  for (char c : part) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a next digit 5
    // still fits, as the limit is that same number; for 6 the limit drops by one and the part is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return fmt::format("{} part \"{}\" is too large", name, part);
    value = value * 10 + digit;
  }
  out = value;
  return std::nullopt;
}

Problem parse_identifiers(std::string_view text, const char* name, bool numeric_without_leading_zero,
                          std::vector<std::string>& out) {
  for (std::string_view id : split_dots(text)) {
    if (id.empty()) return fmt::format("empty {} identifier", name);
    for (char c : id) {
      if (!is_identifier_char(c)) {
        return fmt::format("character '{}' is not allowed in {} identifier \"{}\"", c, name, id);
      }
    }
    // Applies to purely numeric identifiers only: "01" is refused, while "0" and "0A" pass. Build
    // identifiers skip this check.
    if (numeric_without_leading_zero && id.size() > 1 && id[0] == '0' && is_digits(id)) {
      return fmt::format("numeric {} identifier \"{}\" has a leading zero", name, id);
    }
    out.emplace_back(id);
  }
  return std::nullopt;
}

// On a refusal v may already hold some parts, so callers must discard it, as both do.
Problem parse_into(std::string_view text, Version& v) {
  if (text.empty()) return "empty text";
  std::string_view core = text;
  // The build part is cut off first because it may contain "-" itself. In "1.0.0+001.sha-5114f85",
  // looking for the dash first would take "5114f85" for a pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    if (auto p = parse_identifiers(core.substr(plus + 1), "build", false, v.build)) return p;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    if (auto p = parse_identifiers(core.substr(dash + 1), "pre-release", true, v.pre_release)) return p;
    core = core.substr(0, dash);
  }
  const auto parts = split_dots(core);
  if (parts.size() != 3) {
    return fmt::format("\"{}\" is not major.minor.patch", core);
  }
  if (auto p = parse_number(parts[0], "major", v.major)) return p;
  if (auto p = parse_number(parts[1], "minor", v.minor)) return p;
  if (auto p = parse_number(parts[2], "patch", v.patch)) return p;
  return std::nullopt;
}

// Digit strings of any length by value; equal values are equal here.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // For a text of zeros the search finds nothing and returns npos; the minimum turns that into the
  // full length, so "0" and "000" both become empty and equal.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  // Without leading zeros the longer number is the larger, and at equal length byte order is
  // numeric order. Nothing is converted, so 64 bits are no limit here.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    if (auto c = compare_numeric(a, b); c != 0) return c;
    // Only build identifiers can differ in leading zeros: fewer comes first.
    return a.size() <=> b.size();
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  // std::string_view compares through char_traits<char>, that is as unsigned bytes.
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // Reached when the shared identifiers are all equal, so the longer list is greater: "alpha"
  // comes before "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + fmt::format("{}", fmt::join(pre_release, "."));
  if (!build.empty()) out += "+" + fmt::format("{}", fmt::join(build, "."));
  return out;
}

Result<Version> parse_semver(std::string_view text) {
  Version v;
  if (auto problem = parse_into(text, v)) {
    return fail(codes::kBadArgument, fmt::format("invalid version \"{}\": {}", text, *problem));
  }
  return v;
}

std::optional<Version> parse_version(std::string_view text) {
  text = trim_unicode(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version v;
  if (parse_into(text, v)) return std::nullopt;
  return v;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Needed before the list comparison, which would put the empty list first and so rank 1.0.0
  // below 1.0.0-rc.1.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_lists(a.pre_release, b.pre_release);
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // An empty list (no build part) is a prefix of every other, so it comes first.
  return compare_lists(a.build, b.build);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) { return compare_versions(a, b); }

bool is_newer_version(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  // a is checked first, so when neither text parses the answer is false rather than "newer than
  // nothing".
  if (!va) return false;
  const auto vb = parse_version(b);
  if (!vb) return true;
  return compare_versions(*va, *vb) > 0;
}

}  // namespace orvane
