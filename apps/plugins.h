// Plugins of host applications: the scan of the machine-wide "plugins" folder and its two small
// file formats; stateless, any thread may call it, also several at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/clock.h"

namespace orvane {

// "plugin.json" in a plugin's folder.
struct PluginMeta {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> installedAt;
};

// One switch of the host's "<host id>.json" file.
struct PluginFlag {
  std::string id;
  bool enabled = true;
};

// The host's switch file.
struct PluginState {
  std::vector<PluginFlag> plugins;
};

// One plugin found on disk.
struct PluginEntry {
  std::string hostAppId;
  std::string id;
  std::string name;
  std::string version;
  std::filesystem::path path;
  std::string installedAt;
  bool enabled = true;
  bool operator==(const PluginEntry&) const = default;
};

// Nothing when the file does not exist; "E-SYS-001" "read <path>: ..." or "parse <path>: ...".
Result<std::optional<PluginMeta>> read_plugin_meta(const std::filesystem::path& path);

// The switch file's content, or nothing when it is missing, unreadable or not a valid
// PluginState.
std::optional<PluginState> read_plugin_state(const std::filesystem::path& path);

// Every plugin folder "<plugins_dir>/<host>/<plugin>" (folders only, never through a link;
// names beginning "." or ending ".tmp" are skipped), sorted by host id, then plugin id. Never
// fails: whatever cannot be read counts as absent. `clock` gives the time for folders whose
// modification time cannot be read.
std::vector<PluginEntry> scan_plugins(const std::filesystem::path& plugins_dir, const platform::Clock& clock);

// A file's or folder's modification time (never through a link) as "YYYY-MM-DDTHH:MM:SSZ", or
// the clock's current time when it cannot be read.
std::string modified_time_text(const std::filesystem::path& path, const platform::Clock& clock);

}  // namespace orvane
