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
#include "jobs/download.h"
#include "jobs/history.h"
#include "jobs/installer.h"
#include "jobs/job_paths_support.h"
#include "jobs/runner.h"

namespace orvane::jobs {

namespace fs = std::filesystem;

namespace {
std::mutex& index_mutex() {
  static std::mutex m;
  return m;
}
std::string installer_name(std::string_view id, std::string_view version) {
  return fmt::format("{}-{}.exe", id, version);
}
}  // namespace

Result<fs::path> downloads_dir(const fs::path& cache, std::string_view id, std::string_view version) {
  if (!is_safe_version_component(version)) {
    return fail(codes::kBadRelease, fmt::format("version {} cannot name a file", quote_text(version)));
  }
  return cache / "downloads" / installer_name(id, version);
}

fs::path rollback_index_path(const fs::path& cache) { return cache / "rollback" / "index.json"; }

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
    out.clear();
  }
  return out;
}

Status write_rollback_index(const fs::path& cache, const std::map<std::string, KeptInstaller>& index) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, k] : index) j[name] = {{"sha256", k.sha256}, {"args", k.args}};
  ORVANE_TRY(ensure_dir(cache / "rollback"));
  try {
    return write_file_atomic(rollback_index_path(cache), j.dump(2));
  } catch (const nlohmann::json::exception& e) {
    return fail(json_error("serialize", e.what()));
  }
}

void forget_kept_installers(const fs::path& cache, const std::function<bool(const std::string&)>& drop) {
  std::lock_guard lock(index_mutex());
  auto index = read_rollback_index(cache);
  const auto before = index.size();
  std::erase_if(index, [&](const auto& item) { return drop(item.first); });
  if (index.size() != before) (void)write_rollback_index(cache, index);
}

void forget_rollback_installers(JobService& service, std::string_view id) {
  forget_kept_installers(service.cacheDir,
                         [id](const std::string& name) { return installer_file_version(name, id).has_value(); });
}

namespace {

void make_executable(const fs::path& p) {
  std::error_code ec;
  fs::permissions(p, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add,
                  ec);
}

std::string run_args(JobKind kind, const Release& r) {
  if (kind == JobKind::repair) {
    if (r.installer.repairArgs) return *r.installer.repairArgs;
  }
  return r.installer.silentArgs.value_or("/S");
}

std::optional<Manifest> machine_manifest(JobService& service, std::string_view id) {
  auto m = read_app_manifest(service.dirs.machine_apps_dir(), id, ManifestFolder::machine_wide);
  if (!m || !*m) return std::nullopt;
  return **m;
}

bool nonempty_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec)) && fs::file_size(p, ec) > 0 && !ec;
}

asio::awaitable<Result<std::int32_t>> run_checked(JobService& service, fs::path exe, std::string args,
                                                  std::string sha256) {
  auto check = service.runtime->spawn_blocking([exe, sha256] {
    auto s = verify_sha256(exe, sha256);
    if (s) make_executable(exe);
    return s;
  });
  ORVANE_CO_TRY(co_await std::move(check));
  InstallerRun run;
  run.exe = std::move(exe);
  run.args = std::move(args);
  run.timeout = service.installerTimeout;
  run.timeoutCode = codes::kInstallerTimeout;
  auto running = run_installer(*service.runtime, service.processes, std::move(run));
  co_return co_await std::move(running);
}

// The rollback after a failed run; the job ends "failed".
asio::awaitable<void> roll_back(JobService& service, const std::string& job_id, const std::string& id,
                                const std::string& code, const std::optional<std::string>& from,
                                const fs::path& backup) {
  set_job_state(service, job_id, JobState::rolling_back);
  const fs::path mpath = manifest_path(service.dirs.machine_apps_dir(), id);
  auto cur = machine_manifest(service, id);
  auto end = [&](const std::string& c) { set_job_failed(service, job_id, c); };
  if (!from) {
    (void)remove_file_if_exists(backup);
    end(code);
    co_return;
  }
  if (cur && cur->version == from && nonempty_file(cur->exe)) {
    (void)remove_file_if_exists(backup);
    end(code);
    co_return;
  }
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
  const fs::path kept = service.cacheDir / "rollback" / name;
  std::optional<KeptInstaller> entry;
  {
    std::lock_guard lock(index_mutex());
    auto index = read_rollback_index(service.cacheDir);
    if (auto it = index.find(name); it != index.end()) entry = it->second;
  }
  if (!entry || !path_exists(kept)) {
    end(codes::kRollbackFailed);
    co_return;
  }
  log("info", "core", fmt::format("rollback: reinstalling {} {}", id, *from));
  auto running = run_checked(service, kept, entry->args, entry->sha256);
  auto result = co_await std::move(running);
  if (result && (*result == 0 || *result == 3010)) {
    if (!machine_manifest(service, id) && path_exists(backup)) {
      std::error_code ec;
      fs::copy_file(backup, mpath, fs::copy_options::overwrite_existing, ec);
    }
    (void)remove_file_if_exists(backup);
    end(codes::kRolledBack);
    co_return;
  }
  end(codes::kRollbackFailed);
}

void keep_rollback_installer(JobService& service, const std::string& job_id, const std::string& id,
                             JobKind kind, const std::optional<std::string>& from, const Release& release,
                             const fs::path& installer, const fs::path& backup) {
  (void)remove_file_if_exists(backup);
  const fs::path dir = service.cacheDir / "rollback";
  (void)ensure_dir(dir);
  const std::string name = installer_name(id, release.version);
  std::error_code ec;
  fs::rename(installer, dir / name, ec);
  {
    std::lock_guard lock(index_mutex());
    auto index = read_rollback_index(service.cacheDir);
    if (ec) {
      (void)remove_file_if_exists(installer);
      index.erase(name);
    } else {
      index[name] = KeptInstaller{release.installer.sha256, release.installer.silentArgs.value_or("/S")};
    }
    // Only the installers of the version just installed and of the one it replaced stay.
    std::erase_if(index, [&](const auto& item) {
      auto v = installer_file_version(item.first, id);
      return v && *v != release.version && (!from || *v != *from);
    });
    (void)write_rollback_index(service.cacheDir, index);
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

asio::awaitable<Result<void>> install_with_installer(std::shared_ptr<JobService> service, std::string job_id) {
  auto job = clone_job_for_task(*service, job_id);
  if (!job) co_return fail(job_state_error("gone"));
  if (!job->record.release) co_return fail(job_state_error("no release"));
  const Release release = *job->record.release;
  const std::string id = job->record.snap.targetId;
  ORVANE_CO_ASSIGN_OR_RETURN(auto installer_path, downloads_dir(service->cacheDir, id, release.version));
  const fs::path installer = installer_path;
  fs::path part = installer;
  part.replace_extension("part");

  bool have = path_exists(installer);
  if (have) {
    set_job_verifying(*service, job_id);
    auto check = service->runtime->spawn_blocking(
        [installer, sha = release.installer.sha256] { return verify_sha256(installer, sha); });
    if (auto s = co_await std::move(check); !s) {
      (void)remove_file_if_exists(installer);
      set_job_state(*service, job_id, JobState::failed, std::nullopt, s.error().code);
      co_return Result<void>{};
    }
    std::error_code ec;
    const auto size = fs::file_size(installer, ec);
    job_progress_callback(*service, job_id, size, size);
  }
  while (!have) {
    auto turn_wait = begin_download_turn(*service, job_id, *job);
    ORVANE_CO_ASSIGN_OR_RETURN(auto turn, co_await std::move(turn_wait));
    if (turn.kind == DownloadTurn::Kind::cancelled) co_return Result<void>{};
    if (turn.kind == DownloadTurn::Kind::again) continue;
    auto progress = [service, job_id](std::uint64_t done, std::uint64_t total) {
      job_progress_callback(*service, job_id, done, total);
    };
    auto downloading = download_part(*service->runtime, service->http, release.installer.url, part, job->control,
                                     service->retryDelays, progress, release.installer.size);
    auto got = co_await std::move(downloading);
    turn.permit.release();
    if (!got) co_return fail(got.error());
    switch (*got) {
      case DownloadOutcome::Completed:
        break;
      case DownloadOutcome::Paused: {
        auto parked = park_paused(*service, job_id, *job);
        co_await std::move(parked);
      }
        continue;
      case DownloadOutcome::Cancelled:
        set_job_state(*service, job_id, JobState::cancelled);
        co_return Result<void>{};
      case DownloadOutcome::RetriesExhausted: {
        auto parked = park_offline(*service, job_id, *job);
        co_await std::move(parked);
      }
        continue;
    }
    set_job_verifying(*service, job_id);
    auto check = service->runtime->spawn_blocking(
        [part, sha = release.installer.sha256] { return verify_sha256(part, sha); });
    Status verified;
    try {
      verified = co_await std::move(check);
    } catch (const std::exception& e) {
      co_return fail(codes::kDigestMismatch, fmt::format("verify task: {}", e.what()));
    }
    if (!verified) {
      remove_part_files(part);
      set_job_state(*service, job_id, JobState::failed, std::nullopt, verified.error().code);
      co_return Result<void>{};
    }
    std::error_code ec;
    fs::rename(part, installer, ec);
    if (ec) co_return fail(io_error("rename installer", ec));
    remove_part_files(part);
    have = true;
  }

  auto m = machine_manifest(*service, id);
  std::vector<fs::path> exes;
  if (m && release.requiresClose.value_or(false)) exes.emplace_back(m->exe);
  auto locking = close_apps_and_lock(*service, job_id, *job, exes);
  auto guard = co_await std::move(locking);
  if (!guard) co_return Result<void>{};
  set_job_state(*service, job_id, JobState::installing);
  m = machine_manifest(*service, id);

  const fs::path mpath = manifest_path(service->dirs.machine_apps_dir(), id);
  fs::path backup = mpath;
  backup.replace_extension("json.bak");
  if (path_exists(mpath)) {
    std::error_code ec;
    fs::copy_file(mpath, backup, fs::copy_options::overwrite_existing, ec);
  }
  std::optional<std::string> from = m ? m->version : std::nullopt;
  if (from && !is_safe_version_component(*from)) from.reset();

  auto running = run_checked(*service, installer, run_args(job->record.snap.kind, release), release.installer.sha256);
  auto result = co_await std::move(running);
  std::string code = codes::kFileOperation;
  if (result && (*result == 0 || *result == 3010)) {
    set_job_finalizing(*service, job_id);
    auto now = machine_manifest(*service, id);
    if (now && now->version == release.version && path_exists(now->exe)) {
      if (*result == 3010) log("info", "core", fmt::format("job {}: reboot required (3010)", job_id));
      keep_rollback_installer(*service, job_id, id, job->record.snap.kind, from, release, installer, backup);
      co_return Result<void>{};
    }
  } else if (result && (*result == 1223 || *result == 1602)) {
    (void)remove_file_if_exists(backup);
    set_job_cancelled(*service, job_id);
    co_return Result<void>{};
  } else if (result) {
    log("warn", "core", fmt::format("job {}: installer exit code {}", job_id, *result));
  } else if (result.error().code == codes::kElevationRefused) {
    (void)remove_file_if_exists(backup);
    set_job_failed(*service, job_id, codes::kElevationRefused);
    co_return Result<void>{};
  } else if (result.error().code == codes::kDigestMismatch) {
    // The installer changed since it was checked: it is not run, and nothing needs undoing.
    (void)remove_file_if_exists(installer);
    (void)remove_file_if_exists(backup);
    set_job_failed(*service, job_id, codes::kDigestMismatch);
    co_return Result<void>{};
  } else if (elevated_run_may_still_run(result.error())) {
    // An installer running with administrator rights may go on after the time-out: starting
    // the rollback's installer beside it could leave neither version whole. The manifest
    // backup stays, as after any failure that leaves the outcome open.
    log("warn", "core", fmt::format("job {}: {}", job_id, result.error().display()));
    set_job_failed(*service, job_id, result.error().code);
    co_return Result<void>{};
  } else {
    log("warn", "core", fmt::format("job {}: {}", job_id, result.error().display()));
    if (result.error().code == codes::kInstallerTimeout) code = codes::kInstallerTimeout;
  }
  auto rolling = roll_back(*service, job_id, id, code, from, backup);
  co_await std::move(rolling);
  co_return Result<void>{};
}

}  // namespace orvane::jobs
