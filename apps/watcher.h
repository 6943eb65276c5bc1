// The two background threads that keep the installed list current: the folder watcher over
// the manifest and plugin folders (with a polling fallback) and the installed-size scan with
// its size map and stamp. The thread entries may be called from any thread; the functions they
// run stay on the thread they are called on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "apps/registry.h"

namespace orvane {

class AppState;

// "apps" of the machine-wide data folder, "apps" of the per-user data folder, "plugins" of the
// machine-wide data folder, in this order.
using WatchedFolders = std::array<std::filesystem::path, 3>;
WatchedFolders watched_folders(const AppState& state);

struct WatcherTiming {
  std::chrono::milliseconds debounce{300};
  std::chrono::milliseconds poll_interval{2000};
};

// Starts `watch_manifests` on a thread of its own. The thread ends when the returned thread
// object is asked to stop (or destroyed, which asks and waits).
std::jthread manifest_watcher_thread_main(std::shared_ptr<AppState> state, WatchedFolders folders,
                                          WatcherTiming timing = {});

// Watches the folders recursively (one that does not exist yet from the time it appears) and
// rescans once per batch of settled changes; falls back to `poll_manifests` when the watcher
// cannot be made or no folder could be watched. Returns when `stop` is requested or the watcher ends.
void watch_manifests(AppState& state, const WatchedFolders& folders, const WatcherTiming& timing, std::stop_token stop);

// One polling pass at a time over the direct entries of the three folders.
class ManifestPoller {
 public:
  // Lists the folders and compares with the previous pass; true when this pass rescanned. The
  // first pass only records; every later change, also the first one after a pass that found
  // the folders empty, is announced.
  bool pass(AppState& state);

 private:
  std::optional<std::string> previous_;
};

// The polling fallback: a pass every `timing.poll_interval` until `stop` is requested.
void poll_manifests(AppState& state, const WatcherTiming& timing, std::stop_token stop);

// The fingerprint of one pass: "<path>:<modification time in ns>" of every direct entry of the
// folders (never through a link), sorted and joined with "|".
std::string folders_fingerprint(const WatchedFolders& folders);

struct SizeScanTiming {
  std::chrono::milliseconds delay{20000};
};

// Starts a thread that waits `timing.delay` and then runs `installed_size_scan` once. Asking
// the returned thread to stop (or destroying it) during the wait ends it without a scan.
std::jthread size_scan_thread_main(std::shared_ptr<AppState> state, SizeScanTiming timing = {});

enum class SizeScanKind { full, partial };

// What one size scan did.
struct SizeScanOutcome {
  bool ran = false;  // false when the registry could not be loaded
  SizeScanKind kind = SizeScanKind::full;
  std::size_t measured = 0;
  bool changed = false;  // a size was new or different, so the list was announced
};

// Full when "sizes.stamp" is missing, in the future or 24 hours old or older; otherwise only
// applications and plugins missing from the map are measured. Entries of applications and
// plugins no longer installed are dropped. Writes "sizes.json" after every scan and touches the
// stamp only after a full one; rescans when a size changed.
SizeScanOutcome installed_size_scan(AppState& state);

// Measures the applications and plugins that "sizes.json" does not know yet, drops the entries
// of those no longer installed, and writes the map when either happened; never touches the
// stamp and announces nothing (the caller rescans). The
// watcher calls it before each rescan, so a new install shows its size without waiting for the
// next start's scan. Returns how many folders were measured; 0 when the registry cannot load.
std::size_t measure_new_installs(AppState& state);

// Bytes under a folder: the sizes of every entry that is not a folder, found by walking the
// tree with an explicit stack, never following links (a link counts with its own size).
// Folders that cannot be listed count 0; the total saturates at the largest 64-bit value.
std::uint64_t folder_size(const std::filesystem::path& folder);

// The size map as written: keys in byte order, two-space indentation, "{}" when empty.
std::string sizes_text(const SizeMap& sizes);

}  // namespace orvane
