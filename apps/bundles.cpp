/*
 * Requests a bundle manifest and turns the answer into a checked record, stopping at the first
 * step that fails. fetch_bundle drives the path: the address is formed, the body parsed, the
 * signature verified on the parsed value, the fields copied into records, and the rules of
 * check_bundle applied last. That order matters: no field is read before the signature holds, and
 * no rule runs on a half-read record. Calls share no state; everything travels in arguments and
 * results.
 */
#include "apps/bundles.h"

#include <glib.h>

#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/json.h"
#include "core/text.h"

namespace orvane {

namespace {

// Counted in bytes, so a multi-byte UTF-8 character uses up more than one.
constexpr std::size_t kMaxBundlePathBytes = 240;

// Null is tested before the optional read so that it fails with its own message, while an absent
// field becomes empty text.
Result<std::string> text_absent_not_null(const JsonRecord& rec, std::string_view field, std::string_view record) {
  if (rec.is_null(field)) {
    return fail(codes::kIo, fmt::format("invalid field \"{}\" of {}: expected a string, found null", field, record));
  }
  ORVANE_ASSIGN_OR_RETURN(auto got, rec.optional_string(field));
  return got.value_or(std::string());
}

// Upper-case digits are refused, so a digest has a single accepted spelling and can be compared as
// plain text.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Windows reserves these device names whatever the extension, so only the stem counts:
// "aux.tar.gz" gives "AUX" and is refused, "console.txt" gives "CONSOLE" and passes.
bool is_reserved_stem(std::string_view part) {
  // Without a dot, find returns npos and the whole part becomes the stem.
  std::string stem(part.substr(0, part.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // The length test comes first: it makes stem[3] a valid index and lets "COM10", with five
  // characters, through.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

bool is_safe_part(std::string_view part) {
  // An empty part comes from a leading, doubled or trailing slash. Refusing it here also keeps
  // back() below valid.
  if (part.empty() || part == "." || part == "..") return false;
  for (const char c : part) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would be taken for control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) return false;
    switch (c) {
      case '"':
      case '*':
      case ':':
      case '<':
      case '>':
      case '?':
      case '|':
        return false;
      default:
        break;
    }
  }
  // Windows drops blanks and dots at the end of a name, so "a." and "a" could land on the same
  // file.
  if (part.back() == ' ' || part.back() == '.') return false;
  return !is_reserved_stem(part);
}

// Compares b with the room left above a, so the test itself cannot wrap: a = 2^64-1 and b = 2
// leave room 0 and give the maximum, not 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Stops at the first field that fails and uses record only to name the place in errors. Values are
// not judged here; check_bundle does that.
Result<BundleFile> read_bundle_file(const nlohmann::json& value, std::string_view record) {
  ORVANE_ASSIGN_OR_RETURN(auto rec, JsonRecord::open(value, record, {"path", "size", "sha256", "url"}));
  BundleFile out;
  ORVANE_ASSIGN_OR_RETURN(out.path, rec.required_string("path"));
  ORVANE_ASSIGN_OR_RETURN(out.size, rec.required_u64("size"));
  ORVANE_ASSIGN_OR_RETURN(out.sha256, rec.required_string("sha256"));
  ORVANE_ASSIGN_OR_RETURN(out.url, rec.required_string("url"));
  return out;
}

Result<Bundle> read_bundle(const nlohmann::json& value) {
  // The key list also fixes the positions of a record written as an array, so reordering it would
  // change what such a manifest means.
  auto rec = JsonRecord::open(
      value, "Bundle",
      {"product", "channel", "os", "arch", "version", "published", "notes", "exe", "totalSize", "files"});
  if (!rec) return fail(std::move(rec.error()));
  Bundle out;
  ORVANE_ASSIGN_OR_RETURN(out.product, rec->required_string("product"));
  ORVANE_ASSIGN_OR_RETURN(out.channel, rec->required_string("channel"));
  ORVANE_ASSIGN_OR_RETURN(out.os, rec->required_string("os"));
  ORVANE_ASSIGN_OR_RETURN(out.arch, rec->required_string("arch"));
  ORVANE_ASSIGN_OR_RETURN(out.version, rec->required_string("version"));
  ORVANE_ASSIGN_OR_RETURN(out.published, text_absent_not_null(*rec, "published", "Bundle"));
  ORVANE_ASSIGN_OR_RETURN(out.notes, text_absent_not_null(*rec, "notes", "Bundle"));
  ORVANE_ASSIGN_OR_RETURN(out.exe, rec->required_string("exe"));
  ORVANE_ASSIGN_OR_RETURN(out.totalSize, rec->required_u64("totalSize"));
  const nlohmann::json* files = rec->find("files");
  if (files == nullptr) return fail(codes::kIo, "missing field \"files\" of Bundle");
  if (!files->is_array()) {
    return fail(codes::kIo,
                fmt::format("invalid field \"files\" of Bundle: expected an array, found {}", files->type_name()));
  }
  out.files.reserve(files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    BundleFile f;
    // The index goes into the record name, so an error in the second entry speaks of files[1].
    ORVANE_ASSIGN_OR_RETURN(f, read_bundle_file((*files)[i], fmt::format("files[{}]", i)));
    out.files.push_back(std::move(f));
  }
  return out;
}

// ordered_json keeps insertion order, so the order of these assignments is the written key order.
void to_json(nlohmann::ordered_json& out, const BundleFile& f) {
  out = nlohmann::ordered_json::object();
  out["path"] = f.path;
  out["size"] = f.size;
  out["sha256"] = f.sha256;
  out["url"] = f.url;
}

void to_json(nlohmann::ordered_json& out, const Bundle& b) {
  out = nlohmann::ordered_json::object();
  out["product"] = b.product;
  out["channel"] = b.channel;
  out["os"] = b.os;
  out["arch"] = b.arch;
  out["version"] = b.version;
  // Written even when empty, so a field that was absent comes back as "" and the record still
  // compares equal.
  out["published"] = b.published;
  out["notes"] = b.notes;
  out["exe"] = b.exe;
  out["totalSize"] = b.totalSize;
  out["files"] = b.files;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxBundlePathBytes) return false;
  if (path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_safe_part(part)) return false;
    if (slash == std::string_view::npos) return true;
    // For "a/" this sets start to 2, the end of the text; substr then gives an empty part, which
    // the next round refuses.
    start = slash + 1;
  }
}

std::string bundle_path_key(std::string_view path) {
  // g_utf8_strdown requires valid UTF-8, so invalid bytes are replaced first.
  const std::string text = to_utf8_lossy(path);
  std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())),
                                                  &g_free);
  return lower ? std::string(lower.get()) : text;
}

// The bundle is changed only after the last check, so a failed call leaves it as it came.
Status check_bundle(Bundle& bundle, std::string_view app_id) {
  std::unordered_set<std::string> seen;
  seen.reserve(bundle.files.size());
  std::uint64_t total = 0;
  for (const auto& f : bundle.files) {
    if (!is_safe_relative_path(f.path)) return fail(codes::kBadRelease, "unsafe path in bundle: " + quote_text(f.path));
    // "App/Main.dll" and "app/main.DLL" share one key, and on a file system that ignores case the
    // second would overwrite the first.
    if (!seen.insert(bundle_path_key(f.path)).second) return fail(codes::kBadRelease, f.path + " is listed twice");
    if (!is_lower_hex_digest(f.sha256)) {
      return fail(codes::kBadRelease, f.path + ": sha256 must be 64 lowercase hex characters");
    }
    if (!f.url.starts_with("https://"))
      return fail(codes::kBadRelease, f.path + ": only https addresses are installed from");
    total = saturating_add(total, f.size);
  }

  // Points into bundle.files, which must not be resized before the assignment to exe at the end.
  const BundleFile* program = nullptr;
  if (is_safe_relative_path(bundle.exe)) {
    const std::string key = bundle_path_key(bundle.exe);
    for (const auto& f : bundle.files) {
      // At most one entry can match, because repeated keys were refused above.
      if (bundle_path_key(f.path) == key) {
        program = &f;
        break;
      }
    }
  }
  if (program == nullptr) {
    return fail(codes::kBadRelease, "the bundle does not contain its program " + quote_text(bundle.exe));
  }
  if (total != bundle.totalSize) return fail(codes::kBadRelease, "the bundle's total size does not add up");
  if (bundle.product != app_id) {
    return fail(codes::kBadRelease, fmt::format("asked for {}, the bundle is {}", app_id, bundle.product));
  }
  bundle.exe = program->path;
  return {};
}

// Encoding the query values keeps a channel such as "beta&os=x" one value instead of adding a
// second os parameter.
std::string bundle_address(std::string_view api_base, std::string_view app_id, std::string_view channel,
                           const platform::OsArch& target) {
  return fmt::format("{}/apps/{}/bundle?channel={}&os={}&arch={}", api_base, app_id, url_encode_component(channel),
                     url_encode_component(target.os), url_encode_component(target.arch));
}

Result<std::optional<Bundle>> fetch_bundle(std::string_view api_base, std::string_view app_id, std::string_view channel,
                                           const HttpClient& client, std::span<const SigningKey> keys,
                                           const platform::OsArch& target) {
  const std::string url = bundle_address(api_base, app_id, channel, target);

  auto response = client.get(url, {}, kBundleRequestTimeout);
  if (!response) return fail(codes::kHttpClient, fmt::format("bundle {}: {}", app_id, response.error().message));
  // Must come before the range test below, which would turn a 404 into an error.
  if (response->status == 404) return std::optional<Bundle>();
  if (response->status < 200 || response->status > 299) {
    return fail(codes::kServerError,
                fmt::format("bundle {}: the server answered {}", app_id, http_status_text(response->status)));
  }

  auto value = parse_json_strict(to_utf8_lossy(response->body));
  if (!value) return fail(codes::kBadRelease, "bundle is not JSON: " + value.error().message);
  // Works on the parsed value rather than the raw body, so different spacing does not break a
  // signature.
  if (!verify_signed_json(keys, *value)) return fail(codes::kBadRelease, "the bundle's signature is not valid");
  auto bundle = read_bundle(*value);
  // The reader reports kIo; the failure is wrapped again as a bad release because the fault lies
  // in the manifest.
  if (!bundle) return fail(codes::kBadRelease, "bundle: " + bundle.error().message);
  ORVANE_TRY(check_bundle(*bundle, app_id));
  return std::optional<Bundle>(std::move(*bundle));
}

}  // namespace orvane
