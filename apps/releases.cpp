/*
 * Fetches an application's release catalogue, checks it and picks releases from it. fetch_releases
 * goes from HTTP status to JSON, signature, typed record, application id and installer addresses,
 * and returns a document only when every step holds. The read functions turn JSON into records and
 * stop at the first bad field, while the to_json functions write the records back. latest_release
 * and find_release work on releases already loaded and skip revoked ones.
 */
#include "apps/releases.h"

#include <utility>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/json.h"
#include "core/text.h"

namespace orvane {

namespace {

std::string status_message(std::string_view url, long status) {
  return fmt::format("{}: HTTP {}", url, http_status_text(status));
}

}  // namespace

// The record name is used in error texts, so nested callers pass a path such as
// "releases[2].installer" to show where the bad field is.
Result<Installer> read_installer(const nlohmann::json& value, std::string_view record) {
  ORVANE_ASSIGN_OR_RETURN(
      auto rec,
      JsonRecord::open(value, record, {"url", "sha256", "size", "installedSize", "silentArgs", "repairArgs"}));
  // A missing size and a null size are treated differently: the first is read as 0 below, the
  // second is refused here.
  if (rec.is_null("size")) {
    return fail(codes::kIo,
                fmt::format("invalid field \"size\" of {}: expected a non-negative integer, found null", record));
  }
  Installer out;
  ORVANE_ASSIGN_OR_RETURN(out.url, rec.required_string("url"));
  ORVANE_ASSIGN_OR_RETURN(out.sha256, rec.required_string("sha256"));
  std::optional<std::uint64_t> size;
  ORVANE_ASSIGN_OR_RETURN(size, rec.optional_u64("size"));
  // The installer size falls back to 0 when absent, whereas installedSize stays optional, so
  // callers can tell unknown from zero.
  out.size = size.value_or(0);
  ORVANE_ASSIGN_OR_RETURN(out.installedSize, rec.optional_u64("installedSize"));
  ORVANE_ASSIGN_OR_RETURN(out.silentArgs, rec.optional_string("silentArgs"));
  ORVANE_ASSIGN_OR_RETURN(out.repairArgs, rec.optional_string("repairArgs"));
  return out;
}

Result<Release> read_release(const nlohmann::json& value, std::string_view record) {
  auto rec = JsonRecord::open(
      value, record,
      {"version", "date", "channel", "notes", "installer", "requiresClose", "minLauncher", "revoked", "securityFix"});
  if (!rec) return fail(std::move(rec.error()));
  Release out;
  ORVANE_ASSIGN_OR_RETURN(out.version, rec->required_string("version"));
  ORVANE_ASSIGN_OR_RETURN(out.date, rec->optional_string("date"));
  ORVANE_ASSIGN_OR_RETURN(out.channel, rec->optional_string("channel"));
  ORVANE_ASSIGN_OR_RETURN(out.notes, rec->optional_string("notes"));
  // The installer is the one nested record and is required, so its absence is reported here before
  // read_installer is called.
  const nlohmann::json* installer = rec->find("installer");
  if (installer == nullptr) return fail(codes::kIo, fmt::format("missing field \"installer\" of {}", record));
  ORVANE_ASSIGN_OR_RETURN(out.installer, read_installer(*installer, fmt::format("{}.installer", record)));
  ORVANE_ASSIGN_OR_RETURN(out.requiresClose, rec->optional_bool("requiresClose"));
  ORVANE_ASSIGN_OR_RETURN(out.minLauncher, rec->optional_string("minLauncher"));
  ORVANE_ASSIGN_OR_RETURN(out.revoked, rec->optional_bool("revoked"));
  ORVANE_ASSIGN_OR_RETURN(out.securityFix, rec->optional_bool("securityFix"));
  return out;
}

Result<ReleasesDoc> read_releases_doc(const nlohmann::json& value) {
  ORVANE_ASSIGN_OR_RETURN(auto rec, JsonRecord::open(value, "ReleasesDoc", {"app", "releases"}));
  ReleasesDoc out;
  ORVANE_ASSIGN_OR_RETURN(out.app, rec.required_string("app"));
  const nlohmann::json* releases = rec.find("releases");
  if (releases == nullptr) return fail(codes::kIo, "missing field \"releases\" of ReleasesDoc");
  if (!releases->is_array()) {
    return fail(codes::kIo, fmt::format("invalid field \"releases\" of ReleasesDoc: expected an array, found {}",
                                        releases->type_name()));
  }
  out.releases.reserve(releases->size());
  // One bad release fails the whole document; none is dropped silently. The index becomes part of
  // the record name, so the third release is reported as "releases[2]".
  for (std::size_t i = 0; i < releases->size(); ++i) {
    Release r;
    ORVANE_ASSIGN_OR_RETURN(r, read_release((*releases)[i], fmt::format("releases[{}]", i)));
    out.releases.push_back(std::move(r));
  }
  return out;
}

// Every key is written even when an optional value is absent, so the output has the same keys in
// the same order for each installer.
void to_json(nlohmann::ordered_json& out, const Installer& i) {
  out = nlohmann::ordered_json::object();
  out["url"] = i.url;
  out["sha256"] = i.sha256;
  out["size"] = i.size;
  out["installedSize"] = or_null(i.installedSize);
  out["silentArgs"] = or_null(i.silentArgs);
  out["repairArgs"] = or_null(i.repairArgs);
}

void to_json(nlohmann::ordered_json& out, const Release& r) {
  out = nlohmann::ordered_json::object();
  out["version"] = r.version;
  out["date"] = or_null(r.date);
  out["channel"] = or_null(r.channel);
  out["notes"] = or_null(r.notes);
  // The assignment goes through the Installer overload of to_json above, which gives the nested
  // object.
  out["installer"] = r.installer;
  out["requiresClose"] = or_null(r.requiresClose);
  out["minLauncher"] = or_null(r.minLauncher);
  out["revoked"] = or_null(r.revoked);
  out["securityFix"] = or_null(r.securityFix);
}

bool is_allowed_installer_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  constexpr std::string_view kLoopback = "http://127.0.0.1";
  if (!url.starts_with(kLoopback)) return false;
  const std::string_view rest = url.substr(kLoopback.size());
  return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

// The error code tells callers what went wrong: no response, a server failure, no release at that
// address, or a catalogue that was received but is not acceptable.
Result<ReleasesDoc> fetch_releases(std::string_view api_base, std::string_view app_id, const HttpClient& client,
                                   std::span<const SigningKey> keys) {
  const std::string url = fmt::format("{}/apps/{}/releases.json", api_base, app_id);

  auto response = client.get(url, {}, kCatalogueRequestTimeout);
  if (!response) return fail(codes::kHttpClient, fmt::format("{}: {}", url, response.error().message));
  // Server errors are split off first, so a 503 is not reported as a missing release. Every other
  // status outside 200 to 299, such as 404, is.
  if (response->status >= 500 && response->status <= 599)
    return fail(codes::kServerError, status_message(url, response->status));
  if (response->status < 200 || response->status > 299)
    return fail(codes::kNoRelease, status_message(url, response->status));

  auto value = parse_json_strict(to_utf8_lossy(response->body));
  if (!value) return fail(codes::kBadRelease, "releases.json: " + value.error().message);
  // The signature is checked on the parsed value before any field is read, so the messages and
  // decisions below rest on signed content.
  if (!verify_signed_json(keys, *value)) return fail(codes::kBadRelease, "releases.json signature is not valid");
  auto doc = read_releases_doc(*value);
  if (!doc) return fail(codes::kBadRelease, "releases.json: " + doc.error().message);

  // A valid signature does not say which application was asked for; without this check the signed
  // catalogue of another one would be accepted.
  if (doc->app != app_id) {
    return fail(codes::kBadRelease,
                fmt::format("releases.json: asked for {}, the catalogue is for {}", app_id, doc->app));
  }
  // One refused address rejects the whole catalogue, even when it belongs to a revoked release or
  // one that would not be chosen.
  for (const auto& release : doc->releases) {
    if (!is_allowed_installer_url(release.installer.url)) {
      return fail(
          codes::kBadRelease,
          fmt::format("releases.json: installer of {}: only https addresses are installed from", release.version));
    }
  }
  return std::move(*doc);
}

// Returns a pointer into the caller's releases, valid only as long as they are, or null when none
// qualifies. Asking for "beta" considers all channels; any other request considers stable releases
// and those that name no channel.
const Release* latest_release(std::span<const Release> releases, std::string_view channel) {
  const bool any_channel = channel == "beta";
  const Release* best = nullptr;
  std::optional<Version> best_version;
  for (const auto& r : releases) {
    if (r.revoked.value_or(false)) continue;
    if (!any_channel && r.channel && *r.channel != "stable") continue;
    auto v = parse_version(r.version);
    // A version that cannot be parsed has no place in the order, so the release is passed over.
    if (!v) continue;
    // Versions decide, not list order: 1.0.0, 1.2.0, 1.1.0 gives 1.2.0. Because of >=, the later
    // of two equal versions wins. best_version is set together with best, so it holds a value
    // whenever it is compared.
    if (best == nullptr || compare_versions(*v, *best_version) >= 0) {
      best = &r;
      best_version = std::move(v);
    }
  }
  return best;
}

// Compares the version as exact text and ignores the channel, so it can return a release that
// latest_release passes over. A revoked match does not end the search; a later entry with the same
// version can still be returned.
const Release* find_release(std::span<const Release> releases, std::string_view version) {
  for (const auto& r : releases) {
    if (r.version == version && !r.revoked.value_or(false)) return &r;
  }
  return nullptr;
}

}  // namespace orvane
