// Application manifests: the record, its file format, reading and writing one manifest, the
// install roots, the repair of a moved executable, the two known applications and the lookup of
// one application across both apps folders. Functions are stateless and any thread may call
// them; writes of manifests are serialised by one process-wide lock.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/clock.h"

namespace orvane {

class AppState;

// An application's own uninstall command.
struct UninstallSpec {
  std::string exe;
  std::optional<std::string> args;
  bool operator==(const UninstallSpec&) const = default;
};

// One installed application, as kept in "<apps folder>/<id>.json".
struct Manifest {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::string exe;
  std::optional<std::string> icon;
  std::optional<std::string> installedAt;
  std::optional<std::string> installDir;
  std::optional<std::string> channel;
  std::optional<bool> requiresClose;
  std::optional<bool> singleInstance;
  std::optional<UninstallSpec> uninstall;
  std::vector<nlohmann::json> plugins;
  bool bundle = false;  // installed from a signed bundle into a folder of its own
  bool operator==(const Manifest&) const = default;
};

// Where a manifest file lies. Files of the machine-wide folder count only when they are owned
// by root or by this user and nobody else may write them.
enum class ManifestFolder { machine_wide, per_user };

// What a manifest file held when it was read, so that a later write-back can tell whether
// someone wrote the file meanwhile.
struct ManifestSnapshot {
  enum class Kind {
    absent,   // there was no file
    present,  // the file held `bytes`
    unknown,  // the file exists but was not read (unreadable, not trusted)
  };
  Kind kind = Kind::absent;
  std::string bytes;
};

// A known application of the suite, recognised without a manifest.
struct KnownApp {
  std::string_view id;
  std::string_view name;
  std::string_view version;
  std::string_view exe_name;
  std::array<std::string_view, 2> other_names;
};

// kestro, then vantel.
const std::array<KnownApp, 2>& known_apps();
const KnownApp* find_known_app(std::string_view id);

// "<apps_dir>/<id>.json"; the id is used unchanged (callers pass checked ids or manifest ids).
std::filesystem::path manifest_path(const std::filesystem::path& apps_dir, std::string_view id);

// The manifest in `text`, or "E-INST-002" with "manifest JSON: <reader text>", "manifest lacks
// id or exe" or "invalid app id <quoted id>".
Result<Manifest> parse_manifest(std::string_view text);

// The file's text as the manifest writer lays it out: every key in record order, absent values
// as null, "bundle" only when true; "E-SYS-001" "serialize: ..." for text that is not UTF-8.
Result<std::string> manifest_text(const Manifest& manifest);

// Reads one manifest file: nothing when it does not exist; the text read (for a later
// write-back check) and the manifest; or the read or parse error. A machine-wide file that is
// not trusted is "E-INST-002" "untrusted manifest <path>: <why>" (and nothing is read).
struct ManifestRead {
  Manifest manifest;
  std::string bytes;
};
Result<std::optional<ManifestRead>> read_manifest_file(const std::filesystem::path& path, ManifestFolder folder);

// read_manifest_file of "<apps_dir>/<id>.json", without the text.
Result<std::optional<Manifest>> read_app_manifest(const std::filesystem::path& apps_dir, std::string_view id,
                                                  ManifestFolder folder = ManifestFolder::per_user);

// Replaces the file with the manifest (atomic write), under the manifest write lock. A file
// there that is no usable manifest (not a regular file, not UTF-8, not a valid manifest) is kept
// aside first ("<id>.json.corrupt-<UTC time>", set_aside_before_replacing); when it cannot be,
// nothing is written and the rename's error is returned. The same holds for the write-back below.
Status write_manifest(const std::filesystem::path& path, const Manifest& manifest);

// Write-back of a repaired or discovered manifest: under the manifest write lock, the file is
// replaced only while it still holds what `seen` describes (still absent, or the same bytes),
// so a newer manifest written meanwhile wins. True when written, false when the file had
// changed or was never read.
Result<bool> write_manifest_if_unchanged(const std::filesystem::path& path, const Manifest& manifest,
                                         const ManifestSnapshot& seen);

// Creates a folder of the machine-wide data folder ("apps", "plugins") when the machine-wide
// data folder itself exists; never creates that parent, which belongs to an installer.
Status ensure_machine_wide_folder(const std::filesystem::path& folder);

// installDir when present and not empty, else the folder holding exe, else empty.
std::filesystem::path app_install_path(const Manifest& manifest);

// The folders searched for executables, in order: "apps" in the per-user data folder; the
// install-folder setting when not blank (trimmed); with a home folder, ~/.local/opt/orvane/apps
// and ~/.local/opt/orvane (the Programs folder). The Downloads folder is never one of them.
std::vector<std::filesystem::path> install_roots(const AppState& state);

// When `exe` does not exist, looks for the executable in the manifest's install folder and in
// each root's "<root>/<id>" and the root itself (own file name first, then a known
// application's other names); the first regular file (not a link) that only this user or root
// can have put there (platform::check_private_program; others are skipped with a warn line)
// wins and becomes `exe`, its folder `installDir`. A folder found that is not the
// application's own ("<root>/<id>" or the install folder the manifest already named) is
// shared, so `bundle` becomes false: updates and uninstalls must never treat it as the
// application's own folder. True when changed.
bool repair_manifest_exe(Manifest& manifest, const std::vector<std::filesystem::path>& roots);

// The built-in manifest of a known application whose executable is found in the roots.
std::optional<Manifest> discover_known_app(std::string_view id, const std::vector<std::filesystem::path>& roots,
                                           const platform::Clock& clock);

// One application's manifest: the machine-wide copy unless only the per-user one's executable
// exists; else a discovered known application. A repaired manifest is written back to both
// folders when they still hold what was read. Never fails.
std::optional<Manifest> find_app_manifest(const std::filesystem::path& machine_apps_dir,
                                          const std::filesystem::path& user_apps_dir, std::string_view id,
                                          const std::vector<std::filesystem::path>& roots,
                                          const platform::Clock& clock);

// find_app_manifest with the state's folders, roots and clock.
std::optional<Manifest> lookup_app_manifest(const AppState& state, std::string_view id);

// True when the two paths name the same folder component by component (after removing "."
// and trailing separators).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace orvane
