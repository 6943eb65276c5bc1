#include "apps/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/error_codes.h"
#include "core/text.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashBlock = 1024 * 1024;
constexpr mode_t kStageFolderMode = 0755;

enum class Kind { missing, folder, file, other };

// What is at the path itself, links not followed. Metadata that cannot be read counts as
// missing.
Kind kind_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Kind::missing;
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  if (S_ISREG(st.st_mode)) return Kind::file;
  return Kind::other;
}

// The same for a folder entry, from the type the listing gave (the file system is asked only
// when the listing did not say).
Kind kind_of(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec)) return Kind::other;
  if (ec) return Kind::missing;
  if (entry.is_directory(ec)) return Kind::folder;
  if (ec) return Kind::missing;
  if (entry.is_regular_file(ec)) return Kind::file;
  return ec ? Kind::missing : Kind::other;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// The digest buffer of the calling thread: allocated (and not zero-filled) on the thread's first
// file check, then reused by every check it makes.
std::uint8_t* hash_buffer() {
  thread_local const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBlock);
  return buffer.get();
}

// Reads `fd` to its end through the thread's buffer, hashing every block and handing it to
// `each` (false stops the read); true when the bytes are exactly `file` (`size` as fstat saw
// it). A read error or a stop gives false.
template <typename Each>
bool digest_matches(int fd, std::uint64_t size, const BundleFile& file, Each&& each) {
  std::uint8_t* buffer = hash_buffer();
  Sha256 digest;
  std::uint64_t count = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer, kHashBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    const std::span<const std::uint8_t> block(buffer, static_cast<std::size_t>(n));
    digest.update(block);
    count += static_cast<std::uint64_t>(n);
    if (count > size || !each(block)) return false;
    // A short read of a regular file ends at its end: a file that grew since fstat gives a
    // full block here and fails on the count.
    if (static_cast<std::size_t>(n) < kHashBlock) break;
  }
  return count == size && digest.finish_hex() == file.sha256;
}

// Opens a bundle file candidate for reading: a regular file of the bundle file's size, a link
// in its place not followed, a pipe not waited on. -1 when it cannot be the file, with `missing`
// set when nothing is at the path.
int open_candidate(const fs::path& path, const BundleFile& file, struct stat& st, bool* missing = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT;
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `bytes` to `fd`; 0 or the errno of the failure.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The path without "." and ".." parts and without trailing separators.
fs::path normalized(const fs::path& p) {
  fs::path t = p.lexically_normal();
  while (!t.empty() && t.filename().empty() && t.has_relative_path()) t = t.parent_path();
  return t;
}

// True when `a`'s parts are the first parts of `b` (equal paths included).
bool is_same_or_ancestor(const fs::path& a, const fs::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end(); ++ia, ++ib) {
    if (ib == b.end() || *ia != *ib) return false;
  }
  return true;
}

// The path as written and with links in its parents resolved (the last part is kept as it is:
// a link there is moved or removed itself, never what it points to).
std::vector<fs::path> forms_of(const fs::path& p, bool resolve_last) {
  std::vector<fs::path> out{p};
  std::error_code ec;
  fs::path resolved =
      resolve_last ? fs::weakly_canonical(p, ec) : fs::weakly_canonical(p.parent_path(), ec) / p.filename();
  if (!ec) {
    resolved = normalized(resolved);
    if (resolved != p) out.push_back(std::move(resolved));
  }
  return out;
}

AppError plain_error(std::string message) { return AppError::make(codes::kFileOperation, std::move(message)); }

bool cannot_exchange(const std::error_code& ec) {
  return ec.value() == EINVAL || ec.value() == ENOSYS || ec.value() == EOPNOTSUPP || ec.value() == ENOTSUP;
}

// Every entry of `stage` below it, folders first visited before their content; links are not
// followed. `visit` returns an error to stop.
template <typename Visit>
Status walk_stage(const fs::path& stage, Visit&& visit) {
  std::vector<fs::path> folders{stage};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::vector<std::pair<fs::path, Kind>> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      entries.emplace_back(it->path(), kind_of(*it));
    }
    if (ec) return std::unexpected(sync_io_error("list", folder, ec));
    for (auto& [path, kind] : entries) {
      if (kind == Kind::folder) folders.push_back(path);
      ORVANE_TRY(visit(path, kind));
    }
  }
  return {};
}

// Replaces a non-folder at `path` with a new folder; keeps a folder.
Status make_real_folder(const fs::path& path) {
  const Kind kind = kind_of(path);
  if (kind == Kind::folder) return {};
  if (kind != Kind::missing) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return std::unexpected(sync_io_error("remove", path, ec));
  }
  if (::mkdir(path.c_str(), kStageFolderMode) != 0) {
    const int err = errno;
    if (err == EEXIST && kind_of(path) == Kind::folder) return {};
    return std::unexpected(sync_io_error("create", path, std::error_code(err, std::generic_category())));
  }
  return {};
}

}  // namespace

AppError sync_io_error(std::string_view verb, const fs::path& path, const std::error_code& error) {
  const bool disk_full = (error.category() == std::generic_category() || error.category() == std::system_category()) &&
                         (error.value() == ENOSPC || error.value() == EDQUOT);
  return AppError::make(disk_full ? codes::kDiskFull : codes::kFileOperation,
                        fmt::format("{} {}: {}", verb, path_text(path), os_error_text(error)));
}

AppError sync_io_error(std::string_view verb, const fs::path& path, std::string_view description) {
  return plain_error(fmt::format("{} {}: {}", verb, path_text(path), description));
}

fs::path join_relative(const fs::path& root, std::string_view bundle_path) {
  fs::path out = root;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = bundle_path.find('/', start);
    out /= std::string(
        bundle_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) { return to_hex(bytes); }

fs::path sibling_path(const fs::path& target, std::string_view suffix) {
  const fs::path t = normalized(target);
  const std::string name = t.filename().string();
  if (name.empty() || !t.has_relative_path()) return t / fmt::format("app.{}", suffix);
  return t.parent_path() / fmt::format("{}.{}", name, suffix);
}

bool file_matches(const fs::path& path, const BundleFile& file) {
  struct stat st {};
  Fd fd(open_candidate(path, file, st));
  if (fd.fd < 0) return false;
  return digest_matches(fd.fd, file.size, file, [](std::span<const std::uint8_t>) { return true; });
}

DiskStager::DiskStager(fs::path stage, fs::path install) : stage_(std::move(stage)), install_(std::move(install)) {}

Result<StagedFrom> DiskStager::stage_file(const BundleFile& file) {
  const std::string_view rel = file.path;
  const std::string_view folder = rel.substr(0, rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/'));
  if (ready_folder_ != folder) {
    ready_folder_.reset();
    ORVANE_TRY(create_stage_parents(stage_, rel));
    ready_folder_ = std::string(folder);
  }
  const fs::path dst = join_relative(stage_, rel);
  struct stat st {};
  bool dst_missing = false;
  {
    Fd staged(open_candidate(dst, file, st, &dst_missing));
    if (staged.fd >= 0 &&
        digest_matches(staged.fd, file.size, file, [](std::span<const std::uint8_t>) { return true; })) {
      return StagedFrom::stage;
    }
  }

  Fd in(open_candidate(join_relative(install_, rel), file, st));
  if (in.fd < 0) return StagedFrom::nowhere;
  std::error_code ec;
  if (!dst_missing) fs::remove(dst, ec);
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return std::unexpected(sync_io_error("copy", dst, last_error()));
  int write_errno = 0;
  const bool same = digest_matches(in.fd, file.size, file, [&](std::span<const std::uint8_t> block) {
    write_errno = write_all(out.fd, block);
    return write_errno == 0;
  });
  if (write_errno != 0) {
    fs::remove(dst, ec);
    return std::unexpected(sync_io_error("copy", dst, std::error_code(write_errno, std::generic_category())));
  }
  if (!same) {
    // Changed under the reader: what was written is not the file.
    fs::remove(dst, ec);
    return StagedFrom::nowhere;
  }
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) {
    const std::error_code failed = last_error();
    fs::remove(dst, ec);
    return std::unexpected(sync_io_error("copy", dst, failed));
  }
  return StagedFrom::install;
}

Status create_stage(const fs::path& stage) {
  const fs::path s = normalized(stage);
  if (const fs::path parent = s.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(sync_io_error("create", parent, ec));
  }
  return make_real_folder(s);
}

Status create_stage_parents(const fs::path& stage, std::string_view bundle_path) {
  fs::path folder = stage;
  std::size_t start = 0;
  for (std::size_t slash = bundle_path.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = bundle_path.find('/', start)) {
    folder /= std::string(bundle_path.substr(start, slash - start));
    ORVANE_TRY(make_real_folder(folder));
  }
  return {};
}

Status finish_stage(const fs::path& stage_path, const Bundle& bundle) {
  const fs::path stage = normalized(stage_path);
  if (kind_of(stage) != Kind::folder) return std::unexpected(plain_error("nothing is staged"));
  std::unordered_set<std::string> listed;
  listed.reserve(bundle.files.size());
  for (const auto& f : bundle.files) listed.insert(join_relative(stage, f.path).string());

  auto cleaned = walk_stage(stage, [&](const fs::path& path, Kind kind) -> Status {
    if (kind == Kind::folder || (kind == Kind::file && listed.contains(path.string()))) return {};
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(sync_io_error("remove", path, ec));
    return {};
  });
  if (!cleaned) return cleaned;

  const fs::path program = join_relative(stage, bundle.exe);
  Fd fd(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(sync_io_error("make executable", program, last_error()));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(sync_io_error("make executable", program, last_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(sync_io_error("make executable", program, "not a regular file"));
  // Execute for whoever may read it.
  const mode_t mode = (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2);
  if (::fchmod(fd.fd, mode) != 0) return std::unexpected(sync_io_error("make executable", program, last_error()));
  return {};
}

std::vector<fs::path> protected_folders(const DataDirs& dirs, const platform::Environment& env,
                                        std::span<const fs::path> install_roots) {
  std::vector<fs::path> out;
  if (auto home = env.get("HOME"); home && !home->empty()) out.emplace_back(*home);
  for (const auto* p : {&dirs.local, &dirs.programData}) {
    if (!p->empty()) out.push_back(*p);
  }
  for (const auto& root : install_roots) {
    if (!root.empty()) out.push_back(root);
  }
  return out;
}

Status check_install_target(const fs::path& target, std::span<const fs::path> protected_list) {
  if (target.empty()) return std::unexpected(plain_error("refusing to use an empty install folder"));
  if (!target.is_absolute()) {
    return std::unexpected(plain_error("refusing to use the relative install folder " + path_text(target)));
  }
  const fs::path t = normalized(target);
  if (!t.has_relative_path()) return std::unexpected(plain_error("refusing to replace " + path_text(t)));
  const auto target_forms = forms_of(t, /*resolve_last=*/false);
  for (const auto& p : protected_list) {
    if (p.empty() || !p.is_absolute()) continue;
    for (const auto& pf : forms_of(normalized(p), /*resolve_last=*/true)) {
      for (const auto& tf : target_forms) {
        if (!is_same_or_ancestor(tf, pf)) continue;
        const bool same = tf == pf;
        return std::unexpected(plain_error(fmt::format("refusing to replace {}: it {} the protected folder {}",
                                                       path_text(t), same ? "is" : "holds", path_text(p))));
      }
    }
  }
  return {};
}

std::error_code FolderSteps::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code FolderSteps::exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return last_error();
  return {};
}

std::error_code FolderSteps::remove_tree(const fs::path& path) {
  // remove_all removes a link itself and never descends through one.
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

std::error_code FolderSteps::create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return ec;
}

std::error_code FolderSteps::flush_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0 || ::fsync(fd.fd) != 0) return last_error();
  return {};
}

FolderSteps& system_folder_steps() {
  static FolderSteps steps;
  return steps;
}

namespace {

// A swap cut off between its renames leaves the previous folder under the old name and no
// target: it goes back first, before anything is deleted.
Status restore_cut_off_swap(const fs::path& target, const fs::path& old, FolderSteps& steps) {
  if (kind_of(target) != Kind::missing || kind_of(old) != Kind::folder) return {};
  if (auto ec = steps.rename(old, target)) return std::unexpected(sync_io_error("move back", target, ec));
  // A failed flush leaves either name after a crash; both are handled by the next swap.
  (void)steps.flush_folder(target.parent_path());
  return {};
}

}  // namespace

Status swap_in_stage(const fs::path& target, std::span<const fs::path> protected_list, FolderSteps& steps) {
  ORVANE_TRY(check_install_target(target, protected_list));
  const fs::path t = normalized(target);
  const fs::path parent = t.parent_path();
  const fs::path stage = sibling_path(t, "stage");
  const fs::path old = sibling_path(t, "old");

  if (kind_of(stage) != Kind::folder) return std::unexpected(plain_error("nothing is staged"));
  auto only_files = walk_stage(stage, [](const fs::path& path, Kind kind) -> Status {
    if (kind == Kind::folder || kind == Kind::file) return {};
    return std::unexpected(
        plain_error(fmt::format("the stage holds {}, which is not a regular file or folder", path_text(path))));
  });
  if (!only_files) return only_files;

  ORVANE_TRY(restore_cut_off_swap(t, old, steps));

  const bool has_target = kind_of(t) != Kind::missing;
  if (has_target && kind_of(old) != Kind::missing) {
    if (auto ec = steps.remove_tree(old)) return std::unexpected(sync_io_error("remove", old, ec));
  }
  if (auto ec = steps.create_folders(parent)) return std::unexpected(sync_io_error("create", parent, ec));

  if (!has_target) {
    if (auto ec = steps.rename(stage, t)) return std::unexpected(sync_io_error("swap in", t, ec));
    (void)steps.flush_folder(parent);
    return {};
  }

  if (auto ec = steps.exchange(stage, t); !ec) {
    // The target is the new folder; the stage's name holds the previous one.
    (void)steps.flush_folder(parent);
    if (!steps.rename(stage, old)) {
      (void)steps.flush_folder(parent);
      (void)steps.remove_tree(old);
    } else {
      (void)steps.remove_tree(stage);
    }
    return {};
  } else if (!cannot_exchange(ec)) {
    return std::unexpected(sync_io_error("swap in", t, ec));
  }

  // The file system cannot exchange: two renames, undone when the second fails.
  if (auto ec = steps.rename(t, old)) return std::unexpected(sync_io_error("move aside", t, ec));
  if (auto ec = steps.rename(stage, t)) {
    (void)steps.rename(old, t);
    (void)steps.flush_folder(parent);
    return std::unexpected(sync_io_error("swap in", t, ec));
  }
  (void)steps.flush_folder(parent);
  (void)steps.remove_tree(old);
  return {};
}

Status remove_bundle_install(const fs::path& target, std::span<const fs::path> protected_list, FolderSteps& steps) {
  ORVANE_TRY(check_install_target(target, protected_list));
  const fs::path t = normalized(target);
  const fs::path old = sibling_path(t, "old");
  ORVANE_TRY(restore_cut_off_swap(t, old, steps));
  for (const fs::path& p : {t, sibling_path(t, "stage"), old}) {
    if (kind_of(p) == Kind::missing) continue;
    if (auto ec = steps.remove_tree(p)) return std::unexpected(sync_io_error("remove", p, ec));
  }
  (void)steps.flush_folder(t.parent_path());
  return {};
}

}  // namespace orvane
