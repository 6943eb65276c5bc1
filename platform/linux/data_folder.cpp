/*
 * Makes sure the data folder exists, belongs to the current user and is private and writable,
 * creating it when missing. The checks run from cheap to intrusive, and the first failure ends
 * with an error text naming the folder.
 */
#include "platform/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace orvane::platform {

Status ensure_private_data_folder(const std::filesystem::path& folder) {
  const std::string name = "data folder " + folder.string();
  auto refuse = [&name](std::string_view why) { return fail(io_error_text(name, why)); };
  auto refuse_errno = [&name](std::string_view what, int err) {
    return fail(io_error_errno(fmt::format("{}: {}", name, what), err));
  };

  struct stat link {};
  if (::lstat(folder.c_str(), &link) != 0) {
    if (errno != ENOENT) return refuse_errno("cannot be read", errno);
    // Missing parents are made private too; mkdir's mode is narrowed by the umask, never widened.
    std::filesystem::path made;
    // Grows the path part by part: for /a/b it makes /a, then /a/b. Existing parts are passed
    // over, whatever they are; the type is checked below.
    for (const auto& part : folder) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return refuse_errno("cannot be created", errno);
    }
    if (::lstat(folder.c_str(), &link) != 0) return refuse_errno("cannot be created", errno);
  }
  struct stat st = link;
  // A link is judged by its target, but a dangling one is refused.
  if (S_ISLNK(link.st_mode) && ::stat(folder.c_str(), &st) != 0) return refuse_errno("cannot be read", errno);
  if (!S_ISDIR(st.st_mode)) return refuse("is not a folder");
  if (st.st_uid != ::getuid())
    return refuse(S_ISLNK(link.st_mode) ? "is a link to a folder of another user" : "belongs to another user");
  // Write access for others is refused, while mere read access, as in 0755, is tightened to 0700.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("is writable by other users");
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return refuse_errno("cannot be made private", errno);

  // Mode bits cannot show a read-only mount or a full disk, so a file is really created and
  // removed.
  const std::filesystem::path probe = folder / fmt::format(".write-check-{}", ::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return refuse_errno("cannot be written", errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace orvane::platform
