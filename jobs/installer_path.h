// The installer path of a job: downloads a release's installer, checks it, runs it under the
// install lock, keeps it for a later rollback (recorded with its digest in the rollback index)
// and rolls a failed update back. Runs in the job's runner task; file work and runs use the
// runtime's blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "jobs/job_service.h"

namespace orvane::jobs {

// "<cache>/downloads/<id>-<version>.exe"; "E-UPD-002" when the version is not one safe file-name
// component.
Result<std::filesystem::path> downloads_dir(const std::filesystem::path& cache, std::string_view id,
                                            std::string_view version);

// One kept installer: its digest and the argument text to run it with.
struct KeptInstaller {
  std::string sha256;
  std::string args;
  bool operator==(const KeptInstaller&) const = default;
};

// "<cache>/rollback/index.json": kept installers by file name.
std::filesystem::path rollback_index_path(const std::filesystem::path& cache);
std::map<std::string, KeptInstaller> read_rollback_index(const std::filesystem::path& cache);
Status write_rollback_index(const std::filesystem::path& cache, const std::map<std::string, KeptInstaller>& index);
// Drops the application's entries from the index (after an uninstall).
void forget_rollback_installers(JobService& service, std::string_view id);
// Drops the entries whose file name `drop` picks; the index is rewritten only when one went.
void forget_kept_installers(const std::filesystem::path& cache, const std::function<bool(const std::string&)>& drop);

// Carries out the installer job `id` to its final state in three steps: the download (through
// download_until_complete, as the bundle path) with the digest check, the install step under the
// install lock, and the outcome judged by installer_verdict (rollback after a failure). An error
// is for the runner.
asio::awaitable<Result<void>> install_with_installer(std::shared_ptr<JobService> service, std::string id);

}  // namespace orvane::jobs
