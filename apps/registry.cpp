/*
 * Builds the installed list from manifest files, plugins, stored sizes and the running processes.
 * Each listing starts over: the machine-wide and per-user folders are read, merged by id, repaired
 * where an executable has moved, and completed with known applications that have no manifest.
 * list_installed_apps then joins those entries with one snapshot of the process table and the size
 * map. The rescan event and the list command both go through it, so they carry the same rows.
 * Listing can write to disk, because repaired and discovered manifests are saved on the way.
 */
#include "apps/registry.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "apps/plugins.h"
#include "apps/ports.h"
#include "core/app_state.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"

namespace orvane {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Looks at the last extension only: "A.JSON" passes, while "c.json.bak" has the extension ".bak"
// and is rejected by its length.
bool has_json_extension(const fs::path& p) {
  const std::string ext = p.extension().native();
  if (ext.size() != 5) return false;
  std::string lower = ext;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == ".json";
}

// An error while looking, such as a folder that may not be searched, counts as a missing file
// rather than throwing.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::path(path), ec);
}

void sort_by_id(std::vector<RegistryEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RegistryEntry& a, const RegistryEntry& b) { return a.manifest.id < b.manifest.id; });
}

ordered_json rows_to_json(const std::vector<InstalledApp>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& row : rows) out.push_back(installed_app_to_value(row));
  return out;
}

}  // namespace

void to_json(ordered_json& j, const InstalledApp& row) {
  j = ordered_json::object();
  j["id"] = row.id;
  j["name"] = row.name;
  j["version"] = row.version;
  j["channel"] = row.channel;
  j["installPath"] = row.installPath;
  j["exePath"] = row.exePath;
  j["installedSizeBytes"] = row.installedSizeBytes;
  j["installedAt"] = row.installedAt;
  j["running"] = row.running;
  j["requiresClose"] = row.requiresClose;
  if (row.hostAppId) j["hostAppId"] = *row.hostAppId;
}

ordered_json installed_app_to_value(const InstalledApp& row) {
  ordered_json j;
  to_json(j, row);
  return j;
}

// A bad file costs only itself: it becomes a warning and the loop goes on. Only a folder that
// cannot be opened fails the whole call.
Result<RegistryScan> read_manifest_dir(const fs::path& apps_dir, ManifestFolder folder) {
  RegistryScan scan;
  std::error_code ec;
  fs::directory_iterator it(apps_dir, ec);
  if (ec) {
    // A folder that was never created is normal and gives an empty scan, so callers need no check
    // of their own.
    if (ec == std::errc::no_such_file_or_directory) return scan;
    return fail(AppError::make(codes::kAppsFolderUnreadable,
                               fmt::format("read {}: {}", path_text(apps_dir), os_error_text(ec))));
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (!has_json_extension(path)) continue;
    auto read = read_manifest_file(path, folder);
    if (!read) {
      scan.warnings.push_back({path, read.error().message});
      continue;
    }
    if (!*read) continue;  // gone since the listing
    scan.entries.push_back(
        {path, std::move((*read)->manifest), {ManifestSnapshot::Kind::present, std::move((*read)->bytes)}});
  }
  sort_by_id(scan.entries);
  return scan;
}

Result<RegistryScan> reconcile_installed_apps(const fs::path& machine_apps_dir, const fs::path& user_apps_dir,
                                              const std::vector<fs::path>& roots, const platform::Clock& clock) {
  auto machine = read_manifest_dir(machine_apps_dir, ManifestFolder::machine_wide);
  if (!machine) return machine;
  RegistryScan result = std::move(*machine);

  // When both settings name one folder, a second pass would only meet the same files again.
  if (!same_folder(machine_apps_dir, user_apps_dir)) {
    if (auto user = read_manifest_dir(user_apps_dir, ManifestFolder::per_user)) {
      for (auto& entry : user->entries) {
        auto match = std::find_if(result.entries.begin(), result.entries.end(),
                                  [&](const RegistryEntry& e) { return e.manifest.id == entry.manifest.id; });
        // A machine-wide entry wins unless its executable is gone and the per-user one exists. If
        // both are gone the machine-wide entry stays and goes on to the repair step.
        if (match == result.entries.end()) {
          result.entries.push_back(std::move(entry));
        } else if (!file_exists(match->manifest.exe) && file_exists(entry.manifest.exe)) {
          *match = std::move(entry);
        }
      }
    }
  }

  // Repair has to follow the merge: a stale manifest that lost to a working per-user one has left
  // the list by now, so its file is not rewritten.
  for (auto& entry : result.entries) {
    if (repair_manifest_exe(entry.manifest, roots)) {
      // The write is made against the snapshot taken at reading, so a file changed by someone else
      // in the meantime keeps its new content. The entry in memory stays repaired even when
      // nothing is written.
      if (auto written = write_manifest_if_unchanged(entry.path, entry.manifest, entry.seen); written && *written) {
        auto text = manifest_text(entry.manifest);
        // The snapshot must follow the write, or a later write-back from this entry would be
        // compared with text that is no longer in the file.
        if (text) entry.seen = {ManifestSnapshot::Kind::present, std::move(*text)};
      }
    }
  }

  for (const auto& known : known_apps()) {
    const bool listed = std::any_of(result.entries.begin(), result.entries.end(),
                                    [&](const RegistryEntry& e) { return e.manifest.id == known.id; });
    if (listed) continue;
    // Discovery runs only for ids that no manifest supplied, so a manifest takes precedence over
    // what is found on disk.
    auto found = discover_known_app(known.id, roots, clock);
    if (!found) continue;
    RegistryEntry entry{manifest_path(machine_apps_dir, known.id), std::move(*found), {}};
    // Recording is best effort. The entry is listed whether or not the folder is usable or the
    // write succeeds, and is discovered again next time if nothing was stored.
    if (ensure_machine_wide_folder(machine_apps_dir)) {
      (void)write_manifest_if_unchanged(entry.path, entry.manifest, entry.seen);
    }
    result.entries.push_back(std::move(entry));
  }

  // Per-user and discovered entries were appended at the end, so the order from the first read no
  // longer holds.
  sort_by_id(result.entries);
  return result;
}

Result<RegistryScan> load_app_registry(const AppState& state) {
  return reconcile_installed_apps(state.dirs.machine_apps_dir(), state.dirs.local_apps_dir(), install_roots(state),
                                  *state.clock);
}

fs::path sizes_path(const fs::path& local_dir) { return local_dir / "state" / "sizes.json"; }

SizeMap read_sizes(const fs::path& local_dir) {
  // The sizes are measured again by the next scan, so an unusable file is only reported.
  auto unusable = [](std::string_view why) {
    log("warn", "apps", fmt::format("sizes.json unusable, sizes are measured again: {}", why));
    return SizeMap{};
  };
  auto value = read_json_file(sizes_path(local_dir));
  if (!value) return unusable(value.error().display());
  // A missing file is an ordinary state and is not logged, unlike the unusable ones.
  if (!*value) return {};
  if (!(*value)->is_object()) return unusable(fmt::format("the top level is {}, not an object", (*value)->type_name()));
  SizeMap sizes;
  for (const auto& [key, v] : (*value)->items()) {
    // One bad value discards the whole map, including the sizes already read: {"a": 1, "b": -1}
    // gives an empty map. The parser stores -1 as signed and 1.5 as floating point, so neither
    // passes.
    if (!v.is_number_unsigned()) return unusable(fmt::format("the size of {} is not a whole number", quote_text(key)));
    sizes.emplace(key, v.get<std::uint64_t>());
  }
  return sizes;
}

std::string path_key(const fs::path& path) { return path.native(); }

fs::path resolve_exe_path(const fs::path& exe) {
  // A relative path names no running program (the system lists absolute ones); resolving it
  // against the launcher's own working folder would only invent a match.
  if (!exe.is_absolute()) return exe;
  std::error_code ec;
  // canonical fails when the file does not exist; the path is then used as written.
  fs::path resolved = fs::canonical(exe, ec);
  return ec ? exe : resolved;
}

namespace {

// Re-reads every process into the table and gives a copy of it; nothing when the table's
// lock is poisoned.
std::optional<std::vector<ProcessEntry>> refresh_and_read(ProcessTable& table) {
  // The processes are listed before the lock is taken, so other users of the table do not wait for
  // the system call.
  auto processes = apps_ports().processes->list();
  auto access = table.entries.lock();
  if (!access) return std::nullopt;
  (*access)->clear();
  // A process whose executable is unknown is kept with an empty path. Readers must skip empty
  // paths before comparing keys.
  for (auto& p : processes) (*access)->push_back({p.pid, p.exe.value_or(fs::path())});
  return **access;
}

}  // namespace

bool refresh_process_table(ProcessTable& table) { return refresh_and_read(table).has_value(); }

std::vector<int> pids_of_exe(ProcessTable& table, const fs::path& exe) {
  // Only the manifest side is resolved. The listed paths are compared as they stand, so a link to
  // the executable still matches the process started from its target.
  const std::string key = path_key(resolve_exe_path(exe));
  std::vector<int> pids;
  if (auto entries = refresh_and_read(table)) {
    for (const auto& p : *entries) {
      if (!p.exe.empty() && path_key(p.exe) == key) pids.push_back(p.pid);
    }
  }
  return pids;
}

bool is_process_running(ProcessTable& table, const fs::path& exe) { return !pids_of_exe(table, exe).empty(); }

Result<std::vector<InstalledApp>> list_installed_apps(AppState& state) {
  ORVANE_ASSIGN_OR_RETURN(auto registry, load_app_registry(state));
  for (const auto& w : registry.warnings) {
    log("warn", "core", fmt::format("{}: {} ({})", codes::kBadManifest, path_text(w.path), w.message));
  }

  const auto plugins = scan_plugins(state.dirs.plugins_dir(), *state.clock);

  // One refresh serves all rows. Calling is_process_running for each row would list every process
  // again each time. With a poisoned lock the set stays empty and no row is running.
  std::set<std::string> running;
  if (auto entries = refresh_and_read(*state.process_table)) {
    for (const auto& p : *entries) {
      if (!p.exe.empty()) running.insert(path_key(p.exe));
    }
  }

  const SizeMap sizes = read_sizes(state.dirs.local);
  auto size_of = [&sizes](const std::string& key) {
    auto it = sizes.find(key);
    return it == sizes.end() ? std::uint64_t{0} : it->second;
  };

  std::vector<InstalledApp> rows;
  rows.reserve(registry.entries.size() + plugins.size());
  for (const auto& entry : registry.entries) {
    const Manifest& m = entry.manifest;
    InstalledApp row;
    row.id = m.id;
    row.name = m.name.value_or(m.id);
    row.version = m.version.value_or("");
    // Only the exact text "beta" counts; "Beta", any other value and a missing channel all become
    // "stable".
    row.channel = m.channel && *m.channel == "beta" ? "beta" : "stable";
    row.installPath = app_install_path(m).native();
    row.exePath = m.exe;
    row.installedSizeBytes = size_of(m.id);
    // Without a recorded time, the modification time of the manifest file stands in for it.
    row.installedAt = m.installedAt ? *m.installedAt : modified_time_text(entry.path, *state.clock);
    row.running = !m.exe.empty() && running.contains(path_key(resolve_exe_path(m.exe)));
    // A manifest that says nothing is taken to need closing, the cautious choice.
    row.requiresClose = m.requiresClose.value_or(true);
    rows.push_back(std::move(row));
  }
  for (const auto& p : plugins) {
    InstalledApp row;
    row.id = p.id;
    row.name = p.name;
    row.version = p.version;
    row.channel = "stable";
    row.installPath = to_utf8_lossy(p.path.native());
    // Plugin sizes are stored under host and plugin id, such as "kestro/p1", so equal plugin ids
    // under two hosts do not collide.
    row.installedSizeBytes = size_of(p.hostAppId + "/" + p.id);
    row.installedAt = p.installedAt;
    row.running = false;
    row.requiresClose = true;
    row.hostAppId = p.hostAppId;
    rows.push_back(std::move(row));
  }
  return rows;
}

// On failure no event is sent, so an error is never shown to listeners as an empty list. A
// successful scan without rows does send an empty array.
void rescan_installed_apps(AppState& state) {
  auto rows = list_installed_apps(state);
  if (!rows) {
    log("warn", "core", fmt::format("installed scan: {}: {}", rows.error().code, rows.error().message));
    return;
  }
  state.emit("platform://installed-apps-changed", rows_to_json(*rows));
}

asio::awaitable<Result<ordered_json>> platform_list_installed_apps(AppState& state) {
  AppState* s = &state;
  // The scan blocks on files and the process list, so it runs off the awaiting task. The lambda
  // holds a bare pointer: the state must outlive the operation.
  auto body = [s] { return list_installed_apps(*s); };
  auto op = state.runtime->spawn_blocking(std::move(body));
  ORVANE_CO_ASSIGN_OR_RETURN(auto rows, co_await std::move(op));
  co_return rows_to_json(rows);
}

}  // namespace orvane
