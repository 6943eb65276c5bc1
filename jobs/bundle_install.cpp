/*
 * Carries a bundle job from an empty stage to a registered application. A pass over the bundle
 * fills the stage, taking a file from disk where it can and otherwise downloading it to a partial
 * file that gets its final name only after the size and digest match. The stage then receives a
 * marker with the job's id and is swapped in under the install lock, and manifests and history
 * follow. That marker is the link to the second entry point: after a stop, it shows whether this
 * job's swap had happened, so that only the recording is left to do.
 */
#include "jobs/bundle_install.h"

// g++ 12 reports the frame allocation of large asio coroutines (aligned_alloc released through
// asio's matching aligned_delete) as mismatched; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include <curl/curl.h>

#include "apps/manifest.h"
#include "apps/staging.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/text.h"
#include "jobs/history.h"
#include "jobs/install_folder.h"
#include "jobs/job_paths_support.h"
#include "jobs/runner.h"
#include "jobs/start_job.h"

namespace orvane::jobs {

namespace fs = std::filesystem;

namespace {

// The first three count files by where they came from. `done` counts bytes of finished files and
// is the base for the progress of the next download.
struct Counters {
  std::uint64_t resumed = 0, unchanged = 0, downloaded = 0, done = 0;
};

// How an attempt ended when the job can go on or stop in an orderly way. `retry` is for failures
// that may pass; those that would not are returned as an error instead.
enum class FileEnd { done, cancel, pause, retry };

// Shared by the download and its body callback through libcurl's user pointer. It lives on the
// stack of the download function and owns nothing, which works because the transfer blocks until
// the last callback has returned.
struct DownloadCtx {
  std::FILE* out = nullptr;
  EVP_MD_CTX* sha = nullptr;
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  // Bytes of the bundle finished before this file. With `count`, the bytes of this file so far, it
  // gives the job's progress: base 5000 and count 200 report 5200.
  std::uint64_t base = 0;
  std::uint64_t total = 0;
  JobService* service = nullptr;
  const std::string* job_id = nullptr;
  const JobControl* control = nullptr;
  CURL* easy = nullptr;
  // Why the transfer was stopped by this side.
  enum class Stop { none, cancel, pause, status, too_long, write } stop = Stop::none;
  // Zero means that the status has not been read yet, or that there was no HTTP answer at all.
  long status = 0;
  int write_errno = 0;
};

// Any return value other than the length offered makes libcurl abort the transfer. Each early
// return therefore sets `stop` first, since the curl code alone would not tell why.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ctx = static_cast<DownloadCtx*>(user);
  const std::size_t len = size * n;
  // Looked at once, before the first bytes are used, so that the page sent with an error answer is
  // neither hashed nor written as file content.
  if (ctx->status == 0) {
    curl_easy_getinfo(ctx->easy, CURLINFO_RESPONSE_CODE, &ctx->status);
    if (ctx->status < 200 || ctx->status > 299) {
      ctx->stop = DownloadCtx::Stop::status;
      return 0;
    }
  }
  // Tested before pause, so a job with both flags set ends as cancelled.
  if (ctx->control->cancel.load()) {
    ctx->stop = DownloadCtx::Stop::cancel;
    return 0;
  }
  if (ctx->control->pause.load()) {
    ctx->stop = DownloadCtx::Stop::pause;
    return 0;
  }
  // Counted before anything is written: with a size of 1000 and 900 received, a piece of 200 makes
  // 1100 and stops the transfer without touching the disk, while a piece of 100 is accepted.
  ctx->count += len;
  if (ctx->count > ctx->size) {
    ctx->stop = DownloadCtx::Stop::too_long;
    return 0;
  }
  // Hashing the bytes as they arrive saves reading the finished file again.
  EVP_DigestUpdate(ctx->sha, data, len);
  if (std::fwrite(data, 1, len, ctx->out) != len) {
    // Saved at once, because closing the file later may change errno.
    ctx->write_errno = errno;
    ctx->stop = DownloadCtx::Stop::write;
    return 0;
  }
  job_progress_callback(*ctx->service, *ctx->job_id, ctx->base + ctx->count, ctx->total);
  return len;
}

// Appends to the whole name, so app.bin becomes app.bin.part and keeps its extension. The partial
// file lies in the same folder as its target, which lets the later rename work within one file
// system.
fs::path partial_of(const fs::path& dst) {
  fs::path p = dst;
  p += ".part";
  return p;
}

// One attempt at one bundle file.
Result<FileEnd> download_bundle_file(JobService& service, const std::string& job_id, const JobControl& control,
                                     const BundleFile& f, const fs::path& dst, std::uint64_t base,
                                     std::uint64_t total) {
  const fs::path part = partial_of(dst);
  // One of the client's handles: the files of a bundle come over one kept-open connection.
  const HttpClient::Lease easy = service.http->lease();
  if (easy.get() == nullptr) return FileEnd::retry;
  if (auto ok = service.http->prepare(easy.get(), f.url); !ok) return FileEnd::retry;

  std::error_code ec;
  // An attempt starts from byte zero, and the exclusive mode "x" below refuses an existing file,
  // so a leftover has to go first. A failed removal needs no check here: the open then reports it.
  fs::remove(part, ec);
  std::FILE* out = std::fopen(part.c_str(), "wbx");
  if (out == nullptr)
    return std::unexpected(sync_io_error("create", part, std::error_code(errno, std::generic_category())));
  // The digest context is freed on every way out. The file has no such owner, so each return below
  // has to close it by hand.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);

  DownloadCtx ctx;
  ctx.out = out;
  ctx.sha = sha.get();
  ctx.size = f.size;
  ctx.base = base;
  ctx.total = total;
  ctx.service = &service;
  ctx.job_id = &job_id;
  ctx.control = &control;
  ctx.easy = easy.get();
  // From here on libcurl holds a pointer to `ctx`, which must not move or end before the transfer
  // does.
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &ctx);
  const CURLcode rc = curl_easy_perform(easy.get());
  // An answer without a body does not reach the callback, so its status is still unread here. It
  // stays zero when the connection failed before any answer.
  if (ctx.status == 0) curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &ctx.status);

  auto drop = [&] {
    std::fclose(out);
    out = nullptr;
    std::error_code e2;
    fs::remove(part, e2);
  };
  // Must come before the look at the curl code: a transfer stopped from this side also ends with a
  // curl error, and a cancelled job would otherwise be taken for a broken connection and tried
  // again.
  switch (ctx.stop) {
    case DownloadCtx::Stop::cancel:
      drop();
      return FileEnd::cancel;
    case DownloadCtx::Stop::pause:
      drop();
      return FileEnd::pause;
    case DownloadCtx::Stop::too_long:
      drop();
      return std::unexpected(
          AppError::make(codes::kDigestMismatch, fmt::format("{}: the CDN sent more than {} bytes", f.path, f.size)));
    case DownloadCtx::Stop::write:
      std::fclose(out);
      return std::unexpected(sync_io_error("write", part, std::error_code(ctx.write_errno, std::generic_category())));
    case DownloadCtx::Stop::status:
    case DownloadCtx::Stop::none:
      break;
  }
  // An answer in the 500s may pass and is tried again. Others outside the 200s, a 404 for example,
  // end the job with an error just below.
  if (ctx.status >= 500 && ctx.status <= 599) {
    drop();
    return FileEnd::retry;
  }
  // Zero is let through to the next check, where the curl error turns a missing answer into a
  // retry.
  if (ctx.status != 0 && (ctx.status < 200 || ctx.status > 299)) {
    drop();
    return std::unexpected(AppError::make(
        codes::kBadDownload, fmt::format("{}: the CDN answered {}", f.path, http_status_text(ctx.status))));
  }
  if (rc != CURLE_OK) {
    drop();
    return FileEnd::retry;
  }
  // Flushing hands the buffered bytes to the kernel and fsync has them put on the disk. Both come
  // before the rename, since otherwise a power loss could leave a file with the final name and
  // incomplete content.
  if (std::fflush(out) != 0 || ::fsync(::fileno(out)) != 0) {
    const int err = errno;
    std::fclose(out);
    return std::unexpected(sync_io_error("write", part, std::error_code(err, std::generic_category())));
  }
  std::fclose(out);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &len);
  // The count catches a transfer that ended short, the digest one with wrong content. The digests
  // are compared as text, so the bundle's must be 64 lower-case hexadecimal digits.
  if (ctx.count == f.size && hex_lower(std::span<const std::uint8_t>(digest, len)) == f.sha256) {
    // Only content that passed the check gets the final name.
    fs::rename(part, dst, ec);
    if (ec) return std::unexpected(sync_io_error("rename", dst, ec));
    return FileEnd::done;
  }
  fs::remove(part, ec);
  return std::unexpected(AppError::make(codes::kDigestMismatch,
                                        fmt::format("{}: size or SHA-256 does not match the signed bundle", f.path)));
}

// At most the first three of the service's delays. With five configured, three are taken; the
// minimum keeps the end iterator inside a shorter list, and an empty list means a single attempt.
std::vector<std::chrono::milliseconds> bundle_retry_delays(const JobService& service) {
  const auto all = service.timings().retry_delays;
  std::vector<std::chrono::milliseconds> d(
      all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, all.size())));
  return d;
}

// One staging pass (Completed once every file is staged); blocks.
Result<DownloadOutcome> stage_bundle(JobService& service, const std::string& job_id, const JobControl& control,
                                     const Bundle& bundle, const fs::path& install, const fs::path& stage,
                                     Counters& c) {
  ORVANE_TRY(create_stage(stage));
  // Cleared at the start, so that a repeated pass does not add to the numbers of the one before.
  c = Counters{};
  job_progress_callback(service, job_id, 0, bundle.totalSize);
  const auto delays = bundle_retry_delays(service);
  DiskStager from_disk(stage, install);
  for (const auto& f : bundle.files) {
    // The download callback watches these flags too, but a file taken from disk does not get
    // there. Without this check a pass over unchanged files could not be stopped.
    if (control.cancel.load()) return DownloadOutcome::Cancelled;
    if (control.pause.load()) return DownloadOutcome::Paused;
    ORVANE_ASSIGN_OR_RETURN(const StagedFrom from, from_disk.stage_file(f));
    if (from == StagedFrom::stage) {
      ++c.resumed;
    } else if (from == StagedFrom::install) {
      ++c.unchanged;
    } else {
      const fs::path dst = join_relative(stage, f.path);
      // With three delays there are four attempts, numbered 0 to 3: the first three are followed
      // by a wait, and a fourth that asks for a retry gives up.
      for (std::size_t attempt = 0;; ++attempt) {
        ORVANE_ASSIGN_OR_RETURN(auto got,
                                download_bundle_file(service, job_id, control, f, dst, c.done, bundle.totalSize));
        if (got == FileEnd::done) break;
        if (got == FileEnd::cancel) return DownloadOutcome::Cancelled;
        if (got == FileEnd::pause) return DownloadOutcome::Paused;
        // Also keeps the index into the delays in range on the next line.
        if (attempt >= delays.size()) return DownloadOutcome::RetriesExhausted;
        std::this_thread::sleep_for(delays[attempt]);
      }
      ++c.downloaded;
    }
    // The size stated by the bundle is added whatever the source of the file, so progress reaches
    // the total even when nothing was downloaded.
    c.done = saturating_add(c.done, f.size);
    job_progress_callback(service, job_id, c.done, bundle.totalSize);
  }
  ORVANE_TRY(finish_stage(stage, bundle));
  return DownloadOutcome::Completed;
}

Manifest bundle_manifest(JobService& service, const Bundle& bundle, const fs::path& install) {
  Manifest m;
  m.id = bundle.product;
  m.version = bundle.version;
  // Built from the install folder and not from the stage, since the manifest is written after the
  // swap.
  m.exe = path_text(join_relative(install, bundle.exe));
  m.installedAt = now_rfc3339(service);
  m.installDir = path_text(install);
  m.channel = bundle.channel;
  m.requiresClose = true;
  m.bundle = true;
  return m;
}

// Writes the manifest to the machine-wide folder, then the per-user one; one success is enough.
// A machine-wide manifest that cannot be rewritten is removed, so that a stale copy never
// shadows the new per-user one.
Status register_manifest(JobService& service, const Manifest& m) {
  const fs::path machine = manifest_path(service.dirs.machine_apps_dir(), m.id);
  Status machine_ok = ensure_machine_wide_folder(service.dirs.machine_apps_dir());
  if (machine_ok) machine_ok = write_manifest(machine, m);
  // The outcome is ignored because the per-user manifest can still make the registration succeed.
  if (!machine_ok) (void)remove_file_if_exists(machine);
  Status user_ok = ensure_dir(service.dirs.local_apps_dir());
  if (user_ok) user_ok = write_manifest(manifest_path(service.dirs.local_apps_dir(), m.id), m);
  if (machine_ok || user_ok) return {};
  // Reached when both writes failed; the per-user error is the one reported.
  return user_ok;
}

HistoryEntry install_history_entry(JobService& service, const JobRecord& record, const Bundle& bundle) {
  HistoryEntry h;
  h.id = record.snap.targetId;
  h.kind = to_text(record.snap.kind);
  // The version noted in the job's record. The manifest on disk cannot give it any more, because
  // it has been rewritten for the new version by the time this runs.
  h.from = record.fromVersion;
  h.to = bundle.version;
  h.at = now_rfc3339(service);
  return h;
}

// True when the history already holds this job's entry: one of the same application, kind and
// versions, made no earlier than the job started (the times are RFC 3339 texts of one form).
bool history_has_entry_of(JobService& service, const JobRecord& record, const HistoryEntry& entry) {
  // The time of the start is part of the test because the same update can have happened before: an
  // older 1.0 to 1.1 of this application does not count for this job.
  for (const auto& h : read_history(service.dirs.local)) {
    if (h.id == entry.id && h.kind == entry.kind && h.from == entry.from && h.to == entry.to &&
        h.at >= record.snap.startedAt) {
      return true;
    }
  }
  return false;
}

// What follows the swap: both manifests, then the history entry; with `once`, only when the
// history does not hold it yet (a job finished after a stop may have written it already).
Status record_bundle_install(JobService& service, const JobRecord& record, const Bundle& bundle,
                             const fs::path& install, bool once = false) {
  // Manifests come first, and an error here leaves the history untouched, so it does not list an
  // install that was not registered.
  ORVANE_TRY(register_manifest(service, bundle_manifest(service, bundle, install)));
  HistoryEntry entry = install_history_entry(service, record, bundle);
  if (!once || !history_has_entry_of(service, record, entry)) add_history_entry(service, std::move(entry));
  return {};
}

// The install folder of the job when its own swap put it in place, else nothing.
std::optional<fs::path> swapped_install_folder(JobService& service, const JobRecord& record) {
  // Also guards the later uses of the record's bundle, which may be absent.
  if (!record.bundle || record.snap.kind == JobKind::uninstall) return std::nullopt;
  const std::string& id = record.snap.targetId;
  fs::path install = bundle_install_dir(service, id, record.options, find_installed_manifest(service, id));
  const auto marker = read_install_marker(install);
  // The job's id is needed besides application and version, because an earlier job that installed
  // the same version leaves a marker equal in the other two.
  if (!marker || marker->app != id || marker->version != record.bundle->version || marker->job != record.snap.jobId) {
    return std::nullopt;
  }
  return install;
}

// The rest of the job after its swap; blocks.
Status finish_after_swap(JobService& service, const JobRecord& record) {
  // Asked again although the caller may have checked before: this runs under the install lock, and
  // the folder may have changed while the job waited for it.
  const auto install = swapped_install_folder(service, record);
  if (!install) return fail(codes::kFileOperation, "the bundle is no longer in place");
  // The swap ends by removing the previous folder, which a stop may have cut off.
  for (std::string_view leftover : {"stage", "old"}) {
    (void)system_folder_steps().remove_tree(sibling_path(*install, leftover));
  }
  return record_bundle_install(service, record, *record.bundle, *install, /*once=*/true);
}

}  // namespace

bool bundle_swapped_in(JobService& service, const JobRecord& record) {
  return swapped_install_folder(service, record).has_value();
}

asio::awaitable<void> finish_swapped_bundle_job(std::shared_ptr<JobService> service, std::string job_id) {
  auto job = clone_job_for_task(*service, job_id);
  if (!job) co_return;
  auto locking = acquire_install_lock(*service);
  auto guard = co_await std::move(locking);
  // The record is copied into the task, so the blocking work does not depend on the job's entry in
  // the service.
  auto finishing =
      service->runtime->spawn_blocking([service, record = job->record] { return finish_after_swap(*service, record); });
  Status done;
  // An exception from the task is turned into an ordinary error, so that the job still reaches a
  // final state below.
  try {
    done = co_await std::move(finishing);
  } catch (const std::exception& e) {
    done = fail(codes::kFileOperation, fmt::format("install task: {}", e.what()));
  }
  if (!done) {
    set_job_failed(*service, job_id, done.error().code);
    log("warn", "core", fmt::format("job {} failed: {}", job_id, done.error().display()));
    co_return;
  }
  set_job_installed(*service, job_id);
}

// Errors returned from here are left to the runner. A plain success does not mean installed: it is
// also returned when the job stopped early or when its failed state was set here.
asio::awaitable<Result<void>> install_from_bundle(std::shared_ptr<JobService> service, std::string job_id) {
  auto job = clone_job_for_task(*service, job_id);
  if (!job) co_return fail(job_state_error("gone"));
  if (!job->record.bundle) co_return fail(job_state_error("no bundle"));
  // A copy in the coroutine's frame. The blocking tasks below refer to it, which holds because
  // each of them is awaited before the frame can end.
  const Bundle bundle = *job->record.bundle;
  const std::string id = job->record.snap.targetId;

  auto lookup = service->runtime->spawn_blocking([service, id] { return find_installed_manifest(*service, id); });
  const std::optional<Manifest> installed = co_await std::move(lookup);
  const fs::path install = bundle_install_dir(*service, id, job->record.options, installed);
  const fs::path stage = sibling_path(install, "stage");
  {
    // Asked early so that an occupied folder fails the job before anything is downloaded, and
    // asked again right before the swap because downloading takes time.
    auto check = service->runtime->spawn_blocking([install, id] { return check_install_folder_free(install, id); });
    ORVANE_CO_TRY(co_await std::move(check));
  }

  // Lives outside the passes, which write to it through a reference, so the log line below shows
  // the last pass.
  Counters counters;
  auto staging = download_until_complete(*service, job_id, *job, [&] {
    return service->runtime->spawn_blocking(
        [service, job_id, control = job->control, &bundle, install, stage, &counters] {
          return stage_bundle(*service, job_id, *control, bundle, install, stage, counters);
        });
  });
  ORVANE_CO_ASSIGN_OR_RETURN(const bool staged, co_await std::move(staging));
  // No error, but nothing to install either, so the installed folder stays as it is.
  if (!staged) co_return Result<void>{};
  log("info", "core",
      fmt::format("job {}: {} {} staged ({} downloaded, {} unchanged, {} resumed)", job_id, id, bundle.version,
                  counters.downloaded, counters.unchanged, counters.resumed));
  set_job_verifying(*service, job_id);

  // The new version may name a different executable than the installed one, so the programs at
  // both paths are to be closed before the swap.
  std::vector<fs::path> exes{join_relative(install, bundle.exe)};
  if (installed && !installed->exe.empty()) exes.emplace_back(installed->exe);
  auto locking = close_apps_and_lock(*service, job_id, *job, exes);
  auto guard = co_await std::move(locking);
  if (!guard) co_return Result<void>{};
  set_job_state(*service, job_id, JobState::installing);

  auto swap = service->runtime->spawn_blocking([install, stage, id, job_id, &bundle, service]() -> Status {
    ORVANE_TRY(check_install_folder_free(install, id));
    InstallMarker marker{id, bundle.version, {}, job_id};
    for (const auto& f : bundle.files) marker.files.push_back(f.path);
    // Written into the stage so that it arrives together with the files. If it were written after
    // the swap, a stop in between would leave the bundle in place with nothing to show which job
    // put it there.
    if (auto s = write_install_marker(stage, marker); !s) {
      return std::unexpected(sync_io_error("write", stage / kInstallMarkerName, s.error().message));
    }
    return swap_in_stage(install, service_protected_folders(*service));
  });
  Status swapped;
  try {
    swapped = co_await std::move(swap);
  } catch (const std::exception& e) {
    co_return fail(codes::kFileOperation, fmt::format("install task: {}", e.what()));
  }
  // This failure is settled here with its own code and log line, whereas the exception above goes
  // to the runner as an error.
  if (!swapped) {
    log("warn", "core", fmt::format("job {}: {}", job_id, swapped.error().display()));
    set_job_failed(*service, job_id, swapped.error().code);
    co_return Result<void>{};
  }
  set_job_finalizing(*service, job_id);
  // Called without `once`, since this run of the job has not written a history entry yet. The
  // record is passed by reference and stays alive in this frame until the task is awaited.
  auto recording = service->runtime->spawn_blocking([service, &record = job->record, &bundle, install] {
    return record_bundle_install(*service, record, bundle, install);
  });
  ORVANE_CO_TRY(co_await std::move(recording));
  set_job_installed(*service, job_id);
  co_return Result<void>{};
}

}  // namespace orvane::jobs
