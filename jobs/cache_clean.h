// Cache cleaning: frees the space of downloaded installers and partial downloads that no
// unfinished job needs, of kept installers of applications no longer installed machine-wide and
// of log archives. Only names the launcher itself writes are ever deleted, only regular files,
// and links are never followed, so a cache folder set to a folder of the user's keeps the user's
// files. Blocking (the command body runs it on the blocking pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"

namespace orvane::jobs {

class JobService;

// The application id of a name the job paths write into "downloads" or "rollback":
// "<id>-<version>" followed by ".exe", ".part", ".part.meta" or ".args", with a valid id and a
// version that reads as a version (installer_file_version) and is one safe file-name component.
// The first "-" that gives such a split wins. None for any other name.
std::optional<std::string> cache_file_app_id(std::string_view file_name);

// The installers the job paths have named in the job service's cache folder, by their stems
// "<id>-<version>" whatever the version's text, so that the cleaner knows them as the launcher's
// own: "state/cache-installers.json", {"cacheDir": the folder, "stems": [...]}. A record of
// another cache folder counts as empty. Noting fails only when the record cannot be written; a
// record whose content cannot be used is kept aside before it is replaced.
Status note_installer_stem(JobService& service, std::string_view id, std::string_view version);
std::vector<std::string> noted_installer_stems(JobService& service);

// Whether `file_name` is one the job paths write: cache_file_app_id knows it, or it is a noted
// stem followed by ".exe", ".part", ".part.meta" or ".args".
bool is_launcher_cache_file(std::string_view file_name, const std::vector<std::string>& noted_stems);

// A problem report's log archive in the cache folder: "report-log.zip", or a name of more than
// 10 bytes that begins "report-log-" and ends ".zip".
bool is_log_archive_name(std::string_view file_name);

// Cleans `cache`: in "downloads" every launcher file (is_launcher_cache_file) not protected by an
// active target (its name begins "<target>-"); in "rollback" every launcher file not protected by
// an installed id (nothing there when `installed` is none: the installed applications are
// unknown), with their entries in "rollback/index.json"; the log archives in the folder itself.
// Answers the bytes freed. Errors only make the total smaller.
std::uint64_t clean_cache_folder(const std::filesystem::path& cache, const std::vector<std::string>& active_targets,
                                 const std::optional<std::vector<std::string>>& installed,
                                 const std::vector<std::string>& noted_stems = {});

// Cleans the job service's cache folder against its unfinished jobs, the machine-wide manifests
// and the noted installer stems, then forgets the stems that no file in "downloads" or
// "rollback" carries any more. Blocks.
std::uint64_t clean_cache(JobService& service);

// Interface command: {"freedBytes": N}; never fails.
asio::awaitable<Result<nlohmann::json>> platform_clean_cache(AppState& state);

}  // namespace orvane::jobs
