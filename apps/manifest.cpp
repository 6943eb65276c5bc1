/*
 * Parses and writes application manifests and resolves an application id to a manifest. A lookup
 * reads the machine-wide and the per-user copy, each with a snapshot of the bytes seen, picks one
 * and, if its executable is gone, searches the install roots for it. Only such a repair leads to a
 * write-back, which compares the snapshot with the file again under g_manifest_write_mutex, the
 * only mutable state shared here. Both writers build the text before they take the lock and set an
 * unusable file aside before replacing it.
 */
#include "apps/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/app_state.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/time_text.h"
#include "platform/path_trust.h"

namespace orvane {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Every write of any manifest file goes through this lock, so a write-back that checks the
// file first cannot interleave with another writer.
std::mutex g_manifest_write_mutex;

// Untrusted and malformed manifests share one error code, so is_untrusted tells them apart by this
// prefix alone. A refusal in read_trusted_file without it would pass for a malformed file, which
// read_copy may leave open to overwriting.
constexpr std::string_view kUntrustedPrefix = "untrusted manifest ";

const std::array<KnownApp, 2> kKnownApps{{
    {"kestro", "KESTRO", "0.1.1", "KESTRO.exe", {"KESTRO.exe", "kestro.exe"}},
    {"vantel", "Vantel", "0.1.0", "vantel.exe", {"vantel.exe", "Vantel.exe"}},
}};

AppError manifest_error(std::string message) { return AppError::make(codes::kBadManifest, std::move(message)); }

Result<Manifest> manifest_from_value(const json& value) {
  auto bad = [](const AppError& e) { return fail(manifest_error("manifest JSON: " + e.message)); };
  if (!value.is_object()) {
    return fail(manifest_error(
        fmt::format("manifest JSON: invalid Manifest: expected an object, found {}", value.type_name())));
  }
  auto rec = JsonRecord::open(value, "Manifest",
                              {"id", "name", "version", "exe", "icon", "installedAt", "installDir", "channel",
                               "requiresClose", "singleInstance", "uninstall", "plugins", "bundle"});
  if (!rec) return bad(rec.error());

  Manifest m;
  auto id = rec->required_string("id");
  if (!id) return bad(id.error());
  m.id = std::move(*id);
  auto exe = rec->required_string("exe");
  if (!exe) return bad(exe.error());
  m.exe = std::move(*exe);

  // Each entry pairs a key with the address of a member of m, so m must stay in place until the
  // loop ends. An error from one of them ends the parse.
  struct TextField {
    std::string_view key;
    std::optional<std::string>* out;
  };
  for (const TextField& f : {TextField{"name", &m.name}, TextField{"version", &m.version}, TextField{"icon", &m.icon},
                             TextField{"installedAt", &m.installedAt}, TextField{"installDir", &m.installDir},
                             TextField{"channel", &m.channel}}) {
    auto v = rec->optional_string(f.key);
    if (!v) return bad(v.error());
    *f.out = std::move(*v);
  }
  auto requires_close = rec->optional_bool("requiresClose");
  if (!requires_close) return bad(requires_close.error());
  m.requiresClose = *requires_close;
  auto single = rec->optional_bool("singleInstance");
  if (!single) return bad(single.error());
  m.singleInstance = *single;

  // The section may be left out, but once given it needs an exe: {"args":"/S"} fails the whole
  // manifest instead of giving a half-filled command.
  if (const json* u = rec->find("uninstall")) {
    auto urec = JsonRecord::open(*u, "UninstallSpec", {"exe", "args"});
    if (!urec) return bad(urec.error());
    auto uexe = urec->required_string("exe");
    if (!uexe) return bad(uexe.error());
    auto uargs = urec->optional_string("args");
    if (!uargs) return bad(uargs.error());
    m.uninstall = UninstallSpec{std::move(*uexe), std::move(*uargs)};
  }

  // Unlike the other keys, null is no way to leave these two out.
  if (auto it = value.find("plugins"); it != value.end()) {
    if (!it->is_array()) {
      return fail(manifest_error(fmt::format(
          "manifest JSON: invalid field \"plugins\" of Manifest: expected an array, found {}", it->type_name())));
    }
    m.plugins.assign(it->begin(), it->end());
  }
  if (auto it = value.find("bundle"); it != value.end()) {
    if (!it->is_boolean()) {
      return fail(manifest_error(fmt::format(
          "manifest JSON: invalid field \"bundle\" of Manifest: expected a boolean, found {}", it->type_name())));
    }
    m.bundle = it->get<bool>();
  }
  return m;
}

// Reads a machine-wide manifest only when nobody but root or this user can have written it:
// a regular file (never through a link) owned by root or this user, not writable by group or
// others. Nothing when it does not exist.
Result<std::optional<std::string>> read_trusted_file(const fs::path& path) {
  // O_NOFOLLOW makes a link in the last path component fail with ELOOP, and O_NONBLOCK keeps the
  // open from waiting on a pipe with no writer. The checks below use the open descriptor rather
  // than the path, so the file checked is the file read, even if the path is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    if (err == ELOOP)
      return fail(manifest_error(std::string(kUntrustedPrefix) + path_text(path) + ": a symbolic link"));
    return fail(io_error_errno("read " + path_text(path), err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_error_errno("read " + path_text(path), errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(manifest_error(std::string(kUntrustedPrefix) + path_text(path) + ": not a regular file"));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return fail(manifest_error(fmt::format("{}{}: owned by uid {}", kUntrustedPrefix, path_text(path), st.st_uid)));
  }
  // Mode 0644 has neither bit (0644 & 022 is 0) and passes; 0664 leaves 020 and 0646 leaves 002,
  // so both are refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(manifest_error(fmt::format("{}{}: writable by group or others (mode {:04o})", kUntrustedPrefix,
                                           path_text(path), st.st_mode & 07777)));
  }

  std::string bytes;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_errno("read " + path_text(path), errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, since a multi-byte character may be split between two 16 KiB reads.
  if (!is_valid_utf8(bytes)) {
    return fail(io_error_text("read " + path_text(path), "stream did not contain valid UTF-8"));
  }
  return bytes;
}

bool is_untrusted(const AppError& e) {
  return e.code == codes::kBadManifest && e.message.starts_with(kUntrustedPrefix);
}

// A path without "." components and trailing separators, for comparing folders.
fs::path folder_form(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // Normalising "/a/./b/" gives "/a/b/", whose file name is empty, so the parent "/a/b" is the
  // folder itself. The root "/" has no relative part and stays as it is. Nothing is looked up on
  // disk, so links are not resolved.
  if (n.has_relative_path() && !n.has_filename()) n = n.parent_path();
  return n;
}

bool is_regular_file_no_link(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// A copy of one manifest as read for the lookup.
struct Copy {
  std::optional<Manifest> manifest;
  ManifestSnapshot seen;
};

// Returns no error: a problem becomes a log line and an empty manifest. The snapshot decides what
// a later write-back may do: absent allows creating the file, present allows replacing those exact
// bytes, unknown forbids writing.
Copy read_copy(const fs::path& path, ManifestFolder folder) {
  Copy copy;
  auto read = read_manifest_file(path, folder);
  if (!read) {
    if (is_untrusted(read.error())) {
      log("warn", "core", read.error().message + "; skipped");
    } else if (folder == ManifestFolder::machine_wide) {
      // A per-user file's problem was logged as it was read.
      log("warn", "core", fmt::format("manifest {} cannot be used: {}", path_text(path), read.error().display()));
    }
    // A file that is there but could not be read is never overwritten by the lookup; one that
    // was read but is not a valid manifest may be.
    copy.seen.kind = ManifestSnapshot::Kind::unknown;
    // The failed parse handed back no text, so the file is read again for the snapshot. If it has
    // gone or cannot be read by now, the kind stays unknown and the write-back leaves the path
    // alone.
    if (read.error().code == codes::kBadManifest && !is_untrusted(read.error())) {
      if (auto bytes = read_file_bytes(path); bytes && *bytes) {
        copy.seen = {ManifestSnapshot::Kind::present, std::move(**bytes)};
      }
    }
    return copy;
  }
  if (!*read) return copy;  // absent
  copy.seen = {ManifestSnapshot::Kind::present, std::move((*read)->bytes)};
  copy.manifest = std::move((*read)->manifest);
  return copy;
}

bool exe_exists(const Manifest& m) {
  std::error_code ec;
  return !m.exe.empty() && fs::exists(fs::path(m.exe), ec);
}

}  // namespace

const std::array<KnownApp, 2>& known_apps() { return kKnownApps; }

const KnownApp* find_known_app(std::string_view id) {
  for (const auto& app : kKnownApps) {
    if (app.id == id) return &app;
  }
  return nullptr;
}

fs::path manifest_path(const fs::path& apps_dir, std::string_view id) { return apps_dir / (std::string(id) + ".json"); }

Result<Manifest> parse_manifest(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return fail(manifest_error("manifest JSON: " + value.error().message));
  auto m = manifest_from_value(*value);
  if (!m) return m;
  // Trimming serves only this test; the stored id and exe keep their blanks, so " /opt/k/K.exe"
  // stays as written.
  if (trim_unicode(m->id).empty() || trim_unicode(m->exe).empty()) {
    return fail(manifest_error("manifest lacks id or exe"));
  }
  if (!is_valid_app_id(m->id)) return fail(manifest_error("invalid app id " + quote_text(m->id)));
  return m;
}

// ordered_json writes keys in the order they are inserted, so the order of these statements is the
// file layout.
Result<std::string> manifest_text(const Manifest& m) {
  ordered_json j = ordered_json::object();
  j["id"] = m.id;
  j["name"] = or_null(m.name);
  j["version"] = or_null(m.version);
  j["exe"] = m.exe;
  j["icon"] = or_null(m.icon);
  j["installedAt"] = or_null(m.installedAt);
  j["installDir"] = or_null(m.installDir);
  j["channel"] = or_null(m.channel);
  j["requiresClose"] = or_null(m.requiresClose);
  j["singleInstance"] = or_null(m.singleInstance);
  if (m.uninstall) {
    ordered_json u = ordered_json::object();
    u["exe"] = m.uninstall->exe;
    u["args"] = or_null(m.uninstall->args);
    j["uninstall"] = std::move(u);
  } else {
    j["uninstall"] = nullptr;
  }
  ordered_json plugins = ordered_json::array();
  for (const auto& p : m.plugins) plugins.push_back(ordered_json(p));
  j["plugins"] = std::move(plugins);
  if (m.bundle) j["bundle"] = true;
  return to_pretty_json(j);
}

// The two folders take different routes. A machine-wide file passes the ownership checks before it
// is parsed; a per-user file goes through read_stored_file with the parser as a callback and a
// prefix for its messages.
Result<std::optional<ManifestRead>> read_manifest_file(const fs::path& path, ManifestFolder folder) {
  if (folder == ManifestFolder::machine_wide) {
    // Not the user's to keep aside or replace: the callers report its problems.
    ORVANE_ASSIGN_OR_RETURN(auto bytes, read_trusted_file(path));
    if (!bytes) return std::nullopt;
    ORVANE_ASSIGN_OR_RETURN(auto m, parse_manifest(*bytes));
    return ManifestRead{std::move(m), std::move(*bytes)};
  }
  auto parse = [&path](std::string_view bytes) -> Result<ManifestRead> {
    if (!is_valid_utf8(bytes)) {
      return fail(io_error_text("read " + path_text(path), "stream did not contain valid UTF-8"));
    }
    ORVANE_ASSIGN_OR_RETURN(auto m, parse_manifest(bytes));
    return ManifestRead{std::move(m), std::string(bytes)};
  };
  auto got = read_stored_file(path, parse, fmt::format("manifest {} cannot be used: ", path_text(path)));
  if (got.error) return fail(std::move(*got.error));
  return std::move(got.value);
}

Result<std::optional<Manifest>> read_app_manifest(const fs::path& apps_dir, std::string_view id,
                                                  ManifestFolder folder) {
  ORVANE_ASSIGN_OR_RETURN(auto read, read_manifest_file(manifest_path(apps_dir, id), folder));
  if (!read) return std::nullopt;
  return std::move((read)->manifest);
}

namespace {

// A file in the way of a manifest write that is no usable manifest is kept aside first.
Status set_aside_unusable_manifest(const fs::path& path) {
  // Only validity matters here, so the parsed manifest is dropped. Both callers hold
  // g_manifest_write_mutex, so no other manifest writer in this process can replace the file
  // between this check and the write.
  auto usable = [](std::string_view bytes) -> Status {
    if (!is_valid_utf8(bytes)) return fail(manifest_error("manifest is not UTF-8 text"));
    ORVANE_TRY(parse_manifest(bytes));
    return {};
  };
  return set_aside_before_replacing(path, usable, *platform::system_clock());
}

}  // namespace

Status write_manifest(const fs::path& path, const Manifest& manifest) {
  ORVANE_ASSIGN_OR_RETURN(auto text, manifest_text(manifest));
  std::lock_guard lock(g_manifest_write_mutex);
  ORVANE_TRY(set_aside_unusable_manifest(path));
  return write_file_atomic(path, text);
}

Result<bool> write_manifest_if_unchanged(const fs::path& path, const Manifest& manifest, const ManifestSnapshot& seen) {
  if (seen.kind == ManifestSnapshot::Kind::unknown) return false;
  ORVANE_ASSIGN_OR_RETURN(auto text, manifest_text(manifest));
  std::lock_guard lock(g_manifest_write_mutex);
  // Read under the lock, so the comparison and the replacement form one step for all manifest
  // writers in this process. A failed read counts as changed and gives false, not an error.
  auto now = read_file_bytes(path);
  if (!now) return false;
  // Absent matches only a path still without a file; present compares every byte, so even a
  // rewrite that changes only spacing prevents the write.
  const bool unchanged =
      seen.kind == ManifestSnapshot::Kind::absent ? !now->has_value() : (now->has_value() && **now == seen.bytes);
  if (!unchanged) return false;
  ORVANE_TRY(set_aside_unusable_manifest(path));
  ORVANE_TRY(write_file_atomic(path, text));
  return true;
}

Status ensure_machine_wide_folder(const fs::path& folder) {
  // A trailing separator must go first: the parent of "/d/apps/" would be "/d/apps" itself, and
  // the check below would look at the folder instead of its parent.
  const fs::path dir = folder_form(folder);
  struct stat st {};
  if (::stat(dir.parent_path().c_str(), &st) != 0) {
    return fail(io_error_errno("create " + path_text(dir), errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(io_error_errno("create " + path_text(dir), ENOTDIR));
  // Shared with the installer's other users: readable by all, written only by its owner.
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  // Saved because the stat below may change errno. An existing folder, or a link to one, is a
  // success with its mode left alone; a plain file in its place keeps EEXIST.
  const int err = errno;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(io_error_errno("create " + path_text(dir), err));
}

fs::path app_install_path(const Manifest& m) {
  if (m.installDir && !m.installDir->empty()) return fs::path(*m.installDir);
  return fs::path(m.exe).parent_path();
}

std::vector<fs::path> install_roots(const AppState& state) {
  std::vector<fs::path> roots;
  roots.push_back(state.dirs.local_apps_dir());
  if (auto setting = get_setting_string(state.store, "storage.install_dir")) {
    const std::string_view trimmed = trim_unicode(*setting);
    if (!trimmed.empty()) roots.emplace_back(std::string(trimmed));
  }
  // Without a home both folders are left out; joining to an empty home would give paths relative
  // to the working directory.
  if (auto home = state.env->get("HOME"); home && !home->empty()) {
    const fs::path programs = fs::path(*home) / ".local" / "opt" / "orvane";
    roots.push_back(programs / "apps");
    roots.push_back(programs);
  }
  return roots;
}

bool same_folder(const fs::path& a, const fs::path& b) { return folder_form(a) == folder_form(b); }

// Builds a list of file names and a list of folders, then takes the first pair that passes.
// Folders are the outer loop, so an earlier folder with a less preferred name beats a later one
// with the original name. For kestro with exe "/gone/K.exe" the names are K.exe, KESTRO.exe and
// kestro.exe, tried first in /gone when installDir is absent.
bool repair_manifest_exe(Manifest& m, const std::vector<fs::path>& roots) {
  if (exe_exists(m)) return false;

  std::vector<std::string> names;
  auto add_name = [&names](std::string_view n) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.emplace_back(n);
  };
  if (const fs::path last = fs::path(m.exe).filename(); !last.empty()) add_name(last.native());
  if (const KnownApp* known = find_known_app(m.id)) {
    for (auto n : known->other_names) add_name(n);
  }

  const fs::path own = app_install_path(m);
  std::vector<fs::path> folders;
  if (!own.empty()) folders.push_back(own);
  for (const auto& root : roots) {
    if (root.empty()) continue;
    folders.push_back(root / m.id);
    folders.push_back(root);
  }

  for (const auto& folder : folders) {
    for (const auto& name : names) {
      const fs::path candidate = folder / name;
      if (!is_regular_file_no_link(candidate)) continue;
      // Another user's program in a folder others can write is never recorded as this one's.
      if (auto trusted = platform::check_private_program(candidate); !trusted) {
        log("warn", "core",
            fmt::format("{}: {} not taken as the program of {}: {}", codes::kBadManifest, path_text(candidate), m.id,
                        trusted.error().message));
        continue;
      }

      const auto is_root = [&](const fs::path& f) {
        return std::any_of(roots.begin(), roots.end(),
                           [&](const fs::path& r) { return !r.empty() && same_folder(r, f); });
      };
      const bool app_folder_of_a_root = std::any_of(
          roots.begin(), roots.end(), [&](const fs::path& r) { return !r.empty() && same_folder(r / m.id, folder); });
      const bool own_folder = !own.empty() && same_folder(own, folder);
      // Being a root outweighs the other two: an install folder equal to a root, or "<root>/apps"
      // for an id "apps" when that is a root too, is shared. The flag is only cleared here, never
      // set, so a manifest with bundle false keeps it.
      if (is_root(folder) || (!app_folder_of_a_root && !own_folder)) m.bundle = false;

      m.exe = candidate.native();
      m.installDir = folder.native();
      return true;
    }
  }
  return false;
}

std::optional<Manifest> discover_known_app(std::string_view id, const std::vector<fs::path>& roots,
                                           const platform::Clock& clock) {
  const KnownApp* known = find_known_app(id);
  if (!known) return std::nullopt;
  Manifest m;
  m.id = std::string(known->id);
  m.name = std::string(known->name);
  m.version = std::string(known->version);
  // A bare file name has no parent folder, so app_install_path is empty and the search covers the
  // roots alone.
  m.exe = std::string(known->exe_name);
  m.installedAt = now_rfc3339_utc(clock);
  m.channel = "stable";
  m.requiresClose = true;
  m.bundle = true;
  if (!repair_manifest_exe(m, roots)) return std::nullopt;
  return m;
}

std::optional<Manifest> find_app_manifest(const fs::path& machine_apps_dir, const fs::path& user_apps_dir,
                                          std::string_view id, const std::vector<fs::path>& roots,
                                          const platform::Clock& clock) {
  const fs::path machine_file = manifest_path(machine_apps_dir, id);
  const fs::path user_file = manifest_path(user_apps_dir, id);
  // When both arguments name one folder, the file is read and written once, under the machine-wide
  // rules, and user stays an empty copy.
  const bool separate = !same_folder(machine_apps_dir, user_apps_dir);

  Copy machine = read_copy(machine_file, ManifestFolder::machine_wide);
  Copy user;
  if (separate) user = read_copy(user_file, ManifestFolder::per_user);

  std::optional<Manifest> chosen;
  if (machine.manifest && user.manifest) {
    // With both programs missing, the machine-wide copy is the one repaired, so its other fields
    // also replace those in the per-user file.
    chosen = (!exe_exists(*machine.manifest) && exe_exists(*user.manifest)) ? user.manifest : machine.manifest;
  } else if (machine.manifest) {
    chosen = machine.manifest;
  } else if (user.manifest) {
    chosen = user.manifest;
  } else {
    chosen = discover_known_app(id, roots, clock);
    return chosen;  // a discovered manifest is repaired already and the lookup writes nothing
  }

  // Each file is checked against its own snapshot, so one may be written and the other left alone.
  // A copy that was absent is created, an unknown one is not touched. Failures are ignored because
  // the caller gets the repaired manifest either way.
  if (repair_manifest_exe(*chosen, roots)) {
    if (ensure_machine_wide_folder(machine_apps_dir)) {
      (void)write_manifest_if_unchanged(machine_file, *chosen, machine.seen);
    }
    if (separate && ensure_dir(user_apps_dir)) {
      (void)write_manifest_if_unchanged(user_file, *chosen, user.seen);
    }
  }
  return chosen;
}

std::optional<Manifest> lookup_app_manifest(const AppState& state, std::string_view id) {
  return find_app_manifest(state.dirs.machine_apps_dir(), state.dirs.local_apps_dir(), id, install_roots(state),
                           *state.clock);
}

}  // namespace orvane
