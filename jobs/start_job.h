// The start of a job: the body of the start command (checks, release or bundle choice, space
// check, creation and runner start) and the small choices it shares with the runner (install
// folder, disk-space check, root label). The command runs as a runtime task; the helpers are
// pure or block briefly on the file system and may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/manifest.h"
#include "core/app_state.h"
#include "core/error.h"
#include "core/settings.h"
#include "jobs/job_records.h"

namespace orvane::jobs {

class JobService;

// Extra room a bundle job needs beyond the bundle's size.
inline constexpr std::uint64_t kBundleSpaceMargin = 209'715'200;
// Extra room an installer job needs in the download folder.
inline constexpr std::uint64_t kInstallerDownloadMargin = 524'288'000;
inline constexpr std::uint64_t kGiB = 1'073'741'824;

// a + b, or the largest 64-bit value when the sum does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Whether a configured or asked install folder may be used (core/settings.h).
using orvane::is_usable_install_dir;

// The install folder of a bundle job:
//   1. an asked `installDir` that is usable, joined with the id;
//   2. the installed bundle application's own folder, when the manifest says bundle, the folder
//      exists and is the launcher's own (see owns_install_folder);
//   3. the configured install folder, when usable, joined with the id;
//   4. the "apps" folder of the per-user data folder `local`, joined with the id.
std::filesystem::path choose_install_dir(const std::filesystem::path& local, std::string_view id,
                                         const StartJobOptions& options, std::string_view configured,
                                         const std::optional<Manifest>& installed);

// choose_install_dir with the service's per-user data folder and configured install folder.
std::filesystem::path bundle_install_dir(const JobService& service, std::string_view id, const StartJobOptions& options,
                                         const std::optional<Manifest>& installed);

// The first component of a path: "/" for an absolute path, "." or ".." as they stand, else the
// first folder name; the empty text for an empty path. Invalid characters are replaced.
std::string path_root_label(const std::filesystem::path& path);

// The space check of an installer job: the download folder ("downloads" in the cache folder)
// needs size + margin + 500 MiB, the install folder (the asked `installDir` as given, else the
// configured one) the margin, where the margin is 1.2 times the installed size (installedSize,
// else three times the size; saturating). "E-UPD-010" "not enough space on <root>: need <x.y>
// GB more", or the disk query's error.
Status check_disk_space(JobService& service, const Release& release, const StartJobOptions& options);

// The installed manifest as every job path looks it up: machine-wide and per-user "apps"
// folders, install roots [per-user "apps", configured install folder].
std::optional<Manifest> find_installed_manifest(JobService& service, std::string_view id);

// Inserts a new job unless the target already has an unfinished one, in one step under the
// table lock (pruning finished jobs as insert_job does), then saves the store. Gives the
// unfinished job's snapshot when there is one (nothing inserted), else nothing. A broken table
// lock is job_state_error("lock").
Result<std::optional<JobSnapshot>> insert_job_unless_active(JobService& service, JobRecord record);

// Interface command: starts an install, update, repair or uninstall of `targetId` (see the
// module comment); answers the job's snapshot (the existing unfinished job of the target, the
// new "queued" job, or a job refused by a late check as "failed").
asio::awaitable<Result<nlohmann::ordered_json>> platform_start_job(AppState& state, std::string targetId,
                                                                   std::string kind,
                                                                   std::optional<StartJobOptions> options);
// The same on a service (what the command does once it has the state's service).
asio::awaitable<Result<JobSnapshot>> start_job(std::shared_ptr<JobService> service, std::string targetId,
                                               std::string kind, StartJobOptions options);

}  // namespace orvane::jobs
