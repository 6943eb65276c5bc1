/*
 * Builds the plugin list from a two-level folder tree, merging up to three sources for each
 * plugin: its folder, the description inside that folder and the switch file beside the host's
 * folder. scan_plugins drives the work and calls both readers. read_plugin_meta reports why a file
 * failed, while read_plugin_state folds every failure into nothing; the scan drops the reported
 * errors too and fills in defaults. No state is kept between calls, so each scan reads the disk
 * again.
 */
#include "apps/plugins.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time_text.h"

namespace orvane {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

// The entries of a folder with their types as lstat sees them; empty when it cannot be listed.
std::vector<fs::directory_entry> list_folder(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // A failing increment sets ec instead of throwing; the entries gathered until then are still
  // returned.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

bool is_real_folder(const fs::directory_entry& e) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder has type symlink and is refused;
  // an entry whose status cannot be read is refused too.
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

Result<PluginMeta> meta_from_value(const json& value) {
  ORVANE_ASSIGN_OR_RETURN(auto rec, JsonRecord::open(value, "PluginMeta", {"name", "version", "installedAt"}));
  PluginMeta meta;
  // Pairs each key with the field it fills; the first value of a wrong type fails the whole
  // record.
  for (auto [key, out] : {std::pair{"name", &meta.name}, std::pair{"version", &meta.version},
                          std::pair{"installedAt", &meta.installedAt}}) {
    ORVANE_ASSIGN_OR_RETURN(auto v, rec.optional_string(key));
    *out = std::move(v);
  }
  return meta;
}

}  // namespace

std::string modified_time_text(const fs::path& path, const platform::Clock& clock) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return now_rfc3339_utc(clock);
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return format_rfc3339_utc(SystemTime(std::chrono::duration_cast<SystemTime::duration>(since_epoch)));
}

Result<std::optional<PluginMeta>> read_plugin_meta(const fs::path& path) {
  ORVANE_ASSIGN_OR_RETURN(auto bytes, read_file_bytes(path));
  // A missing file is a success without a value, unlike a failed read, which has already returned
  // its error above.
  if (!bytes) return std::nullopt;
  auto value = parse_json_strict(*bytes);
  if (!value) return fail(json_error("parse " + path_text(path), value.error().message));
  auto meta = meta_from_value(*value);
  if (!meta) return fail(json_error("parse " + path_text(path), meta.error().message));
  return std::move(*meta);
}

std::optional<PluginState> read_plugin_state(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes || !*bytes) return std::nullopt;
  auto value = parse_json_strict(**bytes);
  if (!value) return std::nullopt;
  auto rec = JsonRecord::open(*value, "PluginState", {"plugins"});
  if (!rec) return std::nullopt;
  PluginState state;
  if (value->is_object()) {
    // Present but null is as invalid as any other value that is not an array.
    if (auto it = value->find("plugins"); it != value->end() && !it->is_array()) return std::nullopt;
  }
  const json* list = rec->find("plugins");
  // An object without the key, such as {}, is a valid state with no switches.
  if (!list) return state;
  if (!list->is_array()) return std::nullopt;
  for (const json& item : *list) {
    auto flag = JsonRecord::open(item, "PluginFlag", {"id", "enabled"});
    if (!flag) return std::nullopt;
    auto id = flag->required_string("id");
    auto enabled = flag->optional_bool("enabled");
    // One bad item rejects the whole file, so the switches before it are dropped as well.
    if (!id || !enabled) return std::nullopt;
    state.plugins.push_back({std::move(*id), enabled->value_or(true)});
  }
  return state;
}

std::vector<PluginEntry> scan_plugins(const fs::path& plugins_dir, const platform::Clock& clock) {
  std::vector<PluginEntry> out;
  for (const auto& host : list_folder(plugins_dir)) {
    if (!is_real_folder(host)) continue;
    const std::string host_id = to_utf8_lossy(host.path().filename().native());
    // Uses the folder's raw bytes rather than host_id, whose replaced characters would name a
    // different file.
    const auto switches = read_plugin_state(plugins_dir / (host.path().filename().native() + ".json"));

    for (const auto& plugin : list_folder(host.path())) {
      if (!is_real_folder(plugin)) continue;
      const std::string raw = plugin.path().filename().native();
      if (raw.starts_with('.')) continue;
      const std::string id = to_utf8_lossy(raw);
      if (id.size() >= 4 && id.ends_with(".tmp")) continue;

      std::optional<PluginMeta> meta;
      if (auto read = read_plugin_meta(plugin.path() / "plugin.json"); read) meta = std::move(*read);

      PluginEntry entry;
      entry.hostAppId = host_id;
      entry.id = id;
      // Each field falls back alone: a description holding only a version still gets the folder's
      // id as its name.
      entry.name = meta && meta->name ? *meta->name : id;
      entry.version = meta && meta->version ? *meta->version : "0.0.0";
      entry.path = plugin.path();
      entry.installedAt = meta && meta->installedAt ? *meta->installedAt : modified_time_text(plugin.path(), clock);
      if (switches) {
        // The first flag with this id wins when the file repeats it; a plugin without a flag stays
        // enabled.
        auto flag = std::find_if(switches->plugins.begin(), switches->plugins.end(),
                                 [&](const PluginFlag& f) { return f.id == id; });
        if (flag != switches->plugins.end()) entry.enabled = flag->enabled;
      }
      out.push_back(std::move(entry));
    }
  }
  // Folder listings come in no fixed order. Ids compare by bytes, so "CAPS" precedes "p1", and
  // stability matters only when two raw names were replaced by the same text.
  std::stable_sort(out.begin(), out.end(), [](const PluginEntry& a, const PluginEntry& b) {
    if (a.hostAppId != b.hostAppId) return a.hostAppId < b.hostAppId;
    return a.id < b.id;
  });
  return out;
}

}  // namespace orvane
