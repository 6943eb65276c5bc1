// Ownership of install folders: the marker file a bundle install leaves in the folder it made
// (listing the files it installed), and the checks that decide whether the launcher may replace
// or remove a folder. Plain file-system calls that block briefly; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvane::jobs {

// The marker's file name inside an install folder. A bundle may not list a file of this name.
inline constexpr std::string_view kInstallMarkerName = ".orvane-install.json";

struct InstallMarker {
  std::string app;                 // the application id
  std::string version;             // the bundle version installed
  std::vector<std::string> files;  // the bundle paths installed ("/" between parts)
  std::string job{};               // the job that put the folder in place (empty in older markers)

  bool operator==(const InstallMarker&) const = default;
};

// Writes the marker into `folder` through the atomic file write.
Status write_install_marker(const std::filesystem::path& folder, const InstallMarker& marker);

// The marker of `folder`: nothing when the folder is a link or not a folder, when the marker is
// missing, a link, not a regular file or not a valid marker (its file paths must be safe
// relative bundle paths).
std::optional<InstallMarker> read_install_marker(const std::filesystem::path& folder);

// True when `folder` is a real folder (not a link) whose last component is `id` and whose
// marker names `id`: a folder made by a bundle install of that application.
bool owns_install_folder(const std::filesystem::path& folder, std::string_view id);

// True when nothing stands at `folder`, or it is an empty real folder.
bool is_missing_or_empty_folder(const std::filesystem::path& folder);

// The check before a bundle is put in place at `folder`: a folder that another local user can
// write, or could make (platform::check_private_folder), is "E-UPD-030" "refusing to install
// into <folder>: <why>"; then missing, empty or ours is fine, and anything else is "E-UPD-030"
// "refusing to install into <folder>: it holds files the launcher did not install".
Status check_install_folder_free(const std::filesystem::path& folder, std::string_view id);

// Removes only the files the marker of `folder` lists (never following links), then the folders
// among their parents that became empty, then the marker. The folder itself stays when other
// files remain. Errors: "E-INST-021" "remove <path>: <system text>" for the first failure.
Status remove_listed_files(const std::filesystem::path& folder, const InstallMarker& marker);

}  // namespace orvane::jobs
