/*
 * Turns a registry scan into a list of pending updates. The command takes the job service from the
 * application state and runs the blocking check on the pool; the check fixes the channel once,
 * then walks the scanned manifests in turn. A manifest's bundle flag decides whether its signed
 * bundle or its release catalogue is fetched. One application's failure is held back until the
 * end, so it cannot hide updates found for the others.
 */
#include "jobs/update_check.h"

#include <optional>

#include <fmt/format.h>

#include "apps/bundles.h"
#include "apps/registry.h"
#include "apps/releases.h"
#include "core/files.h"
#include "core/log.h"
#include "core/runtime.h"
#include "jobs/history.h"
#include "jobs/job_paths_support.h"
#include "jobs/job_service.h"

namespace orvane::jobs {

namespace fs = std::filesystem;

void to_json(nlohmann::ordered_json& out, const UpdateInfo& info) {
  out = nlohmann::ordered_json{{"targetId", info.targetId},           {"installedVersion", info.installedVersion},
                               {"latestVersion", info.latestVersion}, {"channel", info.channel},
                               {"sizeBytes", info.sizeBytes},         {"securityFix", info.securityFix},
                               {"requiresClose", info.requiresClose}};
}

namespace {

// One application's update, nothing when it has none, or the request's error.
Result<std::optional<UpdateInfo>> check_one(const JobService& service, const Manifest& manifest,
                                            const std::string& channel) {
  const std::string installed = manifest.version.value_or("");
  if (manifest.bundle) {
    auto bundle = fetch_job_bundle(service, manifest.id, channel);
    if (!bundle) return fail(bundle.error());
    // The fetch has three outcomes: an error, a success holding no bundle, and a bundle. The last
    // two give no update unless the bundle's version is newer than the installed one.
    if (!*bundle || !is_newer_version((*bundle)->version, installed)) return std::nullopt;
    const Bundle& b = **bundle;
    // The two flags are fixed for a bundle: no security fix, and the application must be closed.
    return UpdateInfo{manifest.id, installed, b.version, b.channel, b.totalSize, false, true};
  }
  auto doc = fetch_job_releases(service, manifest.id);
  if (!doc) return fail(doc.error());
  const Release* latest = latest_release(doc->releases, channel);
  if (latest == nullptr || !is_newer_version(latest->version, installed)) return std::nullopt;
  return UpdateInfo{manifest.id,
                    installed,
                    latest->version,
                    latest->channel.value_or("stable"),
                    latest->installer.size,
                    latest->securityFix.value_or(false),
                    latest->requiresClose.value_or(true)};
}

}  // namespace

Result<std::vector<UpdateInfo>> check_updates(const JobService& service) {
  // The setting must match "beta" exactly; "Beta" or "alpha" falls back to "stable".
  const std::string channel = service_channel(service) == "beta" ? "beta" : "stable";
  const std::vector<fs::path> roots{service.dirs.local_apps_dir(), service_install_dir(service)};
  ORVANE_ASSIGN_OR_RETURN(
      const RegistryScan scan,
      reconcile_installed_apps(service.dirs.machine_apps_dir(), service.dirs.local_apps_dir(), roots, *service.clock));

  std::vector<UpdateInfo> updates;
  std::optional<AppError> first_error;
  for (const auto& entry : scan.entries) {
    auto found = check_one(service, entry.manifest, channel);
    if (!found) {
      log("warn", "core", fmt::format("updates_check {}: {}", entry.manifest.id, found.error().display()));
      // Later errors are logged but not kept, so the answer names the earliest application that
      // failed.
      if (!first_error) first_error = found.error();
      continue;
    }
    if (*found) updates.push_back(std::move(**found));
  }

  (void)write_json_pretty(service.dirs.updates_file(), nlohmann::ordered_json{{"lastCheckedAt", now_rfc3339(service)}});
  // An error counts only with an empty list: one update and one failure still return the update.
  if (updates.empty() && first_error) return fail(*first_error);
  return updates;
}

asio::awaitable<Result<nlohmann::ordered_json>> platform_check_updates(AppState& state) {
  auto service = job_service(state);
  if (!service) co_return fail(job_state_error("lock"));
  // The closure holds its own shared pointer, which keeps the service alive while the pool thread
  // uses it.
  auto check = service->runtime->spawn_blocking([service] { return check_updates(*service); });
  ORVANE_CO_ASSIGN_OR_RETURN(const std::vector<UpdateInfo> updates, co_await std::move(check));
  co_return nlohmann::ordered_json(updates);
}

}  // namespace orvane::jobs
