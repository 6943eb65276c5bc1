// Release catalogues: the records of an application's signed "releases.json", their fetch and
// checks, and the rules that choose a release; the fetch blocks (run it on the blocking pool),
// everything else is pure and any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/semver.h"  // parse_version, compare_versions, is_newer_version

namespace orvane {

struct Installer {
  std::string url;
  std::string sha256;  // checked against the downloaded file by the installer path
  std::uint64_t size = 0;
  std::optional<std::uint64_t> installedSize;
  std::optional<std::string> silentArgs;
  std::optional<std::string> repairArgs;

  bool operator==(const Installer&) const = default;
};

struct Release {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> channel;  // absent counts as "stable"
  std::optional<std::string> notes;
  Installer installer;
  std::optional<bool> requiresClose;
  std::optional<std::string> minLauncher;
  std::optional<bool> revoked;  // true: withdrawn, never chosen
  std::optional<bool> securityFix;

  bool operator==(const Release&) const = default;
};

struct ReleasesDoc {
  std::string app;
  std::vector<Release> releases;  // in the catalogue's order; may be empty

  bool operator==(const ReleasesDoc&) const = default;
};

// Time allowed for the whole catalogue request, body included.
inline constexpr std::chrono::seconds kCatalogueRequestTimeout{8};

// Readers of the records, given as objects (unknown keys skipped, null = absent) or as arrays of
// their values in field order. Required: `app`, `releases`; `version`, `installer`; `url`,
// `sha256`. `size` may be absent (0) but not null. Integers are non-negative and within 64 bits.
// Errors are "E-SYS-001" naming the record (for example "releases[1].installer") and the field.
Result<Installer> read_installer(const nlohmann::json& value, std::string_view record = "Installer");
Result<Release> read_release(const nlohmann::json& value, std::string_view record = "Release");
Result<ReleasesDoc> read_releases_doc(const nlohmann::json& value);

// Written form (the job store): every key in field order, absent values as null.
void to_json(nlohmann::ordered_json& out, const Installer& installer);
void to_json(nlohmann::ordered_json& out, const Release& release);

// An installer is downloaded only from "https://" addresses, or from "http://127.0.0.1" (the
// development service on this machine). Compared exactly: "HTTPS://" is refused.
bool is_allowed_installer_url(std::string_view url);

// Fetches "<api base>/apps/<app id>/releases.json" (8 s for the whole request) and checks it.
// Blocks: callers run it on the runtime's blocking pool. Errors:
//   "E-UPD-001" "<address>: <client error>"        request failed, timed out, body unreadable
//   "E-UPD-003" "<address>: HTTP 503 Service Unavailable"    status 500-599
//   "E-UPD-050" "<address>: HTTP 404 Not Found"    any other status outside 200-299
//   "E-UPD-002" "releases.json: <reader text>"     not JSON, or not a ReleasesDoc
//   "E-UPD-002" "releases.json signature is not valid"
//   "E-UPD-002" "releases.json: asked for <id>, the catalogue is for <app>"
//   "E-UPD-002" "releases.json: installer of <version>: only https addresses are installed from"
// Nothing is logged or kept.
Result<ReleasesDoc> fetch_releases(std::string_view api_base, std::string_view app_id, const HttpClient& client,
                                   std::span<const SigningKey> keys);

// The newest release that is not revoked and whose version parses, of channel "stable" (or no
// channel) unless `channel` is exactly "beta", which admits every channel. On equal versions
// the later entry wins. nullptr when none qualifies. Points into `releases`.
const Release* latest_release(std::span<const Release> releases, std::string_view channel);

// The first release that is not revoked whose version text equals `version` byte for byte;
// nullptr when there is none. Points into `releases`.
const Release* find_release(std::span<const Release> releases, std::string_view version);

}  // namespace orvane
