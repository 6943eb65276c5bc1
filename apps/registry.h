// The installed-application registry: both apps folders read and merged into registry entries,
// the rows of the installed list, the size map, and the matching of running processes to
// executables through the state's process table. Stateless between calls; any thread or task
// may call these functions, also several at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/manifest.h"
#include "core/error.h"

namespace orvane {

class AppState;
struct ProcessTable;

// One manifest found in an apps folder, with the file it came from.
struct RegistryEntry {
  std::filesystem::path path;
  Manifest manifest;
  ManifestSnapshot seen;  // the file as read, for write-backs
};

// A manifest file that could not be used, with the reason.
struct ScanWarning {
  std::filesystem::path path;
  std::string message;
};

struct RegistryScan {
  std::vector<RegistryEntry> entries;
  std::vector<ScanWarning> warnings;
};

// One row of the installed list (an application or a plugin).
struct InstalledApp {
  std::string id;
  std::string name;
  std::string version;
  std::string channel;
  std::string installPath;
  std::string exePath;
  std::uint64_t installedSizeBytes = 0;
  std::string installedAt;
  bool running = false;
  bool requiresClose = true;
  std::optional<std::string> hostAppId;
  bool operator==(const InstalledApp&) const = default;
};

// Keys in record order; hostAppId only when present.
void to_json(nlohmann::ordered_json& j, const InstalledApp& row);
nlohmann::ordered_json installed_app_to_value(const InstalledApp& row);

// The manifests of one folder ("*.json" in any letter case), sorted by id. A missing folder is
// empty; a folder that cannot be listed is "E-INST-001" "read <folder>: <system text>".
Result<RegistryScan> read_manifest_dir(const std::filesystem::path& apps_dir, ManifestFolder folder);

// Both folders merged by id, moved executables repaired and written back, known applications
// discovered (and recorded in the machine-wide folder when it exists); sorted by id.
Result<RegistryScan> reconcile_installed_apps(const std::filesystem::path& machine_apps_dir,
                                              const std::filesystem::path& user_apps_dir,
                                              const std::vector<std::filesystem::path>& roots,
                                              const platform::Clock& clock);

// reconcile_installed_apps with the state's folders and roots.
Result<RegistryScan> load_app_registry(const AppState& state);

// The size map in "state/sizes.json" of the per-user data folder; empty when it is missing,
// unreadable, or not an object of unsigned integers.
using SizeMap = std::map<std::string, std::uint64_t>;
std::filesystem::path sizes_path(const std::filesystem::path& local_dir);
SizeMap read_sizes(const std::filesystem::path& local_dir);

// The rows: applications sorted by id, then plugins by host and plugin id. Logs each warning
// of the machine-wide folder.
Result<std::vector<InstalledApp>> list_installed_apps(AppState& state);

// Rebuilds the rows and emits "platform://installed-apps-changed" with them; a failure is
// logged ("installed scan: <code>: <message>").
void rescan_installed_apps(AppState& state);

// The executable key: on Linux a path's exact text (paths differ by letter case and are
// compared byte for byte).
std::string path_key(const std::filesystem::path& path);

// The path by which the system lists a running executable: for an absolute path of an existing
// file, symbolic links and "." and ".." resolved; otherwise the path unchanged.
std::filesystem::path resolve_exe_path(const std::filesystem::path& exe);

// Re-reads every process into the table; false (and nothing read) when its lock is poisoned.
bool refresh_process_table(ProcessTable& table);

// The ids of the running processes of this executable (the table is refreshed first); none
// when the table's lock is poisoned.
std::vector<int> pids_of_exe(ProcessTable& table, const std::filesystem::path& exe);

// Whether any process of this executable runs; the job service's running check.
bool is_process_running(ProcessTable& table, const std::filesystem::path& exe);

// Command body: the rows as a JSON array.
asio::awaitable<Result<nlohmann::ordered_json>> platform_list_installed_apps(AppState& state);

}  // namespace orvane
