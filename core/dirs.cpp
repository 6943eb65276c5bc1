/*
 * Resolves the two data folders independently, each through a chain in which the first usable
 * variable wins, with a fixed path as the last resort.
 */
#include "core/dirs.h"

#include <optional>
#include <string>

namespace orvane {
namespace {

std::optional<std::string> non_empty(const platform::Environment& env, std::string_view name) {
  auto v = env.get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

DataDirs data_dirs(const platform::Environment& env) {
  DataDirs dirs;
  if (auto v = non_empty(env, "ORVANE_LOCAL_DIR")) {
    // Taken without an absolute-path check, unlike XDG_DATA_HOME below, so a relative override
    // yields folders that depend on the working directory.
    dirs.local = *v;
  } else if (auto xdg = non_empty(env, "XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    dirs.local = std::filesystem::path(*xdg) / "orvane";
  } else if (auto home = non_empty(env, "HOME")) {
    dirs.local = std::filesystem::path(*home) / ".local" / "share" / "orvane";
  } else {
    dirs.local = std::filesystem::path(".") / "orvane";
  }

  if (auto v = non_empty(env, "ORVANE_PROGRAMDATA_DIR")) {
    dirs.programData = *v;
  } else {
    dirs.programData = "/var/lib/orvane";
  }
  return dirs;
}

}  // namespace orvane
