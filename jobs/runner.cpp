/*
 * Drives one job from start to end: run_job picks the uninstall, bundle or installer path, and
 * turns an error or exception from it into a failed job. Paths that have already settled the job,
 * for example as cancelled, return success so that this state is not overwritten. The other
 * functions are the steps those paths share: taking a download permit, parking while paused or
 * offline, waiting for programs to close, and holding the install lock. Cancel and pause are flags
 * in the job's control, read again after each wake of the job's signal, so a wake by itself
 * decides nothing.
 */
#include "jobs/runner.h"

// g++ 12 reports the frame allocation of large asio coroutines (aligned_alloc released through
// asio's matching aligned_delete) as mismatched; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "apps/staging.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/log.h"
#include "core/semver.h"
#include "core/text.h"
#include "jobs/bundle_install.h"
#include "jobs/history.h"
#include "jobs/install_folder.h"
#include "jobs/installer.h"
#include "jobs/installer_path.h"
#include "jobs/job_paths_support.h"
#include "jobs/start_job.h"
#include "platform/path_trust.h"

namespace orvane::jobs {

namespace fs = std::filesystem;

std::optional<TaskJob> clone_job_for_task(JobService& service, std::string_view id) {
  // The entry is copied while the table is locked, so a task can go on without the lock. The
  // copied record does not follow later changes, which is why current state is read through
  // job_snapshot. A table that cannot be locked and an unknown id both give nullopt.
  auto table = service.lock_table();
  if (!table) return std::nullopt;
  const JobEntry* entry = find_job(**table, id);
  if (entry == nullptr) return std::nullopt;
  return TaskJob{entry->record, entry->control, entry->wake};
}

namespace {

// A lock or permit taken by a helper task for a runner that may stop waiting for it: when the
// runner has gone, the helper drops what it got at once.
template <class G>
struct Handoff {
  // Guards the three fields below. The helper sets `value` or `failed`, the runner sets
  // `abandoned`, and each looks at the other's mark under this lock.
  std::mutex mu;
  std::optional<G> value;
  bool failed = false;
  bool abandoned = false;
};

template <class G>
asio::awaitable<void> take_into(asio::awaitable<G> acquire, std::shared_ptr<Handoff<G>> handoff,
                                std::shared_ptr<WakeSignal> wake) {
  std::optional<G> got;
  try {
    // An exception leaves `got` empty and is reported as `failed` below, so the runner is still
    // woken instead of waiting forever.
    got.emplace(co_await std::move(acquire));
  } catch (...) {
  }
  {
    std::lock_guard lock(handoff->mu);
    if (handoff->abandoned) co_return;  // `got` is given back when the frame ends
    if (got) {
      handoff->value = std::move(got);
    } else {
      handoff->failed = true;
    }
  }
  // Sent after the mutex is released, so the woken runner does not at once block on it.
  wake->notify();
}

enum class WaitEnd { got, interrupted, closed };

// Waits for `acquire` while `interrupted()` stays false, re-checking it at every wake of the job.
template <class G, class Pred>
asio::awaitable<std::pair<WaitEnd, std::optional<G>>> wait_watching(Runtime& runtime, asio::awaitable<G> acquire,
                                                                    const TaskJob& job, Pred interrupted) {
  // Shared ownership is needed because the detached helper can outlive this coroutine: after an
  // interruption it still waits for the lock or permit and then reads `abandoned`.
  auto handoff = std::make_shared<Handoff<G>>();
  runtime.detach(take_into<G>(std::move(acquire), handoff, job.wake));
  for (;;) {
    {
      std::lock_guard lock(handoff->mu);
      // A delivered value wins over an interruption raised at the same time. Callers that must not
      // go on after a cancel check the flag again, as close_apps_and_lock does.
      if (handoff->value) {
        std::optional<G> v = std::move(handoff->value);
        co_return std::pair{WaitEnd::got, std::move(v)};
      }
      if (handoff->failed) co_return std::pair{WaitEnd::closed, std::optional<G>{}};
      if (interrupted()) {
        // Set under the mutex, so nothing falls between the two sides: the helper either stored
        // its value before this and it was returned above, or it sees the flag and drops what it
        // got.
        handoff->abandoned = true;
        co_return std::pair{WaitEnd::interrupted, std::optional<G>{}};
      }
    }
    // The mutex is out of scope by now. Holding it across a suspension could block the helper, and
    // the coroutine might resume on another thread than the one that locked it.
    auto woken = job.wake->wait();
    co_await std::move(woken);
  }
}

// An empty path counts as not running, so a manifest that names no program does not hold a job up.
bool is_running(JobService& service, const fs::path& exe) { return !exe.empty() && service_is_running(service, exe); }

}  // namespace

asio::awaitable<PermitWait> acquire_download_permit(JobService& service, const TaskJob& job) {
  auto control = job.control;
  auto acquiring = service.download_permits().acquire();
  // Pause ends this wait as well as cancel, so a job queued for a permit reacts at once and does
  // not keep its place while paused.
  auto watching = wait_watching<AsyncSemaphore::Permit>(*service.runtime, std::move(acquiring), job, [control] {
    return control->cancel.load() || control->pause.load();
  });
  auto [end, permit] = co_await std::move(watching);
  PermitWait out;
  if (end == WaitEnd::got) {
    out.kind = PermitWait::Kind::permit;
    out.permit = std::move(*permit);
  } else {
    out.kind = end == WaitEnd::interrupted ? PermitWait::Kind::interrupted : PermitWait::Kind::closed;
  }
  co_return out;
}

asio::awaitable<Result<DownloadTurn>> begin_download_turn(JobService& service, std::string_view id,
                                                          const TaskJob& job) {
  DownloadTurn turn;
  // Cancel is looked at before pause, so a job that is both paused and cancelled ends instead of
  // parking.
  if (job.control->cancel.load()) {
    set_job_cancelled(service, id);
    turn.kind = DownloadTurn::Kind::cancelled;
    co_return turn;
  }
  if (job.control->pause.load()) {
    auto parked = park_paused(service, id, job);
    co_await std::move(parked);
    co_return turn;
  }
  auto permit_wait = acquire_download_permit(service, job);
  PermitWait permit = co_await std::move(permit_wait);
  if (permit.kind == PermitWait::Kind::closed) co_return fail(job_state_error("semaphore"));
  // No decision is made here on why the wait ended; the next turn reads the flags afresh and tells
  // cancel from pause.
  if (permit.kind == PermitWait::Kind::interrupted) co_return turn;
  set_job_state(service, id, JobState::downloading);
  turn.kind = DownloadTurn::Kind::go;
  turn.permit = std::move(permit.permit);
  co_return turn;
}

asio::awaitable<Result<bool>> download_until_complete(JobService& service, std::string_view id, const TaskJob& job,
                                                      DownloadPass pass) {
  // True means the download is complete. False means the job was cancelled and its state is
  // already set, so the caller only has to stop. An error is left to the caller to record.
  for (;;) {
    auto turn_wait = begin_download_turn(service, id, job);
    ORVANE_CO_ASSIGN_OR_RETURN(auto turn, co_await std::move(turn_wait));
    if (turn.kind == DownloadTurn::Kind::cancelled) co_return false;
    if (turn.kind == DownloadTurn::Kind::again) continue;
    auto passing = pass();
    auto outcome = co_await std::move(passing);
    // Given back before the outcome is handled, because parking can last indefinitely and a parked
    // job would otherwise keep a download slot from others.
    turn.permit.release();
    if (!outcome) co_return fail(std::move(outcome.error()));
    switch (*outcome) {
      case DownloadOutcome::Completed:
        co_return true;
      case DownloadOutcome::Cancelled:
        set_job_cancelled(service, id);
        co_return false;
      case DownloadOutcome::Paused: {
        auto parked = park_paused(service, id, job);
        co_await std::move(parked);
        break;
      }
      // Parking returns on a resume or on a cancel. Either way the loop goes round, and
      // begin_download_turn sorts out which it was before `pass` runs again.
      case DownloadOutcome::RetriesExhausted: {
        auto parked = park_offline(service, id, job);
        co_await std::move(parked);
        break;
      }
    }
  }
}

// This wait cannot be interrupted by cancel or pause; close_apps_and_lock is the one that watches
// for a cancel.
asio::awaitable<AsyncMutex::Guard> acquire_install_lock(JobService& service) {
  auto locking = service.install_lock().lock();
  co_return co_await std::move(locking);
}

asio::awaitable<bool> wait_for_app_close(JobService& service, std::string_view id, const TaskJob& job,
                                         const fs::path& exe) {
  set_job_state(service, id, JobState::waiting_close);
  const auto start = service.clock->now_steady();
  // Copied once, so one wait uses the same limits throughout.
  const JobTimings timings = service.timings();
  for (;;) {
    if (job.control->cancel.load()) {
      set_job_cancelled(service, id);
      co_return false;
    }
    // The process lookup may block, so it runs off the coroutine's thread. `service` can be
    // captured by reference because this frame waits for the result.
    auto check = service.runtime->spawn_blocking([&service, exe] { return is_running(service, exe); });
    if (!co_await std::move(check)) co_return true;
    // Tested after the running check, so a program that closes at the last moment still counts as
    // closed. With a limit of 10 s and an interval of 3 s, looks fall at about 0, 3, 6, 9 and 12
    // s, and the last one gives up.
    if (service.clock->now_steady() - start >= timings.close_wait_timeout) {
      set_job_state(service, id, JobState::cancelled, std::nullopt, std::string(codes::kCloseTimeout));
      co_return false;
    }
    // A wake cuts the interval short, so a cancel is noticed without waiting out the rest of it.
    auto pause_a_while = job.wake->wait_for(timings.close_wait_interval);
    co_await std::move(pause_a_while);
  }
}

asio::awaitable<std::optional<AsyncMutex::Guard>> close_apps_and_lock(JobService& service, std::string_view id,
                                                                      const TaskJob& job, std::vector<fs::path> exes) {
  // Names the first program still running. The references point into this coroutine's frame, which
  // stays alive because each check is awaited.
  auto running_one = [&service, &exes]() -> std::optional<fs::path> {
    for (const auto& exe : exes) {
      if (is_running(service, exe)) return exe;
    }
    return std::nullopt;
  };
  for (;;) {
    // Starts again from the first program after each one closes: if the first was reopened while
    // the job waited for the second, it is found again. The install lock is not held here, so
    // other jobs can install while the user decides.
    for (;;) {
      auto check = service.runtime->spawn_blocking(running_one);
      auto exe = co_await std::move(check);
      if (!exe) break;
      auto waiting = wait_for_app_close(service, id, job, *exe);
      if (!co_await std::move(waiting)) co_return std::nullopt;
    }
    auto control = job.control;
    auto locking = service.install_lock().lock();
    auto watching = wait_watching<AsyncMutex::Guard>(*service.runtime, std::move(locking), job,
                                                     [control] { return control->cancel.load(); });
    auto [end, guard] = co_await std::move(watching);
    // A lock that could not be taken at all ends the job the same way as a cancel.
    if (end != WaitEnd::got) {
      set_job_cancelled(service, id);
      co_return std::nullopt;
    }
    // The lock may have arrived together with a cancel, and wait_watching then reports the lock.
    // Returning here gives it back through the guard.
    if (job.control->cancel.load()) {
      set_job_cancelled(service, id);
      co_return std::nullopt;
    }
    // A program may have been started while this job waited for the lock.
    auto recheck = service.runtime->spawn_blocking(running_one);
    if (!(co_await std::move(recheck))) co_return std::move(guard);
    // Released before the wait starts over, so a reopened program does not stall the installs of
    // other jobs.
    guard->unlock();
  }
}

asio::awaitable<void> park_paused(JobService& service, std::string_view id, const TaskJob& job) {
  auto snap = job_snapshot(service, id);
  // A cause already recorded is kept, so a job paused for another reason is not relabelled as
  // paused by the user. User is the fallback when none is known.
  const PauseCause cause = snap && snap->pauseCause ? *snap->pauseCause : PauseCause::user;
  // The state is written only when it would change, so a wake that leaves the job paused does not
  // publish the same state again.
  if (!snap || snap->state != JobState::paused || snap->pauseCause != cause) {
    set_job_state(service, id, JobState::paused, cause);
  }
  // One wake is enough: the caller's next turn reads the flags and parks again if the pause still
  // stands.
  auto woken = job.wake->wait();
  co_await std::move(woken);
}

asio::awaitable<void> park_offline(JobService& service, std::string_view id, const TaskJob& job) {
  // The flag goes up before the job shows "paused": a resume (or the link coming back) that
  // follows what it sees then always finds the flag to clear.
  job.control->pause.store(true);
  set_job_state(service, id, JobState::paused, PauseCause::offline);
  // A wake that changes neither flag keeps the job parked, unlike in park_paused, so a stray one
  // does not start another download attempt.
  while (job.control->pause.load() && !job.control->cancel.load()) {
    auto woken = job.wake->wait();
    co_await std::move(woken);
  }
  // A cancel ends the loop with the pause flag still up, so it is lowered here for both ways out.
  job.control->pause.store(false);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  // Links are not followed, so a link whose target is gone still counts as present. Any error,
  // such as a folder that may not be searched, reads as missing.
  return !ec;
}

bool is_safe_version_component(std::string_view v) {
  // The text must hold as a single path component, so separators, colons and the two dot names are
  // refused, along with anything over 128 bytes.
  if (v.empty() || v.size() > 128 || v == "." || v == "..") return false;
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

std::optional<std::string> installer_file_version(std::string_view name, std::string_view id) {
  for (std::string_view suffix : kInstallerFileSuffixes) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    std::string_view stem = name.substr(0, name.size() - suffix.size());
    // With id "foo", the stem "foo-1.2.0" has its dash at index 3 and yields "1.2.0".
    // "foobar-1.2.0" has "b" there and is refused. For "foo-bar-1.2.0" the rest is "bar-1.2.0",
    // which is left to parse_version to turn down.
    if (stem.size() <= id.size() + 1 || !stem.starts_with(id) || stem[id.size()] != '-') return std::nullopt;
    std::string_view version = stem.substr(id.size() + 1);
    if (!is_safe_version_component(version) || !parse_version(version)) return std::nullopt;
    return std::string(version);
  }
  return std::nullopt;
}

void purge_app_data(JobService& service, std::string_view id, const Manifest& manifest) {
  // Runs once the program itself is gone, so failures are ignored: leftover data must not turn a
  // finished removal into a failed one.
  const fs::path machine = manifest_path(service.dirs.machine_apps_dir(), id);
  (void)remove_file_if_exists(machine);
  fs::path backup = machine;
  // Replaces only the last extension, so a path ending in ".json" ends in ".json.bak".
  backup.replace_extension("json.bak");
  (void)remove_file_if_exists(backup);
  (void)remove_file_if_exists(manifest_path(service.dirs.local_apps_dir(), id));
  {
    std::error_code ec;
    const fs::path plugins = service.dirs.plugins_dir() / std::string(id);
    // A link is removed as a link, and the folder it points to keeps its content.
    if (fs::symlink_status(plugins, ec).type() == fs::file_type::symlink) {
      fs::remove(plugins, ec);
    } else {
      fs::remove_all(plugins, ec);
    }
    (void)remove_file_if_exists(service.dirs.plugins_dir() / (std::string(id) + ".json"));
  }
  for (const char* sub : {"downloads", "rollback"}) {
    std::error_code ec;
    fs::directory_iterator it(service.cache_dir / sub, ec);
    if (ec) continue;
    for (const auto& entry : it) {
      const std::string name = to_utf8_lossy(entry.path().filename().native());
      // These folders can hold files of several applications; only names that parse as an
      // installer of this id are deleted, and a directory with such a name is kept.
      if (!installer_file_version(name, id)) continue;
      std::error_code rc;
      if (entry.symlink_status(rc).type() == fs::file_type::directory) continue;
      fs::remove(entry.path(), rc);
    }
  }
  forget_rollback_installers(service, id);
  HistoryEntry h;
  h.id = std::string(id);
  h.kind = to_text(JobKind::uninstall);
  h.from = manifest.version;
  h.at = now_rfc3339(service);
  add_history_entry(service, std::move(h));
}

namespace {

// The removal of an application the launcher installed from a bundle.
asio::awaitable<Result<void>> remove_bundle_app(JobService& service, const std::string& id, const TaskJob& job,
                                                const Manifest& manifest, const fs::path& folder) {
  auto locking = close_apps_and_lock(service, job.record.snap.jobId, job, {fs::path(manifest.exe)});
  auto guard = co_await std::move(locking);
  // close_apps_and_lock has already set the final state, so an empty success is returned; an error
  // would make run_job mark the job failed.
  if (!guard) co_return Result<void>{};
  set_job_state(service, job.record.snap.jobId, JobState::installing);
  auto removal = service.runtime->spawn_blocking(
      [&service, folder] { return remove_bundle_install(folder, service_protected_folders(service)); });
  Status removed;
  try {
    removed = co_await std::move(removal);
  } catch (const std::exception& e) {
    // Caught here so that the job fails with the uninstall code; further up, run_job would give it
    // the general system code.
    co_return fail(codes::kUninstallFailed, fmt::format("uninstall task: {}", e.what()));
  }
  if (!removed) {
    log("warn", "core", fmt::format("job {}: {}", job.record.snap.jobId, removed.error().display()));
    set_job_failed(service, job.record.snap.jobId, codes::kUninstallFailed);
    co_return Result<void>{};
  }
  // The data goes only after the files were removed, and the job is shown as finished only after
  // that. `guard` lives to the end of the coroutine, so the purge still runs under the install
  // lock.
  set_job_finalizing(service, job.record.snap.jobId);
  purge_app_data(service, id, manifest);
  set_job_installed(service, job.record.snap.jobId);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> uninstall_app(std::shared_ptr<JobService> service, std::string job_id) {
  auto job = clone_job_for_task(*service, job_id);
  if (!job) co_return fail(job_state_error("gone"));
  const std::string id = job->record.snap.targetId;
  auto lookup = service->runtime->spawn_blocking([service, id] { return find_installed_manifest(*service, id); });
  const std::optional<Manifest> manifest = co_await std::move(lookup);
  if (!manifest) co_return fail(codes::kBadManifest, fmt::format("{} manifest missing", id));

  // A bundle application in a folder the launcher made is removed without running a program,
  // whatever its manifest names as uninstaller; only one outside such a folder is left to it.
  const fs::path folder = app_install_path(*manifest);
  if (manifest->bundle) {
    auto ours = service->runtime->spawn_blocking([folder, id] { return owns_install_folder(folder, id); });
    if (co_await std::move(ours)) {
      auto removed = remove_bundle_app(*service, id, *job, *manifest, folder);
      co_return co_await std::move(removed);
    }
    // Not a folder of its own: only the files the bundle installed go.
    auto marker_job = service->runtime->spawn_blocking([folder] { return read_install_marker(folder); });
    auto marker = co_await std::move(marker_job);
    // The marker must name this application; otherwise the listed files are left alone and the
    // uninstaller path below is taken.
    if (marker && marker->app == id) {
      auto locking = close_apps_and_lock(*service, job_id, *job, {fs::path(manifest->exe)});
      auto guard = co_await std::move(locking);
      if (!guard) co_return Result<void>{};
      set_job_state(*service, job_id, JobState::installing);
      auto removal = service->runtime->spawn_blocking([folder, m = *marker] { return remove_listed_files(folder, m); });
      auto removed = co_await std::move(removal);
      if (!removed) {
        log("warn", "core", fmt::format("job {}: {}", job_id, removed.error().display()));
        set_job_failed(*service, job_id, codes::kUninstallFailed);
        co_return Result<void>{};
      }
      set_job_finalizing(*service, job_id);
      purge_app_data(*service, id, *manifest);
      set_job_installed(*service, job_id);
      co_return Result<void>{};
    }
  }

  // Uninstaller run.
  fs::path program;
  std::string args;
  if (manifest->uninstall) {
    program = manifest->uninstall->exe;
    args = manifest->uninstall->args.value_or("");
  } else {
    // Without an uninstaller in the manifest, this name inside the install folder and these
    // arguments are assumed.
    program = folder / "uninstall.exe";
    args = "/S";
  }
  // Tested before waiting for the application to close, so the user is not asked to close it for a
  // removal that cannot start.
  if (!path_exists(program)) {
    set_job_failed(*service, job_id, codes::kUninstallerMissing);
    co_return Result<void>{};
  }
  // Only a program that no other local user can have put or changed there is run.
  if (auto trusted = platform::check_private_program(program); !trusted) {
    log("warn", "jobs", fmt::format("{}: uninstaller refused: {}", job_id, trusted.error().message));
    set_job_failed(*service, job_id, codes::kUninstallFailed);
    co_return Result<void>{};
  }
  auto locking = close_apps_and_lock(*service, job_id, *job, {fs::path(manifest->exe)});
  auto guard = co_await std::move(locking);
  if (!guard) co_return Result<void>{};
  set_job_state(*service, job_id, JobState::installing);
  InstallerRun run;
  run.exe = program;
  run.args = args;
  // After 600 seconds, ten minutes, the run counts as timed out, and `timeoutCode` is then the
  // code the job fails with.
  run.timeout = std::chrono::seconds(600);
  run.timeoutCode = codes::kUninstallTimeout;
  auto running = run_installer(*service->runtime, service->processes, std::move(run));
  auto code = co_await std::move(running);
  if (!code) {
    set_job_failed(*service, job_id, code.error().code);
    co_return Result<void>{};
  }
  switch (installer_verdict(*code)) {
    case InstallerVerdict::succeeded:
    // A removal that still needs a restart counts as done, so the data is purged now. After a
    // cancelled or failed run the manifest and data stay, so the application is still listed.
    case InstallerVerdict::restart_needed:
      set_job_finalizing(*service, job_id);
      purge_app_data(*service, id, *manifest);
      set_job_installed(*service, job_id);
      break;
    case InstallerVerdict::cancelled:
      set_job_cancelled(*service, job_id);
      break;
    case InstallerVerdict::failed:
      set_job_failed(*service, job_id, codes::kUninstallFailed);
      break;
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<void> run_job(std::shared_ptr<JobService> service, std::string id) {
  auto snap = job_snapshot(*service, id);
  const JobKind kind = snap ? snap->kind : JobKind::unknown;
  bool has_bundle = false;
  if (auto job = clone_job_for_task(*service, id)) has_bundle = job->record.bundle.has_value();

  Result<void> result;
  try {
    // Uninstall is tested first, so such a job takes this path even if its record carries a
    // bundle. A job that is no longer in the table has kind unknown and no bundle, and falls to
    // the last branch.
    if (kind == JobKind::uninstall) {
      auto path = uninstall_app(service, id);
      result = co_await std::move(path);
    } else if (has_bundle) {
      auto path = install_from_bundle(service, id);
      result = co_await std::move(path);
    } else {
      auto path = install_with_installer(service, id);
      result = co_await std::move(path);
    }
  } catch (const std::exception& e) {
    // An exception becomes an ordinary error here, so the job is marked failed instead of staying
    // in its last state.
    result = fail(codes::kSystem, e.what());
  }
  if (!result) {
    set_job_failed(*service, id, result.error().code);
    log("warn", "core", fmt::format("job {} failed: {}", id, result.error().display()));
  }
}

JobRunner job_runner() {
  // The lambda captures nothing and passes both arguments by value, so the coroutine does not
  // depend on the function object staying alive.
  return [](std::shared_ptr<JobService> service, std::string id) -> asio::awaitable<void> {
    return run_job(std::move(service), std::move(id));
  };
}

}  // namespace orvane::jobs
