/*
 * Records which files a bundle install put into a folder, and uses that record to decide whether
 * the folder may be installed into and what may be deleted from it. The marker is written as JSON
 * and checked again in full when read, because ownership and removal both rest on it. Links are
 * looked at as links and not followed when a folder or file is judged. A marker that cannot be
 * used counts as no marker, so such a folder is refused unless it is empty.
 */
#include "jobs/install_folder.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "apps/bundles.h"
#include "apps/staging.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/path_trust.h"

namespace orvane::jobs {

namespace fs = std::filesystem;

namespace {

// symlink_status reports a link as a link, so a link to a folder gives false. A failed query gives
// a type other than directory, which is why ec is not read.
bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

}  // namespace

Status write_install_marker(const fs::path& folder, const InstallMarker& marker) {
  nlohmann::ordered_json j;
  j["app"] = marker.app;
  j["version"] = marker.version;
  j["files"] = marker.files;
  if (!marker.job.empty()) j["job"] = marker.job;
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8; that becomes an ordinary error and no file
    // is written.
    text = j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(json_error("serialize", e.what()));
  }
  return write_file_atomic(folder / kInstallMarkerName, text);
}

std::optional<InstallMarker> read_install_marker(const fs::path& folder) {
  if (!is_real_folder(folder)) return std::nullopt;
  const fs::path file = folder / kInstallMarkerName;
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return std::nullopt;
  auto text = read_text_file(file);
  // Two layers: the read may fail, or succeed without a text. Both mean no marker.
  if (!text || !*text) return std::nullopt;
  try {
    const auto j = nlohmann::json::parse(**text);
    InstallMarker m;
    m.app = j.at("app").get<std::string>();
    m.version = j.at("version").get<std::string>();
    m.files = j.at("files").get<std::vector<std::string>>();
    if (auto job = j.find("job"); job != j.end() && !job->is_null()) m.job = job->get<std::string>();
    // One bad path rejects the whole marker, because remove_listed_files deletes what these paths
    // name. The marker may not list itself, as it has to be the last file removed.
    for (const auto& f : m.files) {
      if (!orvane::is_safe_relative_path(f) || f == kInstallMarkerName) return std::nullopt;
    }
    return m;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool owns_install_folder(const fs::path& folder, std::string_view id) {
  fs::path f = folder;
  // With a trailing separator, as in "apps/kestro/", the file name is empty and could not match
  // the id; the parent path is then "apps/kestro".
  if (!f.has_filename()) f = f.parent_path();
  if (f.filename().string() != id) return false;
  auto marker = read_install_marker(f);
  return marker && marker->app == id;
}

bool is_missing_or_empty_folder(const fs::path& folder) {
  std::error_code ec;
  const auto st = fs::symlink_status(folder, ec);
  if (st.type() == fs::file_type::not_found) return true;
  if (st.type() != fs::file_type::directory) return false;
  fs::directory_iterator it(folder, ec);
  // A failed open also yields the end iterator, so without this check an unreadable folder would
  // pass as empty.
  if (ec) return false;
  return it == fs::directory_iterator();
}

Status check_install_folder_free(const fs::path& folder, std::string_view id) {
  // Files put where other local users can write could be swapped for theirs before they run.
  if (auto trusted = platform::check_private_folder(folder); !trusted) {
    return fail(codes::kFileOperation,
                fmt::format("refusing to install into {}: {}", path_text(folder), trusted.error().message));
  }
  if (is_missing_or_empty_folder(folder) || owns_install_folder(folder, id)) return {};
  return fail(
      codes::kFileOperation,
      fmt::format("refusing to install into {}: it holds files the launcher did not install", path_text(folder)));
}

Status remove_listed_files(const fs::path& folder, const InstallMarker& marker) {
  std::vector<fs::path> parents;
  for (const auto& rel : marker.files) {
    const fs::path p = orvane::join_relative(folder, rel);
    // Every folder between the install folder and the file must be a real folder: a link there
    // could lead the removal out of the install folder.
    bool inside = true;
    // For the file a/b/c.txt this looks at a/b and then a, and stops at the install folder. The
    // second condition ends the walk at a root, whose parent is itself.
    for (fs::path parent = p.parent_path(); parent != folder && parent.has_relative_path();
         parent = parent.parent_path()) {
      if (!is_real_folder(parent)) {
        inside = false;
        break;
      }
      parents.push_back(parent);
    }
    if (!inside) continue;
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    // Files already gone are skipped, so a removal that failed halfway can be run again. A listed
    // name that is now a folder is left alone.
    if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::directory) continue;
    if (!fs::remove(p, ec) && ec) {
      return fail(codes::kUninstallFailed, fmt::format("remove {}: {}", path_text(p), os_error_text(ec)));
    }
  }
  // Deepest folders first; only those that are empty now.
  std::sort(parents.begin(), parents.end(),
            [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  // A path is longer than its parent's, so sorting by length puts a/b before a, and a can be empty
  // by its turn.
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  for (const auto& d : parents) {
    if (is_missing_or_empty_folder(d)) {
      std::error_code ec;
      // Errors are ignored: a folder that cannot be removed just stays.
      fs::remove(d, ec);
    }
  }
  std::error_code ec;
  // Goes last, so a failure above leaves the marker and its file list in place for another try.
  if (!fs::remove(folder / kInstallMarkerName, ec) && ec) {
    return fail(codes::kUninstallFailed,
                fmt::format("remove {}: {}", path_text(folder / kInstallMarkerName), os_error_text(ec)));
  }
  return {};
}

}  // namespace orvane::jobs
