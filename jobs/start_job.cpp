/*
 * Turns a start request into a queued job with its runner, or into an answer without one.
 * start_job looks for an unfinished job of the target, picks a bundle or else a release, and
 * checks folder and space, with the blocking work handed to spawn_blocking. The record filled on
 * the way enters the shared job table through insert_job_unless_active, which repeats the search
 * under the table lock. Errors before the folder and space checks leave no job behind, while a
 * failed check is stored as a failed job.
 */
#include "jobs/start_job.h"

// g++ 12 reports the frame allocation of large asio coroutines (aligned_alloc released through
// asio's matching aligned_delete) as mismatched; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <system_error>

#include "apps/bundles.h"
#include "apps/releases.h"
#include "core/disk_space.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/log.h"
#include "core/semver.h"
#include "core/text.h"
#include "core/time_text.h"
#include "jobs/history.h"
#include "jobs/install_folder.h"
#include "jobs/job_paths_support.h"
#include "jobs/job_service.h"
#include "jobs/job_store.h"

namespace orvane::jobs {

namespace fs = std::filesystem;

// The limit is tested by subtraction because max - b cannot wrap, while a + b could. With a = max
// - 5 and b = 10, a exceeds max - 10, so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

namespace {

// The link itself is queried, not its target, so a dangling symbolic link still counts as present.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

// The folder whose volume is measured: the path itself when it exists, else its nearest existing
// ancestor, else the path.
fs::path probe_folder(const fs::path& folder) {
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    if (metadata_readable(p)) return p;
    // The parent of a root is the root itself, so without this stop an unreadable root would loop
    // forever; a relative path ends at an empty parent.
    if (p == p.parent_path()) break;
  }
  return folder;
}

// Needs need > free, since the unsigned subtraction would otherwise wrap to a huge number. With
// need at 3 GiB and free at 1.5 GiB the message asks for 1.5 GB more.
AppError space_error(const fs::path& folder, std::uint64_t need, std::uint64_t free) {
  const double missing = static_cast<double>(need - free) / static_cast<double>(kGiB);
  return AppError::make(codes::kNoSpace,
                        fmt::format("not enough space on {}: need {:.1f} GB more", path_root_label(folder), missing));
}

Status need_space(JobService& service, const fs::path& folder, std::uint64_t need) {
  ORVANE_ASSIGN_OR_RETURN(auto space, service_disk_free(service, folder));
  if (need > space.free_bytes) return fail(space_error(folder, need, space.free_bytes));
  return {};
}

// The counter tells apart jobs created in the same millisecond, as in job_1700000000000_7 and
// job_1700000000000_8.
std::string job_id_now(JobService& service) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(service.clock->now_utc().time_since_epoch());
  const std::uint64_t n = service.next_job_number();
  return fmt::format("job_{}_{}", ms.count(), n);
}

}  // namespace

fs::path choose_install_dir(const fs::path& local, std::string_view id, const StartJobOptions& options,
                            std::string_view configured, const std::optional<Manifest>& installed) {
  if (options.installDir && is_usable_install_dir(*options.installDir)) {
    return fs::path(std::string(trim_unicode(*options.installDir))) / std::string(id);
  }
  // A bundle already installed keeps its folder even after the configured one changes, so an
  // update does not create a second copy. The folder is used as it is, without joining the id
  // again.
  if (installed && installed->bundle) {
    const fs::path folder = app_install_path(*installed);
    if (!folder.empty() && metadata_readable(folder) && owns_install_folder(folder, id)) return folder;
  }
  if (is_usable_install_dir(configured)) return fs::path(std::string(trim_unicode(configured))) / std::string(id);
  return local / "apps" / std::string(id);
}

fs::path bundle_install_dir(const JobService& service, std::string_view id, const StartJobOptions& options,
                            const std::optional<Manifest>& installed) {
  return choose_install_dir(service.dirs.local, id, options, path_text(service_install_dir(service)), installed);
}

std::string path_root_label(const fs::path& path) {
  if (path.empty()) return {};
  if (path.has_root_directory()) return "/";
  // The element is copied because a path iterator may hold it inside itself, and this temporary
  // iterator is gone after the statement.
  auto first = *path.begin();
  return to_utf8_lossy(first.native());
}

Status check_disk_space(JobService& service, const Release& release, const StartJobOptions& options) {
  const std::uint64_t size = release.installer.size;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t installed = 0;
  if (release.installer.installedSize) {
    installed = *release.installer.installedSize;
  } else {
    installed = size > max / 3 ? max : size * 3;
  }
  // Above max / 12 the product would overflow, so the literal, max / 10, stands for a product
  // capped at max. For a 100 MiB installer without an installed size, installed is 300 MiB and
  // margin 360 MiB: the download folder then needs 100 + 360 + 500 = 960 MiB and the install
  // folder 360 MiB.
  const std::uint64_t margin = installed > max / 12 ? 1'844'674'407'370'955'161ULL : installed * 12 / 10;
  const fs::path downloads = service.cache_dir / "downloads";
  if (auto s = need_space(service, downloads, saturating_add(saturating_add(size, margin), kInstallerDownloadMargin));
      !s) {
    return s;
  }
  const fs::path install = options.installDir ? fs::path(*options.installDir) : service_install_dir(service);
  return need_space(service, install, margin);
}

std::optional<Manifest> find_installed_manifest(JobService& service, std::string_view id) {
  std::vector<fs::path> roots{service.dirs.local_apps_dir(), service_install_dir(service)};
  return find_app_manifest(service.dirs.machine_apps_dir(), service.dirs.local_apps_dir(), id, roots, *service.clock);
}

Result<std::optional<JobSnapshot>> insert_job_unless_active(JobService& service, JobRecord record) {
  {
    // Search and insert share one hold of the lock, so two starts for the same target cannot both
    // find nothing and both insert. The save comes after the lock is released.
    auto table = service.lock_table();
    if (!table) return fail(job_state_error("lock"));
    JobTable& jobs = **table;
    for (const auto& [id, entry] : jobs) {
      const auto& snap = entry.record.snap;
      if (snap.targetId == record.snap.targetId && !job_is_terminal(snap.state)) return snap;
    }
    insert_into_table(jobs, std::move(record));
  }
  save_jobs(service);
  return std::optional<JobSnapshot>{};
}

asio::awaitable<Result<JobSnapshot>> start_job(std::shared_ptr<JobService> service, std::string targetId,
                                               std::string kind_text, StartJobOptions options) {
  if (!is_valid_app_id(targetId)) co_return fail(codes::kBadArgument, "invalid target id " + quote_text(targetId));
  const JobKind kind = job_kind_from_text(kind_text);
  if (kind == JobKind::unknown) co_return fail(codes::kBadArgument, "invalid job kind " + quote_text(kind_text));

  {
    // This early look spares the lookups below when a job is already under way. It cannot replace
    // the check at the insert, as another start may get in while this coroutine is suspended. The
    // block ends before the first co_await, so the lock is not held across a suspension.
    auto table = service->lock_table();
    if (!table) co_return fail(job_state_error("lock"));
    for (const auto& [id, entry] : **table) {
      const auto& snap = entry.record.snap;
      if (snap.targetId == targetId && !job_is_terminal(snap.state)) co_return snap;
    }
  }

  auto installed_job =
      service->runtime->spawn_blocking([service, targetId] { return find_installed_manifest(*service, targetId); });
  const std::optional<Manifest> installed = co_await std::move(installed_job);

  JobRecord record;
  record.snap.jobId = job_id_now(*service);
  record.snap.targetId = targetId;
  record.snap.kind = kind;
  record.snap.state = JobState::queued;
  record.snap.startedAt = now_rfc3339(*service);
  record.snap.updatedAt = record.snap.startedAt;
  record.options = options;
  if (installed && installed->version) record.fromVersion = installed->version;

  const std::string channel = options.channel ? *options.channel : service_channel(*service);

  // A late check that fails records the job as "failed" (so that it can be retried) and answers
  // its snapshot.
  auto refuse = [&](const AppError& e) -> Result<JobSnapshot> {
    // The snapshot is copied before record is moved from, so refuse may run once at most and its
    // result must be returned at once. If another start got in first, that job is answered and the
    // refusal is not recorded. No runner is started.
    record.snap.state = JobState::failed;
    record.snap.errorCode = e.code;
    JobSnapshot snap = record.snap;
    ORVANE_ASSIGN_OR_RETURN(auto inserted, insert_job_unless_active(*service, std::move(record)));
    if (inserted) return *inserted;
    emit_job_progress(*service, snap);
    log("warn", "core", fmt::format("job {} refused: {}", snap.jobId, e.display()));
    return snap;
  };

  if (kind == JobKind::uninstall) {
    if (!installed) co_return fail(codes::kBadManifest, fmt::format("{} is not installed", targetId));
  } else {
    auto fetch_job = service->runtime->spawn_blocking(
        [service, targetId, channel] { return fetch_job_bundle(*service, targetId, channel); });
    auto bundle = co_await std::move(fetch_job);
    if (!bundle) co_return fail(bundle.error());
    if (*bundle) {
      Bundle& b = **bundle;
      if (kind == JobKind::update && installed && installed->version &&
          !is_newer_version(b.version, *installed->version)) {
        co_return fail(codes::kNoRelease, fmt::format("{} {} is already the newest", targetId, *installed->version));
      }
      // A bundle file with the marker's name would clash with the launcher's own file, so the
      // bundle is rejected before a job exists.
      for (const auto& f : b.files) {
        if (f.path == kInstallMarkerName) {
          co_return fail(codes::kBadRelease,
                         fmt::format("the bundle lists {}, a name the launcher keeps for itself", quote_text(f.path)));
        }
      }
      record.snap.version = b.version;
      record.snap.bytesTotal = b.totalSize;
      const std::uint64_t total = b.totalSize;
      record.bundle = std::move(b);

      const fs::path dir = bundle_install_dir(*service, targetId, options, installed);
      auto check_job = service->runtime->spawn_blocking([service, dir, total, targetId]() -> Status {
        // The folder check runs first, so a folder conflict is reported ahead of a lack of space.
        // Space is measured through probe_folder because the install folder may not exist yet.
        ORVANE_TRY(check_install_folder_free(dir, targetId));
        return need_space(*service, probe_folder(dir), saturating_add(total, kBundleSpaceMargin));
      });
      if (auto s = co_await std::move(check_job); !s) co_return refuse(s.error());
    } else {
      auto releases_job =
          service->runtime->spawn_blocking([service, targetId] { return fetch_job_releases(*service, targetId); });
      ORVANE_CO_ASSIGN_OR_RETURN(auto doc, co_await std::move(releases_job));
      const std::string ch = options.channel ? *options.channel : service_channel(*service);
      const orvane::Release* chosen = nullptr;
      // An asked version wins for repairs too and has no fallback: if it is not found, the start
      // ends with kNoRelease. A repair without one looks for the installed version and takes the
      // channel's latest when that is not listed.
      if (options.version) {
        chosen = find_release(doc.releases, *options.version);
      } else if (kind == JobKind::repair && installed && installed->version) {
        chosen = find_release(doc.releases, *installed->version);
        if (chosen == nullptr) chosen = latest_release(doc.releases, ch);
      } else {
        chosen = latest_release(doc.releases, ch);
      }
      if (chosen == nullptr)
        co_return fail(codes::kNoRelease, fmt::format("no release of {} for channel {}", targetId, ch));
      // This covers an asked version as well, so an update cannot go back to an older release; an
      // install or repair can.
      if (kind == JobKind::update && installed && installed->version &&
          !is_newer_version(chosen->version, *installed->version)) {
        co_return fail(codes::kNoRelease, fmt::format("{} {} is already the newest", targetId, *installed->version));
      }
      record.snap.version = chosen->version;
      record.snap.bytesTotal = chosen->installer.size;
      // chosen points into doc, which ends with this block, so the record takes its own copy.
      record.release = *chosen;
      const Release release = *record.release;
      auto space_job = service->runtime->spawn_blocking(
          [service, release, options] { return check_disk_space(*service, release, options); });
      if (auto s = co_await std::move(space_job); !s) co_return refuse(s.error());
    }
  }

  JobSnapshot snap = record.snap;
  // The insert must precede the runner's start, because the runner looks its job up in the table
  // by id. snap was copied first, as record is moved from here.
  ORVANE_CO_ASSIGN_OR_RETURN(auto inserted, insert_job_unless_active(*service, std::move(record)));
  if (inserted) co_return *inserted;
  emit_job_progress(*service, snap);
  spawn_job_runner(*service, snap.jobId);
  co_return snap;
}

asio::awaitable<Result<nlohmann::ordered_json>> platform_start_job(AppState& state, std::string targetId,
                                                                   std::string kind,
                                                                   std::optional<StartJobOptions> options) {
  auto service = job_service(state);
  if (!service) co_return fail(job_state_error("lock"));
  auto started = start_job(std::move(service), std::move(targetId), std::move(kind),
                           std::move(options).value_or(StartJobOptions{}));
  ORVANE_CO_ASSIGN_OR_RETURN(auto snap, co_await std::move(started));
  co_return job_snapshot_json(snap);
}

}  // namespace orvane::jobs
