/*
 * Takes an installer job from its download to a final state, with a way back when the new version
 * does not take hold. install_with_installer passes a snapshot of the job through fetch_installer,
 * run_install_step and finish_install_run; InstallRun carries the exit code, the replaced version
 * and the manifest copy from the second step to the third. The manifest on disk is the evidence of
 * what is installed, so it is read again after a run instead of being remembered. Kept installers
 * and their index share one folder under the cache, and the functions here that change the index
 * hold index_mutex across the read and the write.
 */
#include "jobs/installer_path.h"

// g++ 12 reports the frame allocation of large asio coroutines (aligned_alloc released through
// asio's matching aligned_delete) as mismatched; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "apps/manifest.h"
#include "core/crypto.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "jobs/cache_clean.h"
#include "jobs/download.h"
#include "jobs/history.h"
#include "jobs/installer.h"
#include "jobs/job_paths_support.h"
#include "jobs/runner.h"

namespace orvane::jobs {

namespace fs = std::filesystem;

namespace {
// Guards the rollback index across a whole read, change and write, so that two jobs cannot
// overwrite each other's entries. read_rollback_index and write_rollback_index do not take it
// themselves: the mutex is not recursive, and their callers here already hold it.
std::mutex& index_mutex() {
  static std::mutex m;
  return m;
}
// One name serves the file in downloads, the file in rollback and the key in the index, so a
// change here must keep all three in step, along with what installer_file_version reads back from
// a name.
std::string installer_name(std::string_view id, std::string_view version) {
  return fmt::format("{}-{}.exe", id, version);
}
}  // namespace

// Gives the path of a file, not of a folder, and creates nothing: id "tool" with version "1.2.0"
// gives <cache>/downloads/tool-1.2.0.exe. The version becomes part of the path, so it is checked
// before the name is built.
Result<fs::path> downloads_dir(const fs::path& cache, std::string_view id, std::string_view version) {
  if (!is_safe_version_component(version)) {
    return fail(codes::kBadRelease, fmt::format("version {} cannot name a file", quote_text(version)));
  }
  return cache / "downloads" / installer_name(id, version);
}

fs::path rollback_index_path(const fs::path& cache) { return cache / "rollback" / "index.json"; }

// A missing or unreadable index reads as an empty one, so callers need no error path; the price is
// that a rollback then finds no entry and ends with kRollbackFailed.
std::map<std::string, KeptInstaller> read_rollback_index(const fs::path& cache) {
  std::map<std::string, KeptInstaller> out;
  auto text = read_text_file(rollback_index_path(cache));
  if (!text || !*text) return out;
  try {
    const auto j = nlohmann::json::parse(**text);
    for (const auto& [name, v] : j.items()) {
      out[name] = KeptInstaller{v.at("sha256").get<std::string>(), v.at("args").get<std::string>()};
    }
  } catch (const nlohmann::json::exception&) {
    // Entries read before the exception are dropped too. With two entries of which the second
    // lacks "args", the result is empty, not a map with one entry.
    out.clear();
  }
  return out;
}

Status write_rollback_index(const fs::path& cache, const std::map<std::string, KeptInstaller>& index) {
  // Starting from an object makes an empty map come out as {}; a default json value would be
  // written as null.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, k] : index) j[name] = {{"sha256", k.sha256}, {"args", k.args}};
  ORVANE_TRY(ensure_dir(cache / "rollback"));
  try {
    // dump throws when a string is not valid UTF-8, which is why the serialization sits inside the
    // try and comes back as an error.
    return write_file_atomic(rollback_index_path(cache), j.dump(2));
  } catch (const nlohmann::json::exception& e) {
    return fail(json_error("serialize", e.what()));
  }
}

// `drop` is called with the index lock held, so it must not call anything that takes the lock
// again. Only index entries go, not the files, but roll_back needs both and so no longer runs an
// installer whose entry is gone. A failed write is ignored.
void forget_kept_installers(const fs::path& cache, const std::function<bool(const std::string&)>& drop) {
  std::lock_guard lock(index_mutex());
  auto index = read_rollback_index(cache);
  const auto before = index.size();
  std::erase_if(index, [&](const auto& item) { return drop(item.first); });
  if (index.size() != before) (void)write_rollback_index(cache, index);
}

void forget_rollback_installers(JobService& service, std::string_view id) {
  forget_kept_installers(service.cache_dir,
                         [id](const std::string& name) { return installer_file_version(name, id).has_value(); });
}

namespace {

// Adds the execute bits and leaves the others as they are. An error is not reported here; a
// program that cannot be executed shows up when it is started.
void make_executable(const fs::path& p) {
  std::error_code ec;
  fs::permissions(p, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
}

// A repair without repair arguments of its own falls back to the silent ones, and those to "/S".
// An empty text in the release still counts as given and is passed on as no arguments.
std::string run_args(JobKind kind, const Release& r) {
  if (kind == JobKind::repair) {
    if (r.installer.repairArgs) return *r.installer.repairArgs;
  }
  return r.installer.silentArgs.value_or("/S");
}

// No manifest and an unreadable manifest both give nullopt, so callers treat either as "not
// installed". It reads the disk at each call, which the callers rely on after an installer has
// run.
std::optional<Manifest> machine_manifest(JobService& service, std::string_view id) {
  auto m = read_app_manifest(service.dirs.machine_apps_dir(), id, ManifestFolder::machine_wide);
  if (!m || !*m) return std::nullopt;
  return **m;
}

// symlink_status does not follow links, so a link does not count as a regular file. The final test
// of `ec` is needed because a failing file_size returns the largest value of its type, which would
// pass as greater than 0.
bool nonempty_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec)) && fs::file_size(p, ec) > 0 && !ec;
}

// Both the new installer and a kept one are started through here, so the digest is checked right
// before each start, however long ago the file was stored. A mismatch returns before anything is
// run.
asio::awaitable<Result<std::int32_t>> run_checked(JobService& service, fs::path exe, std::string args,
                                                  std::string sha256) {
  // The captures are copies because the work runs on a pool thread and `exe` is moved into the run
  // afterwards. Only a file that matches its digest gets the execute bits.
  auto check = service.runtime->spawn_blocking([exe, sha256] {
    auto s = verify_sha256(exe, sha256);
    if (s) make_executable(exe);
    return s;
  });
  ORVANE_CO_TRY(co_await std::move(check));
  InstallerRun run;
  run.exe = std::move(exe);
  run.args = std::move(args);
  run.timeout = service.timings().installer_timeout;
  // finish_install_run compares against this same code to tell a time-out from other failures, so
  // the two must stay the same.
  run.timeoutCode = codes::kInstallerTimeout;
  auto running = run_installer(*service.runtime, service.processes, std::move(run));
  co_return co_await std::move(running);
}

// The rollback after a failed run; the job ends "failed".
asio::awaitable<void> roll_back(JobService& service, const std::string& job_id, const std::string& id,
                                const std::string& code, const std::optional<std::string>& from,
                                const fs::path& backup) {
  // Set before it is known whether anything must be reinstalled, so a job that merely finds the
  // old version intact passes through this state as well.
  set_job_state(service, job_id, JobState::rolling_back);
  const fs::path mpath = manifest_path(service.dirs.machine_apps_dir(), id);
  auto cur = machine_manifest(service, id);
  auto end = [&](const std::string& c) { set_job_failed(service, job_id, c); };
  // Nothing was replaced, or its version could not name a file, so there is no earlier installer
  // to look for and the job keeps the code of the original failure.
  if (!from) {
    (void)remove_file_if_exists(backup);
    end(code);
    co_return;
  }
  // The failed installer left the old version alone: the manifest still names it and its program
  // is there. Running the old installer again would gain nothing. For example, an installer that
  // exits with 1603 before it changes anything ends here.
  if (cur && cur->version == from && nonempty_file(cur->exe)) {
    (void)remove_file_if_exists(backup);
    end(code);
    co_return;
  }
  // The manifest is gone but the old program may not be. When the copy parses and its program is a
  // non-empty file, putting the copy back is enough, and the original code is reported because no
  // installer was run.
  if (!cur && path_exists(backup)) {
    auto text = read_text_file(backup);
    if (text && *text) {
      if (auto m = parse_manifest(**text); m && nonempty_file(m->exe)) {
        std::error_code ec;
        fs::copy_file(backup, mpath, fs::copy_options::overwrite_existing, ec);
        (void)remove_file_if_exists(backup);
        end(code);
        co_return;
      }
    }
  }
  const std::string name = installer_name(id, *from);
  const fs::path kept = service.cache_dir / "rollback" / name;
  // The entry is copied out in a block of its own so that the lock is released before the
  // installer runs, which can take as long as the installer time-out.
  std::optional<KeptInstaller> entry;
  {
    std::lock_guard lock(index_mutex());
    auto index = read_rollback_index(service.cache_dir);
    if (auto it = index.find(name); it != index.end()) entry = it->second;
  }
  // The file alone is not enough, as the entry holds the digest to check it against and the
  // arguments to run it with. The manifest backup is left in place on this path.
  if (!entry || !path_exists(kept)) {
    end(codes::kRollbackFailed);
    co_return;
  }
  log("info", "core", fmt::format("rollback: reinstalling {} {}", id, *from));
  auto running = run_checked(service, kept, entry->args, entry->sha256);
  auto result = co_await std::move(running);
  if (result && installer_succeeded(installer_verdict(*result))) {
    // The reinstalled version may not have written a manifest; the copy then stands in for it. A
    // manifest that is there is newer than the copy and is not overwritten.
    if (!machine_manifest(service, id) && path_exists(backup)) {
      std::error_code ec;
      fs::copy_file(backup, mpath, fs::copy_options::overwrite_existing, ec);
    }
    (void)remove_file_if_exists(backup);
    // The job still counts as failed, since the requested version is not installed; this code
    // tells that the old one is back.
    end(codes::kRolledBack);
    co_return;
  }
  end(codes::kRollbackFailed);
}

// The closing work after a success. Problems with keeping the installer are tolerated: they cost
// the chance of a later rollback, but the job still ends "installed".
void keep_rollback_installer(JobService& service, const std::string& job_id, const std::string& id, JobKind kind,
                             const std::optional<std::string>& from, const Release& release, const fs::path& installer,
                             const fs::path& backup) {
  (void)remove_file_if_exists(backup);
  const fs::path dir = service.cache_dir / "rollback";
  (void)ensure_dir(dir);
  const std::string name = installer_name(id, release.version);
  std::error_code ec;
  // Moves the file out of downloads into rollback. If that fails, the branch below removes both
  // the file and the entry of that name, so the index does not point to an installer that was not
  // kept.
  fs::rename(installer, dir / name, ec);
  {
    std::lock_guard lock(index_mutex());
    auto index = read_rollback_index(service.cache_dir);
    if (ec) {
      (void)remove_file_if_exists(installer);
      index.erase(name);
    } else {
      // The silent arguments are recorded even when this run was a repair, because a rollback has
      // to install the version, not repair it.
      index[name] = KeptInstaller{release.installer.sha256, release.installer.silentArgs.value_or("/S")};
    }
    // Only the installers of the version just installed and of the one it replaced stay.
    std::erase_if(index, [&](const auto& item) {
      // Names that give no version for this id belong to something else and stay. After an update
      // from 1.1 to 1.2, the entries for 1.1 and 1.2 stay and one for 1.0 goes. The folder loop
      // below applies the same rule to the files, and the two must agree.
      auto v = installer_file_version(item.first, id);
      return v && *v != release.version && (!from || *v != *from);
    });
    (void)write_rollback_index(service.cache_dir, index);
    std::error_code le;
    for (const auto& e : fs::directory_iterator(dir, le)) {
      const std::string n = to_utf8_lossy(e.path().filename().native());
      auto v = installer_file_version(n, id);
      if (v && *v != release.version && (!from || *v != *from)) {
        std::error_code re;
        fs::remove(e.path(), re);
      }
    }
  }
  HistoryEntry h;
  h.id = id;
  h.kind = to_text(kind);
  h.from = from;
  h.to = release.version;
  h.at = now_rfc3339(service);
  add_history_entry(service, std::move(h));
  set_job_installed(service, job_id);
}

}  // namespace

namespace {

// Verifies a file against the release's digest on the blocking pool.
asio::awaitable<Status> verify_installer_file(JobService& service, fs::path file, std::string sha256) {
  auto check = service.runtime->spawn_blocking([file, sha256] { return verify_sha256(file, sha256); });
  co_return co_await std::move(check);
}

// The download step: brings the release's installer to `installer` and checks its digest (a
// file already there is checked again). True when the checked installer is there; false when
// the job ended ("cancelled", or "failed" with the check's code after the bad file was removed).
asio::awaitable<Result<bool>> fetch_installer(std::shared_ptr<JobService> service, const std::string& job_id,
                                              const TaskJob& job, const Release& release, const fs::path& installer) {
  if (path_exists(installer)) {
    set_job_verifying(*service, job_id);
    auto checking = verify_installer_file(*service, installer, release.installer.sha256);
    if (auto s = co_await std::move(checking); !s) {
      (void)remove_file_if_exists(installer);
      set_job_failed(*service, job_id, s.error().code);
      co_return false;
    }
    std::error_code ec;
    const auto size = fs::file_size(installer, ec);
    job_progress_callback(*service, job_id, size, size);
    co_return true;
  }
  // The download goes to a name of its own, such as tool-1.2.0.part beside tool-1.2.0.exe. The
  // final name appears only by the rename after the digest check, so a partial file is not taken
  // for an installer.
  fs::path part = installer;
  part.replace_extension("part");
  // The outer lambda refers to locals of this coroutine, which live until the download has been
  // awaited. The progress callback instead holds copies of the service pointer and the job id.
  auto downloading = download_until_complete(*service, job_id, job, [&]() {
    auto progress = [service, job_id](std::uint64_t done, std::uint64_t total) {
      job_progress_callback(*service, job_id, done, total);
    };
    return download_part(*service->runtime, service->http, release.installer.url, part, job.control,
                         service->timings().retry_delays, progress, release.installer.size);
  });
  ORVANE_CO_ASSIGN_OR_RETURN(const bool downloaded, co_await std::move(downloading));
  if (!downloaded) co_return false;
  set_job_verifying(*service, job_id);
  Status verified;
  try {
    auto checking = verify_installer_file(*service, part, release.installer.sha256);
    verified = co_await std::move(checking);
  } catch (const std::exception& e) {
    // An exception from the check goes to the runner as an error and leaves the part file, unlike
    // a failed digest, which removes the file and ends the job here.
    co_return fail(codes::kDigestMismatch, fmt::format("verify task: {}", e.what()));
  }
  if (!verified) {
    remove_part_files(part);
    set_job_failed(*service, job_id, verified.error().code);
    co_return false;
  }
  std::error_code ec;
  fs::rename(part, installer, ec);
  if (ec) co_return fail(io_error("rename installer", ec));
  remove_part_files(part);
  co_return true;
}

// The install step, run holding the install lock with the job "installing": keeps a copy of the
// machine-wide manifest beside it, checks the installer once more and runs it.
struct InstallRun {
  Result<std::int32_t> result;
  std::optional<std::string> from;  // the version it replaces, when that can name a file
  fs::path backup;                  // the manifest copy
};

asio::awaitable<InstallRun> run_install_step(JobService& service, const TaskJob& job, const Release& release,
                                             const fs::path& installer) {
  const std::string& id = job.record.snap.targetId;
  const auto installed = machine_manifest(service, id);
  const fs::path mpath = manifest_path(service.dirs.machine_apps_dir(), id);
  // The 0 only fills the field until the run has given its result, and the backup path starts as
  // the manifest's path, whose extension is replaced next.
  InstallRun out{0, installed ? installed->version : std::nullopt, mpath};
  out.backup.replace_extension("json.bak");
  if (path_exists(mpath)) {
    std::error_code ec;
    // Must come before the run, as the installer may rewrite or remove the manifest. A failed copy
    // does not stop the install; roll_back checks that the copy exists before it uses it.
    fs::copy_file(mpath, out.backup, fs::copy_options::overwrite_existing, ec);
  }
  // roll_back builds a file name from this version, so one that is not a safe component is dropped
  // here, and a failure then ends without a reinstall.
  if (out.from && !is_safe_version_component(*out.from)) out.from.reset();
  auto running = run_checked(service, installer, run_args(job.record.snap.kind, release), release.installer.sha256);
  out.result = co_await std::move(running);
  co_return out;
}

// The outcome step: judges the run. A success whose manifest shows the new version keeps the
// installer for a later rollback and ends "installed"; a cancel by the user ends "cancelled";
// refused rights, a changed installer and an elevated run that may still go on end "failed"
// without a rollback; every other failure rolls back.
asio::awaitable<void> finish_install_run(JobService& service, const std::string& job_id, const TaskJob& job,
                                         const Release& release, const fs::path& installer, const InstallRun& run) {
  const std::string& id = job.record.snap.targetId;
  const auto& result = run.result;
  // The code for failures without a more exact one: a failing exit code, or a success that the
  // manifest does not confirm.
  std::string code = codes::kFileOperation;
  if (result) {
    const InstallerVerdict verdict = installer_verdict(*result);
    if (installer_succeeded(verdict)) {
      set_job_finalizing(service, job_id);
      auto now = machine_manifest(service, id);
      // An exit code of 0 or 3010 is not taken as proof. If the manifest still shows the old
      // version, control falls through to roll_back, which finds that version intact and ends the
      // job with kFileOperation.
      if (now && now->version == release.version && path_exists(now->exe)) {
        if (verdict == InstallerVerdict::restart_needed) {
          log("info", "core", fmt::format("job {}: reboot required ({})", job_id, *result));
        }
        keep_rollback_installer(service, job_id, id, job.record.snap.kind, run.from, release, installer, run.backup);
        co_return;
      }
    } else if (verdict == InstallerVerdict::cancelled) {
      (void)remove_file_if_exists(run.backup);
      set_job_cancelled(service, job_id);
      co_return;
    } else {
      log("warn", "core", fmt::format("job {}: installer exit code {}", job_id, *result));
    }
  } else if (result.error().code == codes::kElevationRefused) {
    (void)remove_file_if_exists(run.backup);
    set_job_failed(service, job_id, codes::kElevationRefused);
    co_return;
  } else if (result.error().code == codes::kDigestMismatch) {
    // The installer changed since it was checked: it is not run, and nothing needs undoing.
    (void)remove_file_if_exists(installer);
    (void)remove_file_if_exists(run.backup);
    set_job_failed(service, job_id, codes::kDigestMismatch);
    co_return;
  } else if (elevated_run_may_still_run(result.error())) {
    // An installer running with administrator rights may go on after the time-out: starting
    // the rollback's installer beside it could leave neither version whole. The manifest
    // backup stays, as after any failure that leaves the outcome open.
    log("warn", "core", fmt::format("job {}: {}", job_id, result.error().display()));
    set_job_failed(service, job_id, result.error().code);
    co_return;
  } else {
    log("warn", "core", fmt::format("job {}: {}", job_id, result.error().display()));
    if (result.error().code == codes::kInstallerTimeout) code = codes::kInstallerTimeout;
  }
  auto rolling = roll_back(service, job_id, id, code, run.from, run.backup);
  co_await std::move(rolling);
}

}  // namespace

asio::awaitable<Result<void>> install_with_installer(std::shared_ptr<JobService> service, std::string job_id) {
  auto job = clone_job_for_task(*service, job_id);
  if (!job) co_return fail(job_state_error("gone"));
  if (!job->record.release) co_return fail(job_state_error("no release"));
  const Release release = *job->record.release;
  const std::string id = job->record.snap.targetId;
  ORVANE_CO_ASSIGN_OR_RETURN(const fs::path installer, downloads_dir(service->cache_dir, id, release.version));
  // Noted before any byte lands, so that the cache cleaning knows the files by this name.
  if (auto noted = note_installer_stem(*service, id, release.version); !noted) {
    log("warn", "jobs", fmt::format("job {}: {}", job_id, noted.error().display()));
  }

  auto fetching = fetch_installer(service, job_id, *job, release, installer);
  ORVANE_CO_ASSIGN_OR_RETURN(const bool fetched, co_await std::move(fetching));
  if (!fetched) co_return Result<void>{};

  // Read here only to learn which program to close; run_install_step reads the manifest again
  // under the lock, since another job may have changed it while this one waited.
  const auto installed = machine_manifest(*service, id);
  std::vector<fs::path> exes;
  if (installed && release.requiresClose.value_or(false)) exes.emplace_back(installed->exe);
  auto locking = close_apps_and_lock(*service, job_id, *job, exes);
  // The guard lives to the end of this function, so the outcome step and any rollback installer
  // also run under the install lock.
  auto guard = co_await std::move(locking);
  if (!guard) co_return Result<void>{};
  set_job_state(*service, job_id, JobState::installing);

  auto running = run_install_step(*service, *job, release, installer);
  const InstallRun run = co_await std::move(running);
  // The steps take references to this function's locals, which is sound because each one is
  // awaited here before the locals go.
  auto finishing = finish_install_run(*service, job_id, *job, release, installer, run);
  co_await std::move(finishing);
  co_return Result<void>{};
}

}  // namespace orvane::jobs
