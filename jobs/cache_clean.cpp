#include "jobs/cache_clean.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "apps/registry.h"
#include "core/files.h"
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
  for (std::size_t dash = name.find('-'); dash != std::string_view::npos; dash = name.find('-', dash + 1)) {
    const std::string_view id = name.substr(0, dash);
    if (is_valid_app_id(id) && installer_file_version(name, id)) return std::string(id);
  }
  return std::nullopt;
}

bool is_log_archive_name(std::string_view name) {
  if (name == "report-log.zip") return true;
  return name.size() > 10 && name.starts_with("report-log-") && name.ends_with(".zip");
}

namespace {

// The size of a regular file (never through a link), or none.
std::optional<std::uint64_t> regular_file_size(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || st.type() != fs::file_type::regular) return std::nullopt;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// Deletes a regular file the cleaner may delete; its size when deleted.
std::optional<std::uint64_t> delete_file(const fs::path& p) {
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
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

bool protected_by(std::string_view name, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (name.size() > id.size() && name.starts_with(id) && name[id.size()] == '-') return true;
  }
  return false;
}

// Deletes the launcher's files in `dir` that no id protects; the names deleted go to `gone`.
std::uint64_t clean_against(const fs::path& dir, const std::vector<std::string>& ids, std::vector<std::string>& gone) {
  std::uint64_t freed = 0;
  for (const auto& entry : list_folder(dir)) {
    const std::string name = to_utf8_lossy(entry.filename().native());
    if (!cache_file_app_id(name) || protected_by(name, ids)) continue;
    if (auto size = delete_file(entry)) {
      freed += *size;
      gone.push_back(name);
    }
  }
  return freed;
}

}  // namespace

std::uint64_t clean_cache_folder(const fs::path& cache, const std::vector<std::string>& active_targets,
                                 const std::optional<std::vector<std::string>>& installed) {
  std::uint64_t freed = 0;
  std::vector<std::string> gone;
  freed += clean_against(cache / "downloads", active_targets, gone);
  if (installed) {
    gone.clear();
    freed += clean_against(cache / "rollback", *installed, gone);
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
  if (auto scan = read_manifest_dir(service.dirs.machine_apps_dir(), ManifestFolder::machine_wide)) {
    installed.emplace();
    for (const auto& entry : scan->entries) installed->push_back(entry.manifest.id);
  }
  return clean_cache_folder(service.cache_dir, active, installed);
}

asio::awaitable<Result<nlohmann::json>> platform_clean_cache(AppState& state) {
  std::uint64_t freed = 0;
  if (auto service = job_service(state)) {
    auto cleaning = service->runtime->spawn_blocking([service] { return clean_cache(*service); });
    freed = co_await std::move(cleaning);
  }
  co_return nlohmann::json{{"freedBytes", freed}};
}

}  // namespace orvane::jobs
