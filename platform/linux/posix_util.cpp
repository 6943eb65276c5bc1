/*
 * Reads files, prepares private folders and compares file identity with plain POSIX calls.
 * Failures come back as values: an empty optional, a Status or false. The two identity helpers
 * build on each other, the deleting one asking the comparing one before it unlinks.
 */
#include "platform/linux/posix_util.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/error_codes.h"

namespace orvane::platform::linux_util {

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // The last block is trimmed to the room left: with a limit of 20000, the first full block
    // brings 16384 bytes and the second adds at most 3616.
    out.append(buf, std::min(static_cast<std::size_t>(n), limit - out.size()));
  }
  return out;
}

Status ensure_user_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(system_error_errno(fmt::format("stat {}", folder.string()), errno));
    std::error_code ec;
    // The error code is not looked at, because a missing parent makes the mkdir below fail and
    // report it.
    std::filesystem::create_directories(folder.parent_path(), ec);
    // EEXIST is accepted since another process may have made the folder meanwhile; the lstat that
    // follows fetches what is really there for the checks below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(system_error_errno(fmt::format("create {}", folder.string()), errno));
    }
    if (::lstat(folder.c_str(), &st) != 0)
      return std::unexpected(system_error_errno(fmt::format("stat {}", folder.string()), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(codes::kSystem, fmt::format("{} is not a folder", folder.string()));
  }
  if (st.st_uid != ::getuid() && st.st_uid != 0) {
    return fail(codes::kSystem, fmt::format("{} belongs to another user", folder.string()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return fail(codes::kSystem, fmt::format("{} is writable by other users", folder.string()));
  }
  return {};
}

bool is_same_file(const std::filesystem::path& path, const struct stat& st) {
  struct stat now {};
  // Inode numbers are unique only within one file system, so the device has to match too.
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

void remove_if_same_file(const std::filesystem::path& path, int fd) {
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && is_same_file(path, st)) ::unlink(path.c_str());
}

}  // namespace orvane::platform::linux_util
