// The disk-space query: free and total bytes of the volume that holds a folder, also for a
// folder that does not exist yet; blocking calls for the blocking pool, the command body runs
// as a runtime task.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"
#include "platform/disk.h"

namespace orvane {

// Climbs from `path` to the nearest ancestor whose metadata can be read (or to a path without
// parent) and measures its volume: free = f_bavail × f_frsize (what this user may use), total =
// f_blocks × f_frsize. A missing folder is no error; a failed statvfs is "E-SYS-003"
// "statvfs: <system text>".
Result<DiskSpace> disk_free(const std::filesystem::path& path, const platform::DiskProbe& probe);
Result<DiskSpace> disk_free(const std::filesystem::path& path);

// Interface command: {"freeBytes", "path", "totalBytes"} for the given path, else for the
// folder new installs go into (`new_install_root`: the usable folder setting
// "storage.install_dir", else the per-user "apps" folder); "path" is the path asked about, not
// the ancestor measured. Fails with the error of disk_free.
asio::awaitable<Result<nlohmann::json>> platform_get_disk_free(AppState& state, std::optional<std::string> path);

}  // namespace orvane
