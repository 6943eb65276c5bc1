#include "apps/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/plugins.h"
#include "apps/ports.h"
#include "core/app_state.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/folder_walk.h"

namespace orvane {
namespace fs = std::filesystem;
namespace {

// Sleeps for `d` unless a stop is requested first; true when stopped.
bool sleep_or_stop(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return stop.stop_requested();
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

constexpr std::chrono::hours kFullScanAge{24};

// The size scan and the watcher both update "sizes.json"; each read, measure and write of the
// map happens under this lock so that neither drops the other's entries.
std::mutex g_sizes_mutex;

// What measuring did to the size map.
struct MeasureOutcome {
  std::size_t measured = 0;
  bool changed = false;  // a size was new or different (what the list shows changed)
  bool dropped = false;  // entries of removed applications or plugins left the map
};

// Measures the folders of the installed applications and plugins into `sizes`; with
// `only_unknown`, only those the map does not know yet. Entries of applications and plugins
// that are no longer installed leave the map, so one installed again later is measured anew
// instead of showing the size of its old folder.
MeasureOutcome measure_sizes(AppState& state, const RegistryScan& registry, SizeMap& sizes, bool only_unknown) {
  MeasureOutcome out;
  SizeMap kept;
  auto measure = [&](const std::string& key, const fs::path& folder) {
    auto old = sizes.find(key);
    if (only_unknown && old != sizes.end()) {
      kept.insert(*old);
      return;
    }
    const std::uint64_t size = folder_size(folder);
    ++out.measured;
    if (old == sizes.end() || old->second != size) out.changed = true;
    kept[key] = size;
  };
  for (const auto& entry : registry.entries) measure(entry.manifest.id, app_install_path(entry.manifest));
  for (const auto& plugin : scan_plugins(state.dirs.plugins_dir(), *state.clock)) {
    measure(plugin.hostAppId + "/" + plugin.id, plugin.path);
  }
  for (const auto& [key, size] : sizes) {
    if (!kept.contains(key)) out.dropped = true;
  }
  sizes = std::move(kept);
  return out;
}

}  // namespace

WatchedFolders watched_folders(const AppState& state) {
  return {state.dirs.machine_apps_dir(), state.dirs.local_apps_dir(), state.dirs.plugins_dir()};
}

std::jthread manifest_watcher_thread_main(std::shared_ptr<AppState> state, WatchedFolders folders,
                                          WatcherTiming timing) {
  return std::jthread([state = std::move(state), folders = std::move(folders), timing](std::stop_token stop) {
    watch_manifests(*state, folders, timing, stop);
  });
}

void watch_manifests(AppState& state, const WatchedFolders& folders, const WatcherTiming& timing,
                     std::stop_token stop) {
  auto watcher = apps_ports().make_watcher(timing.debounce);
  if (!watcher) {
    log("warn", "core", "manifest watcher: " + watcher.error() + "; falling back to polling");
    poll_manifests(state, timing, stop);
    return;
  }

  // A folder that is not there yet (the machine-wide one before the first installer ran) is
  // watched from its parent, so what an installer puts there later is seen at once.
  std::size_t watched = 0;
  for (const auto& folder : folders) {
    if (auto ok = (*watcher)->watch_recursive(folder); !ok) {
      log("warn", "core", fmt::format("watch {}: {}", path_text(folder), ok.error()));
      continue;
    }
    ++watched;
  }
  if (watched == 0) {
    poll_manifests(state, timing, stop);
    return;
  }

  // One rescan per batch; batches that arrive meanwhile wait for the next round. What was
  // installed since is measured first, so its row comes with its size.
  while (auto batch = (*watcher)->next(stop)) {
    if (batch->error || batch->paths.empty()) continue;
    (void)measure_new_installs(state);
    rescan_installed_apps(state);
  }
}

std::string folders_fingerprint(const WatchedFolders& folders) {
  std::vector<std::string> parts;
  for (const auto& folder : folders) {
    // The folders' own entries only.
    platform::walk_folder_tree(folder, [&](const fs::path& entry, const struct stat& st) {
      parts.push_back(fmt::format("{}:{}", entry.native(), mtime_ns(st)));
      return false;
    });
  }
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, "|"));
}

bool ManifestPoller::pass(AppState& state) {
  std::string fingerprint = folders_fingerprint(watched_folders(state));
  const bool changed = previous_.has_value() && *previous_ != fingerprint;
  if (changed) {
    (void)measure_new_installs(state);
    rescan_installed_apps(state);
  }
  previous_ = std::move(fingerprint);
  return changed;
}

void poll_manifests(AppState& state, const WatcherTiming& timing, std::stop_token stop) {
  ManifestPoller poller;
  while (!stop.stop_requested()) {
    poller.pass(state);
    if (sleep_or_stop(stop, timing.poll_interval)) return;
  }
}

std::jthread size_scan_thread_main(std::shared_ptr<AppState> state, SizeScanTiming timing) {
  return std::jthread([state = std::move(state), timing](std::stop_token stop) {
    if (sleep_or_stop(stop, timing.delay)) return;
    installed_size_scan(*state);
  });
}

std::uint64_t folder_size(const fs::path& folder) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  platform::walk_folder_tree(folder, [&](const fs::path&, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return true;
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    total = size > kMax - total ? kMax : total + size;
    return false;
  });
  return total;
}

std::string sizes_text(const SizeMap& sizes) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, value] : sizes) j[key] = value;
  // Keys are application ids and lossless UTF-8 folder names, so the writer cannot fail.
  return to_pretty_json(j).value_or("{}");
}

SizeScanOutcome installed_size_scan(AppState& state) {
  SizeScanOutcome outcome;
  std::unique_lock lock(g_sizes_mutex);
  SizeMap sizes = read_sizes(state.dirs.local);

  const fs::path stamp = state.dirs.sizes_stamp_file();
  struct stat st {};
  outcome.kind = SizeScanKind::full;
  if (::stat(stamp.c_str(), &st) == 0) {
    const auto stamped = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(mtime_ns(st))));
    const auto now = state.clock->now_utc();
    if (stamped <= now && now - stamped < kFullScanAge) outcome.kind = SizeScanKind::partial;
  }

  auto registry = load_app_registry(state);
  if (!registry) return outcome;
  outcome.ran = true;

  const MeasureOutcome measured = measure_sizes(state, *registry, sizes, outcome.kind == SizeScanKind::partial);
  outcome.measured = measured.measured;
  outcome.changed = measured.changed;

  (void)write_file_atomic(sizes_path(state.dirs.local), sizes_text(sizes));
  // Only a full scan resets the clock for the next one: partial scans at every start must not
  // put the full scan off for ever.
  if (outcome.kind == SizeScanKind::full) (void)write_file_atomic(stamp, "");
  lock.unlock();
  if (outcome.changed) rescan_installed_apps(state);
  return outcome;
}

std::size_t measure_new_installs(AppState& state) {
  std::lock_guard lock(g_sizes_mutex);
  auto registry = load_app_registry(state);
  if (!registry) return 0;
  SizeMap sizes = read_sizes(state.dirs.local);
  const MeasureOutcome outcome = measure_sizes(state, *registry, sizes, /*only_unknown=*/true);
  if (outcome.measured > 0 || outcome.dropped) (void)write_file_atomic(sizes_path(state.dirs.local), sizes_text(sizes));
  return outcome.measured;
}

}  // namespace orvane
