/*
 * Frees space in the cache by deleting installers and log archives, recognised by file name. A
 * name counts as an installer when it parses as id and version, or when it carries a stem noted
 * earlier in a record kept outside the cache. Jobs note their stem before downloading; a clean
 * then spares what unfinished jobs and installed applications need, and afterwards drops the noted
 * stems that have no file left. One mutex guards the record's reads and changes, but the deleting
 * itself runs without it.
 */
#include "jobs/cache_clean.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "apps/registry.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/semver.h"
#include "core/text.h"
#include "jobs/installer_path.h"
#include "jobs/job_records.h"
#include "jobs/job_service.h"
#include "jobs/runner.h"

namespace orvane::jobs {

namespace fs = std::filesystem;

std::optional<std::string> cache_file_app_id(std::string_view name) {
  // An id may itself contain dashes, so each dash is tried as the border from left to right. For a
  // name starting a-b-1.0 the candidates are "a" and then "a-b", and the first one accepted with a
  // version after it wins.
  for (std::size_t dash = name.find('-'); dash != std::string_view::npos; dash = name.find('-', dash + 1)) {
    const std::string_view id = name.substr(0, dash);
    if (is_valid_app_id(id) && installer_file_version(name, id)) return std::string(id);
  }
  return std::nullopt;
}

namespace {

// `name` is `stem` followed by one of the installer suffixes.
bool carries_stem(std::string_view name, std::string_view stem) {
  // What follows the stem must be a whole suffix and nothing else, so the stem a-1.0 does not
  // claim a file of version 1.0.1.
  if (!name.starts_with(stem)) return false;
  const std::string_view rest = name.substr(stem.size());
  return std::find(std::begin(kInstallerFileSuffixes), std::end(kInstallerFileSuffixes), rest) !=
         std::end(kInstallerFileSuffixes);
}

fs::path installer_record_path(const JobService& service) { return service.dirs.state_dir() / "cache-installers.json"; }

// The stems of a record of `cache`; none for a record of another folder or one not of this form.
std::optional<std::vector<std::string>> read_installer_record(const nlohmann::json& doc, const fs::path& cache) {
  if (!doc.is_object()) return std::nullopt;
  auto folder = doc.find("cacheDir");
  auto stems = doc.find("stems");
  if (folder == doc.end() || !folder->is_string() || stems == doc.end() || !stems->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // A record of another cache folder is well formed but says nothing about this one. It gives an
  // empty list rather than none, which is how callers tell it from a damaged record.
  if (fs::path(folder->get<std::string>()) != cache) return out;
  for (const auto& stem : *stems) {
    // One entry of the wrong type makes the whole record count as damaged.
    if (!stem.is_string()) return std::nullopt;
    out.push_back(stem.get<std::string>());
  }
  return out;
}

Status write_installer_record(JobService& service, const std::vector<std::string>& stems) {
  const fs::path file = installer_record_path(service);
  ORVANE_TRY(set_aside_before_replacing(
      file,
      [&service](std::string_view bytes) -> Status {
        auto doc = parse_json_strict(bytes);
        if (!doc) return fail(doc.error());
        // Accepts a record of another cache folder too, since that reads as an empty list; only a
        // file of a different form is refused.
        if (!read_installer_record(*doc, service.cache_dir)) return fail(codes::kIo, "not a record of installers");
        return {};
      },
      *service.clock));
  ORVANE_TRY(ensure_dir(file.parent_path()));
  return write_json_pretty(file, nlohmann::ordered_json{{"cacheDir", path_text(service.cache_dir)}, {"stems", stems}});
}

// One change of the record at a time.
std::mutex& installer_record_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Status note_installer_stem(JobService& service, std::string_view id, std::string_view version) {
  const std::string stem = fmt::format("{}-{}", id, version);
  // Held from the read to the write. Two jobs noting stems at once could otherwise both start from
  // the old list, and the later write would lose the other's stem.
  std::lock_guard lock(installer_record_mutex());
  auto read = read_json_file(installer_record_path(service));
  // A record that cannot be read now stays as it is.
  if (!read && is_transient_read_failure(read.error())) return fail(read.error());
  std::vector<std::string> stems;
  // A missing or damaged record, or one of another folder, starts again from an empty list.
  if (read && *read) stems = read_installer_record(**read, service.cache_dir).value_or(std::vector<std::string>{});
  if (std::find(stems.begin(), stems.end(), stem) != stems.end()) return {};
  stems.push_back(stem);
  return write_installer_record(service, stems);
}

std::vector<std::string> noted_installer_stems(JobService& service) {
  std::lock_guard lock(installer_record_mutex());
  auto read = read_json_file(installer_record_path(service));
  // A record that cannot be read gives no stems. The cleaner then recognises fewer files and keeps
  // more, which costs space but no data.
  if (!read || !*read) return {};
  return read_installer_record(**read, service.cache_dir).value_or(std::vector<std::string>{});
}

bool is_launcher_cache_file(std::string_view name, const std::vector<std::string>& noted_stems) {
  if (cache_file_app_id(name)) return true;
  return std::any_of(noted_stems.begin(), noted_stems.end(),
                     [name](const std::string& stem) { return carries_stem(name, stem); });
}

bool is_log_archive_name(std::string_view name) {
  if (name == "report-log.zip") return true;
  // Accepts report-log-1.zip, for example, but not report-log-1.zip.part, because the name has to
  // end with the extension.
  return name.size() > 10 && name.starts_with("report-log-") && name.ends_with(".zip");
}

namespace {

// The size of a regular file (never through a link), or none.
std::optional<std::uint64_t> regular_file_size(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || st.type() != fs::file_type::regular) return std::nullopt;
  const auto size = fs::file_size(p, ec);
  // An unreadable size counts as zero instead of none, so the file can still be deleted and merely
  // adds nothing to the total.
  return ec ? 0 : size;
}

// Deletes a regular file the cleaner may delete; its size when deleted.
std::optional<std::uint64_t> delete_file(const fs::path& p) {
  // Taken first, as there is nothing left to measure after the unlink. A file that could not be
  // deleted is not counted as freed.
  auto size = regular_file_size(p);
  if (!size) return std::nullopt;
  if (::unlink(p.c_str()) != 0) return std::nullopt;
  return size;
}

// The entries of a real folder (a link to one is not listed); none when it cannot be listed.
std::vector<fs::path> list_folder(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return out;
  fs::directory_iterator it(dir, ec);
  // The paths are collected before the caller deletes anything, so the deleting does not disturb
  // the iteration. An error on the way ends the list with what was read so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

bool protected_by(std::string_view name, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    // The dash after the id is required: org.a protects org.a-1.0 but not org.ab-1.0. It also
    // protects files of an id such as org.a-b, which errs on the side of keeping. The length test
    // comes first so that the index stays inside the name.
    if (name.size() > id.size() && name.starts_with(id) && name[id.size()] == '-') return true;
  }
  return false;
}

// Deletes the launcher's files in `dir` that no id protects; the names deleted go to `gone`.
std::uint64_t clean_against(const fs::path& dir, const std::vector<std::string>& ids,
                            const std::vector<std::string>& noted_stems, std::vector<std::string>& gone) {
  std::uint64_t freed = 0;
  for (const auto& entry : list_folder(dir)) {
    // The converted text serves only for matching; the deletion uses the path as listed, which may
    // hold bytes that are not UTF-8.
    const std::string name = to_utf8_lossy(entry.filename().native());
    if (!is_launcher_cache_file(name, noted_stems) || protected_by(name, ids)) continue;
    if (auto size = delete_file(entry)) {
      freed += *size;
      gone.push_back(name);
    }
  }
  return freed;
}

}  // namespace

std::uint64_t clean_cache_folder(const fs::path& cache, const std::vector<std::string>& active_targets,
                                 const std::optional<std::vector<std::string>>& installed,
                                 const std::vector<std::string>& noted_stems) {
  std::uint64_t freed = 0;
  std::vector<std::string> gone;
  freed += clean_against(cache / "downloads", active_targets, noted_stems, gone);
  // Not knowing what is installed differs from knowing that nothing is: without a list the
  // rollback folder is left alone, while an empty list protects nothing in it.
  if (installed) {
    // Drops the names from the downloads folder, so that only installers deleted from rollback are
    // forgotten below.
    gone.clear();
    freed += clean_against(cache / "rollback", *installed, noted_stems, gone);
    if (!gone.empty()) {
      forget_kept_installers(
          cache, [&](const std::string& name) { return std::find(gone.begin(), gone.end(), name) != gone.end(); });
    }
  }
  for (const auto& entry : list_folder(cache)) {
    if (!is_log_archive_name(to_utf8_lossy(entry.filename().native()))) continue;
    if (auto size = delete_file(entry)) freed += *size;
  }
  return freed;
}

std::uint64_t clean_cache(JobService& service) {
  std::vector<std::string> active;
  for (const auto& snap : list_job_snapshots(service)) {
    if (!job_is_terminal(snap.state)) active.push_back(snap.targetId);
  }
  std::optional<std::vector<std::string>> installed;
  // If the scan fails, `installed` stays unset and the rollback installers are kept.
  if (auto scan = read_manifest_dir(service.dirs.machine_apps_dir(), ManifestFolder::machine_wide)) {
    installed.emplace();
    for (const auto& entry : scan->entries) installed->push_back(entry.manifest.id);
  }
  // The state of the record before the cleaning. Only stems in this copy may be forgotten later,
  // so one noted while the cleaning runs stays.
  const std::vector<std::string> noted = noted_installer_stems(service);
  const std::uint64_t freed = clean_cache_folder(service.cache_dir, active, installed, noted);

  // The stems whose files are all gone are forgotten, except those of unfinished jobs (a job
  // notes its stem before its first byte lands, so one that began meanwhile is kept).
  std::vector<std::string> left;
  // The jobs are listed a second time because some may have started since the first look.
  for (const auto& snap : list_job_snapshots(service)) {
    if (!job_is_terminal(snap.state) && snap.version)
      left.push_back(fmt::format("{}-{}", snap.targetId, *snap.version));
  }
  for (const char* sub : {"downloads", "rollback"}) {
    for (const auto& entry : list_folder(service.cache_dir / sub)) {
      const std::string name = to_utf8_lossy(entry.filename().native());
      for (const auto& stem : noted) {
        if (carries_stem(name, stem)) left.push_back(stem);
      }
    }
  }
  // Taken only now, so jobs can note stems during the cleaning. noted_installer_stems locks the
  // same mutex, which is not recursive, and so must not be called from here on.
  std::lock_guard lock(installer_record_mutex());
  auto read = read_json_file(installer_record_path(service));
  if (read && *read) {
    if (auto stems = read_installer_record(**read, service.cache_dir)) {
      const auto before = stems->size();
      // With a-1 and b-1 noted before, b-1 still in use and c-1 added meanwhile, a-1 is removed
      // and b-1 and c-1 remain.
      std::erase_if(*stems, [&](const std::string& stem) {
        return std::find(noted.begin(), noted.end(), stem) != noted.end() &&
               std::find(left.begin(), left.end(), stem) == left.end();
      });
      // A failed write is ignored: the stem stays in the record and the next clean can drop it.
      if (stems->size() != before) (void)write_installer_record(service, *stems);
    }
  }
  return freed;
}

asio::awaitable<Result<nlohmann::json>> platform_clean_cache(AppState& state) {
  std::uint64_t freed = 0;
  // Without a job service nothing is deleted and the answer is zero bytes, not an error.
  if (auto service = job_service(state)) {
    auto cleaning = service->runtime->spawn_blocking([service] { return clean_cache(*service); });
    freed = co_await std::move(cleaning);
  }
  co_return nlohmann::json{{"freedBytes", freed}};
}

}  // namespace orvane::jobs
