// Semantic Versioning 2.0.0 versions: parsing, precedence and the release order of version
// texts; pure functions any thread may call.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvane {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"

  // "1.2.3-rc.1+build.5"
  std::string to_string() const;

  bool operator==(const Version&) const = default;
  // The release order of compare_versions; consistent with ==.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// Exactly the Semantic Versioning 2.0.0 grammar: three numeric parts without leading zeros
// (each within 64 bits), an optional pre-release after "-" (numeric identifiers without leading
// zeros) and an optional build part after "+"; identifiers are non-empty runs of [0-9A-Za-z-].
// A refused text gives "E-SYS-002" `invalid version "<text>": <reason>`.
Result<Version> parse_semver(std::string_view text);

// A version text as catalogues give it: white space around it and any number of leading
// lower-case "v" are dropped, the rest must be a strict semantic version. None otherwise.
std::optional<Version> parse_version(std::string_view text);

// Semantic Versioning precedence: numeric parts, then pre-release (a version without one is
// greater; identifiers in turn, numeric ones numerically and below alphanumeric ones, which
// compare by bytes; a longer list wins over its prefix). The build part is ignored.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Precedence, then the build part as a tie-breaker so that only identical versions are equal:
// no build part is lowest; identifiers in turn, numeric ones numerically (at equal value the
// one with fewer leading zeros first) and below alphanumeric ones, which compare by bytes; a
// longer list wins over its prefix.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// Whether version text a is newer than b in the order of compare_versions. A text b that does
// not parse is older than any a that does; an a that does not parse is never newer.
bool is_newer_version(std::string_view a, std::string_view b);

}  // namespace orvane
