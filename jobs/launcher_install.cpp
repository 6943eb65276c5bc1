/*
 * Installs a new launcher version from a .tar.gz package, from the command line of the helper
 * process to the restart of the program. The helper parses its arguments, waits for the given
 * process to end, installs, and then starts the program through the "current" link. An install
 * reads the package twice: once to measure it against limits and free space, once to unpack it
 * into a hidden folder beside the versions. The folder is flushed and renamed to its version name
 * before "current" is switched to it, so an attempt that fails earlier leaves the link where it
 * was. Old version folders and leftovers of earlier attempts are pruned last.
 */
#include "jobs/launcher_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/dirs.h"
#include "core/disk_space.h"
#include "core/error_codes.h"
#include "core/log.h"
#include "core/semver.h"
#include "core/text.h"
#include "jobs/runner.h"
#include "platform/env.h"
#include "platform/processes.h"
#include "platform/self_exe.h"

namespace orvane::jobs {

namespace fs = std::filesystem;

namespace {

// Used where the package itself is at fault, giving kBadRelease; failures of the file system go
// through io_error and io_error_errno instead, so callers can tell the two apart.
AppError refused(std::string_view what) {
  return AppError::make(codes::kBadRelease, fmt::format("update package: {}", what));
}

// The entry's name as relative components; none when it is absolute, empty or holds "..".
std::optional<std::vector<std::string>> entry_components(std::string_view name) {
  // "./a//b/" gives {a, b}, since empty parts and "." are dropped; "a/../b" gives none even though
  // it would stay inside. "./" gives an empty list, which is a valid result and differs from none.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return out;
}

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice; a negative value, as a failed open returns, is left alone.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens (creating when asked) the folder of `parts` below `base`, never through a link.
Result<int> open_dir_at(int base, const std::vector<std::string>& parts, std::size_t count) {
  // The loop closes each folder once the next is open, so it works on a duplicate and the caller's
  // `base` stays open. With `count` 0 the duplicate itself is returned. The caller owns the result
  // and must close it.
  int fd = ::dup(base);
  if (fd < 0) return fail(io_error_errno("open folder", errno));
  for (std::size_t i = 0; i < count; ++i) {
    // A folder that already exists is fine, so entries may come in any order and a folder may be
    // listed twice. If the name belongs to a file or a link instead, the openat below fails.
    if (::mkdirat(fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      const int e = errno;
      ::close(fd);
      return fail(io_error_errno("create " + parts[i], e));
    }
    const int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (next < 0) return fail(io_error_errno("open " + parts[i], e));
    fd = next;
  }
  return fd;
}

// One write may take fewer bytes than asked, so the loop advances by what was taken until nothing
// is left. A call interrupted by a signal is repeated.
Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_errno("write", errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Flushes one file or folder to the disk, never through a link.
Status sync_path(const fs::path& p) {
  // When the last component of `p` is a link the open fails, and so does the flush. Opening for
  // reading is enough, and it is the mode that also works for folders.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(io_error_errno("open " + path_text(p), errno));
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return fail(io_error_errno("flush", e));
  return {};
}

// Flushes every file and folder below `dir`.
Status sync_tree(const fs::path& dir) {
  std::error_code ec;
  // Starts with `dir` itself, because flushing a file does not by itself make its name in the
  // parent folder durable. The paths are collected first, so a failed listing is reported before
  // anything is flushed.
  std::vector<fs::path> paths{dir};
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    paths.push_back(it->path());
  if (ec) return fail(io_error("read " + path_text(dir), ec));
  for (const auto& p : paths) {
    ORVANE_TRY(sync_path(p));
  }
  return {};
}

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// A reader of the .tar.gz at `package`.
Result<ArchiveReader> open_package(const fs::path& package) {
  ArchiveReader a(archive_read_new(), archive_read_free);
  // Out of memory, or the archive library could not be loaded (its own log line says so).
  if (!a) return fail(codes::kSystem, "archive reader: cannot be created");
  // Only gzip and tar are enabled, so a package in another format fails to open or at its first
  // header. The reader is freed by its unique_ptr on the error path too.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 1 << 16) != ARCHIVE_OK) {
    return fail(refused(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot be read"));
  }
  return a;
}

// The block size assumed when estimating disk use; the file system's real block size is not asked
// for.
constexpr std::uint64_t kBlock = 4096;

// What an entry takes on the disk: its size in whole blocks (a folder one block).
std::uint64_t disk_bytes(archive_entry* entry) {
  const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  const std::uint64_t n = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  // Rounds up to whole blocks: 5000 gives 4096 plus one block for the remaining 904, so 8192,
  // while 8192 stays 8192. Size 0 counts as one block, so a package of many empty files still adds
  // up.
  return n / kBlock * kBlock + (n % kBlock != 0 || n == 0 ? kBlock : 0);
}

// Unpacks into the folder `dest` while the entries add up to no more than `budget` bytes.
Status unpack(const fs::path& package, int dest, std::uint64_t budget) {
  // Entries are created relative to the descriptor `dest`, one component at a time, and not by a
  // joined path. On failure the files written so far stay; extract_launcher_package removes them.
  ORVANE_ASSIGN_OR_RETURN(ArchiveReader a, open_package(package));
  archive_entry* entry = nullptr;
  bool any = false;
  std::uint64_t claimed = 0;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      return fail(refused(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot be read"));
    }
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    auto parts = entry_components(name);
    if (!parts) return fail(refused(fmt::format("{} is not a name inside the package", quote_text(name))));
    const auto type = archive_entry_filetype(entry);
    // Hard links are asked for separately, since the file type alone does not reveal them.
    // Symbolic links, devices and the like fail the type test.
    if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
      return fail(refused(fmt::format("{} is not a plain file or folder", quote_text(name))));
    }
    if (parts->empty()) continue;  // "./" itself
    // The same sum as in measure_launcher_package, so an unchanged package fits its budget. A "./"
    // entry is counted there but skipped here, which can only make this sum smaller. Checking
    // before creating anything bounds the disk use if the package changed between the two
    // readings.
    claimed += disk_bytes(entry);
    if (claimed > budget) return fail(refused(fmt::format("it unpacks to more than the {} bytes measured", budget)));
    any = true;
    if (type == AE_IFDIR) {
      auto dir = open_dir_at(dest, *parts, parts->size());
      if (!dir) return fail(dir.error());
      ::close(*dir);
      continue;
    }
    // Opens the parent folder, leaving out the last component, and creates missing folders on the
    // way; an archive need not list its folders.
    auto dir = open_dir_at(dest, *parts, parts->size() - 1);
    if (!dir) return fail(dir.error());
    Fd folder(*dir);
    // Of the stored mode only the owner's execute bit counts. Other bits, such as set-user-id, are
    // not carried over.
    const mode_t mode = (archive_entry_perm(entry) & S_IXUSR) ? 0755 : 0644;
    // O_EXCL makes a second file entry of the same name an error instead of overwriting the first.
    Fd out(::openat(folder.fd, parts->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) return fail(io_error_errno("create " + name, errno));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    for (;;) {
      const int r = archive_read_data_block(a.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) {
        return fail(refused(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cut short"));
      }
      if (offset != written) {
        // A sparse gap: seek over it.
        if (::lseek(out.fd, offset, SEEK_SET) < 0) return fail(io_error_errno("seek", errno));
        // With 4096 bytes written and the next block at offset 12288, the seek leaves a hole of
        // 8192 bytes that reads as zeros, and `written` continues from 12288.
        written = offset;
      }
      ORVANE_TRY(write_all(out.fd, static_cast<const char*>(block), size));
      written += static_cast<la_int64_t>(size);
    }
    // Sets the length to the one in the header. A gap at the end of a sparse file has no data
    // block after it, so without this the file would come out too short.
    if (::ftruncate(out.fd, archive_entry_size(entry)) != 0) return fail(io_error_errno("write", errno));
  }
  if (!any) return fail(refused("it holds no files"));
  return {};
}

// Whether the process runs; one that has ended but was not yet reaped by its parent (a zombie)
// counts as ended.
bool process_alive(int pid) {
  // Signal 0 sends nothing and only tests whether the process exists. EPERM means that it exists
  // but belongs to someone else, so it counts as running.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The stat line reads like "123 (name) S ...". The name may itself contain ")", so the last one
  // is searched, and the state letter stands two characters after it. When the line cannot be read
  // or is too short, the process counts as running.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// ".<version>.partial-<pid>" or ".<version>.old-<pid>": the hidden folders of one install
// attempt (see install_launcher_version).
bool is_leftover_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  // For ".1.2.3.partial-77" the last dot is the one before "partial-77", so the tail gives the
  // digits "77" and the text between the first and last dot gives "1.2.3". A name whose only dot
  // is the first has no version part and is refused.
  const std::size_t dot = name.rfind('.');
  if (dot == 0) return false;
  const std::string_view tail = name.substr(dot + 1);
  std::string_view digits;
  if (tail.starts_with("partial-")) {
    digits = tail.substr(8);
  } else if (tail.starts_with("old-")) {
    digits = tail.substr(4);
  } else {
    return false;
  }
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
  return is_version_folder_name(name.substr(1, dot - 1));
}

}  // namespace

// Success means that the program was started; nothing here waits for it or learns how it ends.
Status start_detached(const fs::path& program, const std::vector<std::string>& args) {
  // The process functions that start detached programs (not the installer runs' of that name).
  auto processes = static_cast<std::shared_ptr<platform::Processes> (*)()>(&platform::system_processes)();
  auto started = processes->spawn(platform::SpawnRequest{program, args, std::nullopt});
  if (!started) return fail(system_error_errno("start " + path_text(program), started.error()));
  return {};
}

// The counterpart of parse_update_helper_arguments: a flag changed here must change there too. The
// program's own arguments follow "--", where the parser copies them unread, so one of them may
// look like a helper flag.
std::vector<std::string> update_helper_arguments(const UpdateHelperRequest& r) {
  std::vector<std::string> out{std::string(kApplyUpdateFlag),
                               "--package",
                               r.package.string(),
                               "--root",
                               r.root.string(),
                               "--version",
                               r.version,
                               "--wait-pid",
                               std::to_string(r.wait_pid),
                               "--program",
                               r.program,
                               "--"};
  out.insert(out.end(), r.args.begin(), r.args.end());
  return out;
}

// Whatever stands before the flag is skipped, so a list that starts with the program's name works
// too. Each option before "--" takes the next argument as its value, whatever it looks like, and a
// repeated option keeps its last value.
Result<UpdateHelperRequest> parse_update_helper_arguments(const std::vector<std::string>& args) {
  UpdateHelperRequest r;
  std::size_t i = 0;
  while (i < args.size() && args[i] != kApplyUpdateFlag) ++i;
  if (i == args.size())
    return fail(codes::kBadArgument, "update helper: " + std::string(kApplyUpdateFlag) + " is missing");
  ++i;
  bool has_pid = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      r.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (i + 1 >= args.size()) return fail(codes::kBadArgument, "update helper: " + a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--package") {
      r.package = v;
    } else if (a == "--root") {
      r.root = v;
    } else if (a == "--version") {
      r.version = v;
    } else if (a == "--program") {
      r.program = v;
    } else if (a == "--wait-pid") {
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), r.wait_pid);
      // The whole value must be a positive number: "12x" stops before its end, and "-5" parses but
      // is not above 0. For kill, zero and negative numbers would mean process groups, not one
      // process.
      if (ec != std::errc{} || end != v.data() + v.size() || r.wait_pid <= 0) {
        return fail(codes::kBadArgument, "update helper: --wait-pid needs a process id");
      }
      has_pid = true;
    } else {
      return fail(codes::kBadArgument, "update helper: unknown argument " + quote_text(a));
    }
  }
  // An option that was not given leaves its path empty, and an empty path is not absolute, so this
  // also catches missing ones.
  if (!r.package.is_absolute() || !r.root.is_absolute() || !has_pid) {
    return fail(codes::kBadArgument, "update helper: --package, --root and --wait-pid are required");
  }
  if (!is_version_folder_name(r.version)) return fail(codes::kBadArgument, "update helper: invalid version");
  // The name is joined to the unpacked folder and to "current", so it must be a single component
  // that stays inside them.
  if (r.program.empty() || r.program.find('/') != std::string::npos || r.program == "." || r.program == "..") {
    return fail(codes::kBadArgument, "update helper: invalid program name");
  }
  return r;
}

// Decides both which versions may be installed and which folders pruning may remove. A leading dot
// is refused because names with one are kept for the hidden folders of an attempt.
bool is_version_folder_name(std::string_view version) {
  return is_safe_version_component(version) && version.front() != '.' && parse_semver(version).has_value();
}

// Reads the whole package without writing to the disk. The limits are checked after every entry,
// so reading stops at the first one that crosses them; exactly max_entries entries are still
// allowed.
Result<PackageSize> measure_launcher_package(const fs::path& package, const PackageLimits& limits) {
  ORVANE_ASSIGN_OR_RETURN(ArchiveReader a, open_package(package));
  PackageSize size;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      return fail(refused(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot be read"));
    }
    if (++size.entries > limits.max_entries) {
      return fail(refused(fmt::format("it holds more than {} entries", limits.max_entries)));
    }
    size.bytes += disk_bytes(entry);
    if (size.bytes > limits.max_bytes) {
      return fail(refused(fmt::format(
          "it unpacks to more than {} bytes (its entry {} alone claims {})", limits.max_bytes,
          quote_text(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : ""), archive_entry_size(entry))));
    }
    // Decompresses to skip: the headers are known only once the data before them is read.
    if (archive_read_data_skip(a.get()) != ARCHIVE_OK) {
      return fail(refused(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cut short"));
    }
  }
  return size;
}

// `dest` must not exist yet, but its parent must. On success it holds the complete, flushed
// contents; on failure after its creation it is removed again.
Status extract_launcher_package(const fs::path& package, const fs::path& dest, const PackageLimits& limits) {
  ORVANE_ASSIGN_OR_RETURN(const PackageSize size, measure_launcher_package(package, limits));
  const auto disk = limits.disk ? limits.disk : platform::system_disk_probe();
  // Asks about the parent, as `dest` itself does not exist at this point.
  ORVANE_ASSIGN_OR_RETURN(const DiskSpace space, disk_free(dest.parent_path(), *disk));
  if (space.free_bytes < size.bytes + kUnpackSpareBytes) {
    return fail(codes::kNoSpace,
                fmt::format("update package: it needs {} bytes unpacked and {} to spare, {} are free in {}", size.bytes,
                            kUnpackSpareBytes, space.free_bytes, path_text(dest.parent_path())));
  }
  // An existing `dest` makes this fail before any cleanup can run, so a folder that this call did
  // not create is not removed.
  if (::mkdir(dest.c_str(), 0755) != 0) return fail(io_error_errno("create " + path_text(dest), errno));
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(dest, ec);  // never follows links: it removes them
  };
  const int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    cleanup();
    return fail(io_error_errno("open " + path_text(dest), e));
  }
  // The measured size becomes the budget, which ties the second reading to what the free space was
  // checked for.
  auto done = unpack(package, fd, size.bytes);
  ::close(fd);
  if (done) done = sync_tree(dest);
  if (!done) cleanup();
  return done;
}

void prune_launcher_versions(const fs::path& root, const std::vector<std::string>& keep) {
  std::error_code ec;
  // Collected first and removed afterwards, so the folder is not changed while it is being listed.
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool ours = is_version_folder_name(name) || is_leftover_name(name);
    std::error_code type_ec;
    // The type is that of the entry itself, not of what a link leads to, so links such as
    // "current" are passed over, as is everything whose name is not recognised.
    if (!ours || it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    if (std::ranges::find(keep, name) == keep.end()) gone.push_back(it->path());
  }
  for (const auto& folder : gone) {
    fs::remove_all(folder, ec);  // never follows links: it removes them
    // A folder that cannot be removed is only logged: the new version is already in place, and a
    // later prune will find the folder again.
    if (ec) log("warn", "core", fmt::format("launcher update: cannot remove {}: {}", path_text(folder), ec.message()));
  }
}

// The order of steps matters: unpack and flush under a hidden name, check the program, rename to
// the version name, switch "current", flush `root`, prune. The hidden folders lie in `root` so
// that each rename stays within one folder.
Status install_launcher_version(const fs::path& package, const fs::path& root, std::string_view version,
                                std::string_view program) {
  if (!is_version_folder_name(version)) {
    return fail(codes::kBadRelease, fmt::format("version {} cannot name a folder", quote_text(version)));
  }
  const std::string pid = std::to_string(::getpid());
  const fs::path target = root / std::string(version);
  const fs::path current = root / "current";
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    // The folder that "current" leads to must stay intact, so installing that version again is
    // refused before anything is moved.
    if (fs::equivalent(current, target, ec)) {
      return fail(codes::kBadRelease, fmt::format("version {} is the one running", version));
    }
    // A folder of this version left by an earlier attempt: replaced.
    const fs::path aside = root / fmt::format(".{}.old-{}", version, pid);
    fs::rename(target, aside, ec);
    if (ec) return fail(io_error("replace " + path_text(target), ec));
    // An error here is not reported. The name has the form of a leftover, so the prune at the end
    // tries again.
    fs::remove_all(aside, ec);
  }
  const fs::path partial = root / fmt::format(".{}.partial-{}", version, pid);
  // Clears a folder left under the same process id, because the extraction refuses an existing
  // destination.
  fs::remove_all(partial, ec);
  ORVANE_TRY(extract_launcher_package(package, partial));
  // Checked before the rename, so a package without the program does not get the version's name
  // and "current" is not pointed at it. A link or folder of that name does not count.
  if (fs::symlink_status(partial / std::string(program), ec).type() != fs::file_type::regular) {
    fs::remove_all(partial, ec);
    return fail(refused(fmt::format("it does not hold the program {}", quote_text(program))));
  }
  fs::rename(partial, target, ec);
  if (ec) {
    fs::remove_all(partial, ec);
    return fail(io_error("replace " + path_text(target), ec));
  }
  // The version "current" leads to now stays as the one to go back to.
  const fs::path previous = fs::read_symlink(current, ec).filename();
  // "current" is switched in one rename of a new link over it.
  const fs::path link = root / fmt::format(".current.{}", pid);
  // Creating a link fails when the name is taken, so one left under the same process id is removed
  // first.
  fs::remove(link, ec);
  // The link holds just the version, such as "1.2.3", which resolves relative to `root`.
  fs::create_directory_symlink(std::string(version), link, ec);
  if (ec) return fail(io_error("create " + path_text(link), ec));
  // Renaming replaces the old link in one step, so "current" leads to either the old or the new
  // version at any moment. Removing it first would leave a time without any.
  fs::rename(link, current, ec);
  if (ec) {
    fs::remove(link, ec);
    return fail(io_error("replace " + path_text(current), ec));
  }
  ORVANE_TRY(sync_path(root));
  // When "current" could not be read as a link, `previous` is empty and matches no folder, so only
  // the new version is kept.
  prune_launcher_versions(root, {std::string(version), previous.string()});
  return {};
}

// Returns 0 when the version was installed and the program started, 2 for bad arguments and 1 for
// other failures. Bad arguments go to stderr because logging is not set up yet.
int run_update_helper(const std::vector<std::string>& args) {
  auto request = parse_update_helper_arguments(args);
  if (!request) {
    std::fprintf(stderr, "orvane: %s\n", request.error().display().c_str());
    return 2;
  }
  const auto env = platform::process_environment();
  init_logging(data_dirs(*env).logs_dir());
  const auto& r = *request;
  // Measured on the steady clock, so changing the system time neither shortens nor stretches the
  // 60 seconds. When they run out, nothing has been installed or removed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (process_alive(r.wait_pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      log("error", "core", fmt::format("launcher update {}: the launcher ({}) did not end", r.version, r.wait_pid));
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto installed = install_launcher_version(r.package, r.root, r.version, r.program);
  if (installed) {
    log("info", "core", fmt::format("launcher update: {} installed", r.version));
  } else {
    log("error", "core", fmt::format("launcher update {}: {}", r.version, installed.error().display()));
  }
  std::error_code ec;
  // Removed after a failed install as well, so another attempt needs the package to be supplied
  // anew.
  fs::remove(r.package, ec);
  // This helper is a copy of the program kept beside the package; it is not needed any more.
  if (auto self = platform::current_executable(); self && self->parent_path() == r.package.parent_path()) {
    // Done only when the running file lies in the package's own folder, so a helper started from
    // elsewhere does not delete its program. On Linux a running program's file can be removed; the
    // process goes on.
    fs::remove(*self, ec);
  }
  // Started through "current" even when the install failed, so the user gets back whichever
  // version the link leads to. The return value still reports the failed install.
  const fs::path program = r.root / "current" / r.program;
  if (auto started = start_detached(program, r.args); !started) {
    log("error", "core",
        fmt::format("launcher update: cannot start {}: {}", path_text(program), started.error().message));
    return 1;
  }
  return installed ? 0 : 1;
}

}  // namespace orvane::jobs
