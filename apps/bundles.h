// Signed bundle manifests: the records of an application's bundle (every file of its folder with
// size, digest and address), their fetch and checks, and the safe-path rule for bundle paths; the
// fetch blocks (run it on the blocking pool), everything else is pure and any thread may call it.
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
#include "platform/system.h"

namespace orvane {

struct BundleFile {
  std::string path;  // relative, "/" between parts; passes is_safe_relative_path
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::string url;     // begins with "https://"

  bool operator==(const BundleFile&) const = default;
};

struct Bundle {
  std::string product;  // the application id
  std::string channel;
  std::string os;
  std::string arch;
  std::string version;
  std::string published;  // empty when absent
  std::string notes;      // empty when absent
  // The program file. After check_bundle it is spelled exactly as its entry in `files`, so it
  // can be joined to a folder on a case-sensitive file system.
  std::string exe;
  std::uint64_t totalSize = 0;
  std::vector<BundleFile> files;

  bool operator==(const Bundle&) const = default;
};

// Time allowed for the whole manifest request, body included.
inline constexpr std::chrono::seconds kBundleRequestTimeout{8};

// Readers of the records (objects or arrays of their values in field order; unknown keys
// skipped). Every field is required and must not be null, except `published` and `notes`, which
// may be absent (empty text) but not null. Errors are "E-SYS-001" naming record and field.
Result<BundleFile> read_bundle_file(const nlohmann::json& value, std::string_view record = "BundleFile");
Result<Bundle> read_bundle(const nlohmann::json& value);

// Written form (the job store): every key in field order, `files` as objects.
void to_json(nlohmann::ordered_json& out, const BundleFile& file);
void to_json(nlohmann::ordered_json& out, const Bundle& bundle);

// True when a bundle path may be joined to a folder: 1 to 240 bytes, relative, "/" between
// non-empty parts that are not "." or "..", no "\", no `"*:<>?|` or control characters, no part
// ending in a blank or ".", and no part whose stem (the text before its first ".", ASCII letters
// upper-cased) is CON, PRN, AUX, NUL, COM0-COM9 or LPT0-LPT9.
bool is_safe_relative_path(std::string_view path);

// The form in which bundle paths are compared without regard to case: the full Unicode
// lower-case mapping of every character.
std::string bundle_path_key(std::string_view path);

// The checks a bundle passes before anything acts on it, in this order, all "E-UPD-002":
// file by file (the first failing check of the first failing file wins)
//   unsafe path               "unsafe path in bundle: <quoted path>"
//   path repeated (any case)  "<path> is listed twice"
//   digest not 64 lower hex   "<path>: sha256 must be 64 lowercase hex characters"
//   address not "https://"    "<path>: only https addresses are installed from"
// then
//   `exe` unsafe or not among the files (case-insensitive)
//                             "the bundle does not contain its program <quoted exe>"
//   sizes (summed, saturating at 2^64-1) differ from `totalSize`
//                             "the bundle's total size does not add up"
//   `product` differs from `app_id` (exactly)
//                             "asked for <app id>, the bundle is <product>"
// On success `exe` is rewritten to the spelling of its entry in `files`.
Status check_bundle(Bundle& bundle, std::string_view app_id);

// "<api base>/apps/<id>/bundle?channel=<channel, percent-encoded>&os=<os>&arch=<arch>".
std::string bundle_address(std::string_view api_base, std::string_view app_id, std::string_view channel,
                           const platform::OsArch& target);

// Fetches the application's bundle for the channel and this machine (8 s for the whole request)
// and checks it. Blocks: callers run it on the runtime's blocking pool. Nothing when the service
// answers 404 (no bundle). Errors:
//   "E-UPD-001" "bundle <id>: <client error>"    request failed, timed out, body unreadable
//   "E-UPD-003" "bundle <id>: the server answered 503 Service Unavailable"   any other non-2xx
//   "E-UPD-002" "bundle is not JSON: <reader text>"
//   "E-UPD-002" "the bundle's signature is not valid"
//   "E-UPD-002" "bundle: <reader text>"
//   and those of check_bundle. Nothing is logged or kept.
Result<std::optional<Bundle>> fetch_bundle(std::string_view api_base, std::string_view app_id, std::string_view channel,
                                           const HttpClient& client, std::span<const SigningKey> keys,
                                           const platform::OsArch& target = platform::os_arch());

}  // namespace orvane
