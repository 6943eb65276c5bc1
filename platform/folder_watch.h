// FolderWatcher: change notification for whole folder trees, delivered in batches once the
// changes of each path have settled; one consumer thread uses an instance.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace orvane::platform {

// One delivery: the paths whose changes have settled, or the watcher's report of an error.
struct WatchBatch {
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> error;
};

class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;

  // Watches the folder and everything below it, also folders made there later, for created,
  // deleted, renamed and changed entries (content, times, attributes, permissions). Symbolic
  // links are never followed. A folder that does not exist yet is waited for from its nearest
  // existing parent: once it appears it is watched and reported as changed, and a watched
  // folder that is removed is reported and waited for again. Fails with the watcher's own text
  // when the folder (or, while it is missing, its parent) cannot be watched.
  virtual std::expected<void, std::string> watch_recursive(const std::filesystem::path& folder) = 0;

  // Waits for the next batch. Nothing when `stop` is requested or when the watcher can deliver
  // no more (after it reported an error it cannot recover from).
  virtual std::optional<WatchBatch> next(std::stop_token stop) = 0;
};

// Makes a watcher whose batches carry every path that has seen no change for `debounce`;
// fails with the watcher's own text.
using FolderWatcherFactory =
    std::function<std::expected<std::unique_ptr<FolderWatcher>, std::string>(std::chrono::milliseconds debounce)>;

// The inotify implementation.
std::expected<std::unique_ptr<FolderWatcher>, std::string> make_inotify_watcher(std::chrono::milliseconds debounce);

}  // namespace orvane::platform
