// Small POSIX helpers for the Linux platform code: an owning file descriptor, a whole-file
// read and the check of a per-user folder; any thread may use them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace orvane::platform::linux_util {

// Owns one descriptor and closes it when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The whole content of a file, read until its end (files of /proc and /sys report no size); a
// longer file is cut at `limit` bytes. Nothing when it cannot be opened or read (a folder, a
// missing file).
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::size_t limit = std::numeric_limits<std::size_t>::max());

// True when `path`, not followed when it is a symbolic link, is the very file that `st` (from
// fstat) describes.
bool is_same_file(const std::filesystem::path& path, const struct stat& st);

// Deletes `path` when it still is the file open as `fd`; a file put there by someone else in
// the meantime stays.
void remove_if_same_file(const std::filesystem::path& path, int fd);

// Makes sure `folder` can hold this user's private files: created 0700 (with its parents) when
// missing; otherwise it must be a real folder (not a symbolic link) owned by this user or by
// root, and not writable by others unless it has the sticky bit (as /tmp does).
Status ensure_user_folder(const std::filesystem::path& folder);

}  // namespace orvane::platform::linux_util
