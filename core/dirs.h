// DataDirs: the per-user and machine-wide data folders and the fixed layout beneath them; a
// plain value that any thread may copy and read.
#pragma once

#include <filesystem>

#include "platform/env.h"

namespace orvane {

struct DataDirs {
  std::filesystem::path local;        // per-user data folder
  std::filesystem::path programData;  // machine-wide data folder

  // Under `local`.
  std::filesystem::path logs_dir() const { return local / "logs"; }
  std::filesystem::path settings_file() const { return local / "settings.json"; }
  std::filesystem::path store_dir() const { return local / "store"; }
  std::filesystem::path state_dir() const { return local / "state"; }
  std::filesystem::path jobs_file() const { return state_dir() / "jobs.json"; }
  std::filesystem::path history_file() const { return state_dir() / "history.json"; }
  std::filesystem::path updates_file() const { return state_dir() / "updates.json"; }
  std::filesystem::path sizes_file() const { return state_dir() / "sizes.json"; }
  std::filesystem::path sizes_stamp_file() const { return state_dir() / "sizes.stamp"; }
  std::filesystem::path device_file() const { return state_dir() / "device.json"; }
  std::filesystem::path local_apps_dir() const { return local / "apps"; }
  // The cache folder unless the setting "storage.cache_dir" moves it.
  std::filesystem::path default_cache_dir() const { return local / "cache"; }
  // Always in the "cache" folder of `local`, even when the cache folder is moved.
  std::filesystem::path report_draft_file() const { return local / "cache" / "report-draft.json"; }
  std::filesystem::path reports_outbox_dir() const { return local / "outbox" / "reports"; }
  std::filesystem::path prereq_markers_file() const { return local / "prereq" / "markers.json"; }

  // Under `programData`.
  std::filesystem::path machine_apps_dir() const { return programData / "apps"; }
  std::filesystem::path plugins_dir() const { return programData / "plugins"; }

  bool operator==(const DataDirs&) const = default;
};

// Works the two folders out from the environment; creates nothing, never fails.
//   local:       ORVANE_LOCAL_DIR as it stands; else $XDG_DATA_HOME/orvane; else
//                $HOME/.local/share/orvane; else ./orvane.
//   programData: ORVANE_PROGRAMDATA_DIR as it stands; else /var/lib/orvane.
// A variable that is set but empty counts as unset, and so does an XDG_DATA_HOME that is not
// an absolute path (the XDG rule).
DataDirs data_dirs(const platform::Environment& env);

}  // namespace orvane
