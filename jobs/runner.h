// The job runner: the body every job's runner task runs (choice of the bundle, installer or
// uninstall path and the failure step), the waits before an install step (download permit,
// application close, install lock, each ending early on the job's cancel or pause request), the
// uninstall and the purge of an uninstalled application's leftovers. Runs as runtime tasks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "apps/manifest.h"
#include "core/async_sync.h"
#include "core/error.h"
#include "jobs/download.h"
#include "jobs/job_records.h"
#include "jobs/job_service.h"

namespace orvane::jobs {

// A runner's own copy of its job: the record as it was, and the shared flags and wake signal.
struct TaskJob {
  JobRecord record;
  std::shared_ptr<JobControl> control;
  std::shared_ptr<WakeSignal> wake;
};

// The copy; none when the id is not in the table or the lock is broken.
std::optional<TaskJob> clone_job_for_task(JobService& service, std::string_view id);

// The runner body handed to the job service (see spawn_job_runner).
asio::awaitable<void> run_job(std::shared_ptr<JobService> service, std::string id);
JobRunner job_runner();

// How a wait for a download permit ended.
struct PermitWait {
  enum class Kind { permit, interrupted, closed };
  Kind kind = Kind::closed;
  AsyncSemaphore::Permit permit;
};

// Waits for one of the service's download permits while watching the job's wake signal: a
// cancel or pause request ends the wait (interrupted; the permit, should it come later, is given
// back at once). `closed` when the semaphore went away.
asio::awaitable<PermitWait> acquire_download_permit(JobService& service, const TaskJob& job);

// The start of one pass of a download loop: a cancel request ends the job ("cancelled"), a
// pause request parks it until a wake (then `again`), otherwise it waits for a download permit
// (`again` when a cancel or pause request ended the wait) and, holding it, shows "downloading".
struct DownloadTurn {
  enum class Kind { go, again, cancelled };
  Kind kind = Kind::again;
  AsyncSemaphore::Permit permit;
};
// An error when the permits are gone (job_state_error("semaphore")).
asio::awaitable<Result<DownloadTurn>> begin_download_turn(JobService& service, std::string_view id, const TaskJob& job);

// One download pass of a job path, run while the job holds a download permit.
using DownloadPass = std::function<asio::awaitable<Result<DownloadOutcome>>()>;

// The download loop of the bundle and installer paths: each pass starts with
// begin_download_turn and runs `pass` holding the permit (given back when the pass ends). A
// paused pass parks the job until a wake (park_paused), one whose retries ran out parks it as
// "offline" (park_offline), and both are followed by another turn; a cancelled pass ends the job
// "cancelled". True once a pass completed; false when the job ended; the error of a turn or
// pass.
asio::awaitable<Result<bool>> download_until_complete(JobService& service, std::string_view id, const TaskJob& job,
                                                      DownloadPass pass);

// Waits until no program of `exes` runs: "waitingClose" while one does, checked every
// close_wait_interval (a wake of the job checks at once). False when the job was ended meanwhile:
// "cancelled" on a cancel request, "cancelled" with "E-UPD-040" after close_wait_timeout.
asio::awaitable<bool> wait_for_app_close(JobService& service, std::string_view id, const TaskJob& job,
                                         const std::filesystem::path& exe);

// The install lock for the job's install step. Waits for the programs of `exes` to close first,
// then for the lock (a cancel request ends that wait: the job becomes "cancelled"), and once it
// holds the lock checks the programs again, since one may have been started meanwhile (then it
// lets the lock go and waits again). None when the job has been ended ("cancelled").
asio::awaitable<std::optional<AsyncMutex::Guard>> close_apps_and_lock(JobService& service, std::string_view id,
                                                                      const TaskJob& job,
                                                                      std::vector<std::filesystem::path> exes);

// The install lock alone, without a cancel check (for steps that must not be cancelled).
asio::awaitable<AsyncMutex::Guard> acquire_install_lock(JobService& service);

// "paused" with the job's current cause (else "user") unless it already shows that, then waits
// for the wake signal.
asio::awaitable<void> park_paused(JobService& service, std::string_view id, const TaskJob& job);
// "paused" with cause "offline" and the pause flag, until a wake finds the flag cleared or a
// cancel request; then clears the flag.
asio::awaitable<void> park_offline(JobService& service, std::string_view id, const TaskJob& job);

// True when the file system gives the path's metadata (links not followed).
bool path_exists(const std::filesystem::path& path);

// The endings of the files the installer path keeps: the installer, its partial download with
// the download's sidecar, and the arguments of a kept installer.
inline constexpr std::string_view kInstallerFileSuffixes[] = {".part.meta", ".part", ".exe", ".args"};

// The version in an installer file name of this application: "<id>-<version>" followed by one of
// kInstallerFileSuffixes, where the version reads as a catalogue's version (parse_version: a
// leading "v" as in "v1.2.0" is taken) and is one safe file-name component. None for any other
// name (another application's files included).
std::optional<std::string> installer_file_version(std::string_view file_name, std::string_view id);

// A version text that may be used inside a file name: one component, no separators, no "." or
// "..", no control characters, at most 128 bytes.
bool is_safe_version_component(std::string_view version);

// After a successful uninstall: removes the application's manifests (and manifest backup), its
// plugin folder and plugin state, its installers in "downloads" and "rollback" (matched by whole
// name), and adds the history entry. Never fails.
void purge_app_data(JobService& service, std::string_view id, const Manifest& manifest);

}  // namespace orvane::jobs
